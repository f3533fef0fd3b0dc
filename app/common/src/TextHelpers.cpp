#include "common/TextHelpers.h"

#include <limits>

namespace TorvikServer {
namespace WexCommon {

namespace {

unsigned char lowerByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

int32_t CompareNoCase(const std::string& a, const std::string& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = lowerByte(static_cast<unsigned char>(a[i]));
    const unsigned char y = lowerByte(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void ToUpperInPlace(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void ToLowerInPlace(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string EscapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string CDataSection(const std::string& text) {
  std::string out = "<![CDATA[";
  out.reserve(text.size() + 12);
  std::size_t from = 0;
  for (;;) {
    const std::size_t hit = text.find("]]>", from);
    if (hit == std::string::npos) break;
    out.append(text, from, hit + 2 - from);
    out += "]]><![CDATA[";
    from = hit + 2;
  }
  out.append(text, from, std::string::npos);
  out += "]]>";
  return out;
}

std::string EscapeCData(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t hit = text.find("]]>", from);
    if (hit == std::string::npos) break;
    out.append(text, from, hit - from);
    out += "]]&gt;";
    from = hit + 3;
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string EscapeSqlQuote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string SqlQuoted(const std::string& text) { return "'" + EscapeSqlQuote(text) + "'"; }

bool PopToken(std::string& text, std::string& token, const std::string& delimiter) {
  if (text.empty()) return false;
  const std::size_t hit = delimiter.empty() ? std::string::npos : text.find(delimiter);
  if (hit == std::string::npos) {
    token = text;
    text.clear();
    return true;
  }
  token = text.substr(0, hit);
  text.erase(0, hit + 1);
  return true;
}

int64_t ParseLeadingInt(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    value = (value > (limit - d) / 10) ? limit : value * 10 + d;
  }
  if (negative) return value == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

}  // namespace WexCommon
}  // namespace TorvikServer
