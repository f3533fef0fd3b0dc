/*
 * Escapes and cuts text for push requests and masks secrets by plain text search, without parsing.
 * jsonStringContents is the one measure of escaped size: jsonPrefixFitting prices each character
 * with it, so a cut text still fits once it is escaped.
 */
#include "PushText.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOStatusServer {

std::string jsonStringContents(const std::string& text) {
  // The replace handler keeps bytes that are not UTF-8 from throwing; dump adds the outer quotes
  // that substr then drops.
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string formUrlEncode(const std::string& text) {
  // The form encoding of the push services keeps "*" where URLs keep "~".
  return WexCommon::PercentEncode(text, "*-._");
}

std::size_t jsonPrefixFitting(const std::string& text, std::size_t limit) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One UTF-8 sequence: a lead byte and its continuation bytes.
    std::size_t end = pos + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    // With limit 3, the text a"b gives 2: a costs 1, the escaped quote 2, and b would make 4.
    const std::size_t cost = jsonStringContents(text.substr(pos, end - pos)).size();
    if (used + cost > limit) break;
    used += cost;
    pos = end;
  }
  return pos;
}

std::string maskJsonMember(std::string text, const std::string& name) {
  const std::string key = "\"" + name + "\"";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    std::size_t p = at + key.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p >= text.size() || text[p] != ':') continue;
    ++p;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p >= text.size() || text[p] != '"') continue;
    // A backslash skips two bytes, so an escaped quote does not end the value; the skip can
    // overshoot an unclosed value, hence the min below.
    std::size_t end = p + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    text.replace(p + 1, std::min(end, text.size()) - p - 1, "***");
  }
  return text;
}

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // Searching on 3 bytes later steps over the inserted mask, so a secret of "*" cannot loop
    // forever.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
