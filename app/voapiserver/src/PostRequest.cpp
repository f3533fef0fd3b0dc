/*
 * Turns the XML text of a call into head fields and body parameters, and makes a version of the
 * same text fit for the log. Parse bounds the nesting, reads the head, checks its digest with
 * CheckAuthen and only then fills params_, so a call that fails the check adds no parameters.
 * maskedForLog stands apart from this: it scans the raw text with its own small tag helpers, so it
 * also works on a body that Parse refuses.
 */
#include "PostRequest.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "common/TextHelpers.h"
#include "wexutils/TinyXml.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoApiServer {

namespace {

using WexUtils::TiXmlDocument;
using WexUtils::TiXmlElement;

// The XML reader descends once per nested element: a document nested
// deeper than any call needs is refused before it is read.
constexpr int kMaxDepth = 64;

// Counts start tags against end tags without building a tree. A self-closing tag adds nothing, and
// comments and CDATA are skipped so that markup inside them does not count. With a limit of 64,
// the 65th element open at once returns false. Text that ends inside a tag or comment returns true
// and is left to the XML parser.
bool nestingWithin(const std::string& text, int limit) {
  int depth = 0;
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string::npos) {
    if (text.compare(i, 4, "<!--") == 0) {
      i = text.find("-->", i);
      if (i == std::string::npos) return true;
      continue;
    }
    if (text.compare(i, 9, "<![CDATA[") == 0) {
      i = text.find("]]>", i);
      if (i == std::string::npos) return true;
      continue;
    }
    const std::size_t close = text.find('>', i);
    if (close == std::string::npos) return true;
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next == '/') {
      --depth;
    } else if (next != '?' && next != '!' && text[close - 1] != '/') {
      if (++depth > limit) return false;
    }
    i = close;
  }
  return true;
}

bool sameNameNoCase(const char* a, const char* b) {
  return a && b && WexCommon::CompareNoCase(a, b) == 0;
}

// The word may stand anywhere in the name, so a harmless name such as monkey is masked too, and a
// CDATA opener in front of the first item's name does not hide it.
bool looksSecret(const std::string& name) {
  std::string lower = name;
  WexCommon::ToLowerInPlace(lower);
  for (const char* word : {"pass", "pwd", "secret", "token", "key", "authen", "sign"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The element names whose content the log must not show.
bool secretElement(const std::string& lowerName) {
  return lowerName == "password" || lowerName == "authen" || lowerName == "key" ||
         lowerName == "endata";
}

// Works item by item between the bars and cuts at the first equals sign, so all that follows it
// goes: a=1|token=x=y|b becomes a=1|token=***|b. An item with no equals sign is copied as it is.
std::string maskProp(const std::string& content) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = content.find('|', start);
    const std::string item =
        content.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos && looksSecret(item.substr(0, eq))) {
      // A closing CDATA marker stays, so the log line stays readable.
      const bool cdataEnd = item.size() >= 3 && item.compare(item.size() - 3, 3, "]]>") == 0;
      out += item.substr(0, eq + 1) + "***" + (cdataEnd ? "]]>" : "");
    } else {
      out += item;
    }
    if (bar == std::string::npos) break;
    out += '|';
    start = bar + 1;
  }
  return out;
}

// The lower-cased name of the element that starts at i ("" for closing
// tags, declarations and comments), and where its start tag ends.
std::string elementAt(const std::string& text, std::size_t i, std::size_t& tagEnd, bool& empty) {
  tagEnd = text.find('>', i);
  if (tagEnd == std::string::npos || i + 1 >= text.size()) return std::string();
  const char first = text[i + 1];
  if (first == '/' || first == '?' || first == '!') return std::string();
  std::size_t end = i + 1;
  while (end < tagEnd && text[end] != ' ' && text[end] != '/' && text[end] != '\t' &&
         text[end] != '\r' && text[end] != '\n')
    ++end;
  empty = text[tagEnd - 1] == '/';
  std::string name = text.substr(i + 1, end - i - 1);
  WexCommon::ToLowerInPlace(name);
  return name;
}

// Where the closing tag of the (lower-cased) name begins after from, in the
// lower-cased text.
std::size_t closingTag(const std::string& lower, const std::string& name, std::size_t from) {
  return lower.find("</" + name, from);
}

}  // namespace

PostRequest::PostRequest(WexUtils::Utils& utils) : utils_(utils) {}

bool PostRequest::Parse(const std::string& text) {
  if (!nestingWithin(text, kMaxDepth)) return false;
  TiXmlDocument document;
  document.Parse(text.c_str());
  const TiXmlElement* root = document.RootElement();
  if (!root) return false;
  const TiXmlElement* head = nullptr;
  const TiXmlElement* body = nullptr;
  for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (sameNameNoCase(e->Value(), "head")) head = e;
    if (sameNameNoCase(e->Value(), "body")) body = e;
  }
  if (head) {
    for (const TiXmlElement* e = head->FirstChildElement(); e; e = e->NextSiblingElement()) {
      const char* value = e->GetText();
      // An element without text is skipped and the field keeps its earlier value; of several with
      // text, the last one wins.
      if (!value) continue;
      const char* name = e->Value();
      if (sameNameNoCase(name, "method")) method_ = value;
      else if (sameNameNoCase(name, "user-login")) userLogin_ = value;
      else if (sameNameNoCase(name, "password")) password_ = value;
      else if (sameNameNoCase(name, "timestamp")) timestamp_ = value;
      else if (sameNameNoCase(name, "authen")) authen_ = value;
    }
  }
  // A document without a head stops here too, because an empty authen_ cannot match the digest's
  // length.
  if (!CheckAuthen()) return false;
  if (body) {
    for (const TiXmlElement* e = body->FirstChildElement(); e; e = e->NextSiblingElement()) {
      // Parameter names keep their case, unlike the head's names, and a repeated name keeps its
      // last text.
      if (const char* value = e->GetText()) params_[e->Value()] = value;
    }
  }
  return true;
}

bool PostRequest::CheckAuthen() const {
  const std::string digest = utils_.SHA256Encrypt(timestamp_ + method_ + userLogin_ + password_);
  // CRYPTO_memcmp reads the same number of bytes from both sides and takes the same time wherever
  // they differ, so the lengths must be equal before it is called.
  if (digest.size() != authen_.size() ||
      CRYPTO_memcmp(digest.data(), authen_.data(), digest.size()) != 0)
    return false;
  if (authenWindow_ == 0) return true;
  int64_t seconds = 0;
  if (!timestampSeconds(timestamp_, seconds)) return false;
  const int64_t now = static_cast<int64_t>(now_ ? now_ : std::time(nullptr));
  // The distance counts both ways and the limit is inclusive: with a window of 300 and now at
  // 1000, 700 and 1300 pass and 1301 fails.
  const int64_t distance = seconds > now ? seconds - now : now - seconds;
  return static_cast<uint64_t>(distance) <= authenWindow_;
}

std::string PostRequest::GetParam(const std::string& name) const {
  const auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

bool PostRequest::timestampSeconds(const std::string& text, int64_t& seconds) {
  if (text.empty()) return false;
  bool digits = true;
  for (char c : text)
    if (c < '0' || c > '9') digits = false;
  if (digits) {
    // Sixteen digits fit in 64 bits, so stoll cannot overflow. 1700000000 is taken as seconds,
    // 1700000000000 is divided by 1000 and 1700000000000000 by 1000000, all giving the same
    // second.
    if (text.size() > 16) return false;
    const int64_t value = std::stoll(text);
    if (text.size() <= 10) seconds = value;
    else if (text.size() <= 13) seconds = value / 1000;
    else seconds = value / 1000000;
    return true;
  }
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end || *end != '\0') return false;
  // Minus one lets mktime work out whether daylight saving time applies on that date; the zero
  // left by the initialisation would mean standard time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  seconds = static_cast<int64_t>(t);
  return true;
}

std::string PostRequest::maskedForLog(const std::string& body) {
  // Offsets found in this copy are used to cut body, so both must keep the same length.
  std::string lower = body;
  WexCommon::ToLowerInPlace(lower);
  // The method first: a password change carries its passwords as parameters.
  bool passwordChange = false;
  {
    std::size_t i = 0;
    while ((i = body.find('<', i)) != std::string::npos) {
      std::size_t tagEnd = 0;
      bool empty = false;
      if (elementAt(body, i, tagEnd, empty) == "method" && !empty) {
        const std::size_t close = closingTag(lower, "method", tagEnd);
        if (close == std::string::npos) break;
        passwordChange = WexCommon::ParseLeadingInt(body.substr(tagEnd + 1, close - tagEnd - 1)) == 209;
      }
      if (tagEnd == std::string::npos) break;
      i = tagEnd;
    }
  }
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  // Names with no closing tag further on: each is searched for once.
  std::vector<std::string> unclosed;
  while ((i = body.find('<', i)) != std::string::npos) {
    std::size_t tagEnd = 0;
    bool empty = false;
    const std::string name = elementAt(body, i, tagEnd, empty);
    if (tagEnd == std::string::npos) break;
    const bool whole = secretElement(name) || (passwordChange && name == "param");
    if (empty || (!whole && name != "prop")) {
      i = tagEnd;
      continue;
    }
    // A name with no closing tag after an earlier position has none after this one either, so the
    // search is not repeated; otherwise a body full of unclosed tags would cost a full scan for
    // each.
    bool known = false;
    for (const auto& u : unclosed) known = known || u == name;
    const std::size_t close = known ? std::string::npos : closingTag(lower, name, tagEnd + 1);
    if (close == std::string::npos) {
      if (!known) unclosed.push_back(name);
      i = tagEnd;
      continue;
    }
    // Copies everything since the last masked piece, this start tag included. The closing tag
    // comes with the next copy, because copied is then set to where it begins.
    out.append(body, copied, tagEnd + 1 - copied);
    const std::string content = body.substr(tagEnd + 1, close - tagEnd - 1);
    out += whole ? std::string("***") : maskProp(content);
    copied = close;
    i = close;
  }
  out.append(body, copied, std::string::npos);
  return out;
}

}  // namespace VoApiServer
}  // namespace TorvikServer
