/*
 * Gathers the text routines the other classes lean on: case folding, escaping for XML, CDATA, SQL,
 * JSON and URLs, tolerant number parsing, token splitting and cutting by character. They keep no
 * state of their own between calls; several simply forward to the shared Utils instance. The
 * Append functions add to the caller's string, so a larger document can be built without temporary
 * copies.
 */
#include "common/TextHelpers.h"

#include <cstring>
#include <limits>

#include "common/HandlerCommon.h"
#include "wexutils/TinyXml.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

int32_t CompareNoCase(const std::string& a, const std::string& b) {
  return WexUtils::Utils::instance().compareNoCase(a, b);
}

// Changes ASCII letters only, independent of locale, so the bytes of multi-byte UTF-8 characters
// pass unchanged and the length stays the same.
void ToUpperInPlace(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void ToLowerInPlace(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Copies unescaped stretches in one go: from marks the first byte not yet written, and the default
// case continues without copying. For "a<b" it writes "a", then "&lt;", and the final append adds
// "b".
void AppendEscapedXml(std::string& out, const std::string& text) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '\'': entity = "&apos;"; break;
      case '"': entity = "&quot;"; break;
      default: continue;
    }
    out.append(text, from, i - from);
    out += entity;
    from = i + 1;
  }
  out.append(text, from, std::string::npos);
}

std::string EscapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  AppendEscapedXml(out, text);
  return out;
}

std::string CDataSection(const std::string& text) {
  std::string out = "<![CDATA[";
  out.reserve(text.size() + 12);
  std::size_t from = 0;
  for (;;) {
    const std::size_t hit = text.find("]]>", from);
    if (hit == std::string::npos) break;
    // Splits the terminator over two sections: "]]" closes the first and ">" opens the next.
    // "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>", which a parser reads back as the original
    // text.
    out.append(text, from, hit + 2 - from);
    out += "]]><![CDATA[";
    from = hit + 2;
  }
  out.append(text, from, std::string::npos);
  out += "]]>";
  return out;
}

// Unlike CDataSection, adds no wrapper and changes only the terminator: "a]]>b" becomes
// "a]]&gt;b".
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

// Doubles each apostrophe, so "it's" becomes "it''s"; SqlQuoted adds the surrounding quotes.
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

void AppendJsonString(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string ToUpperCopy(const std::string& text) { return WexUtils::Utils::instance().toUpper(text); }

std::string ToLowerCopy(const std::string& text) { return WexUtils::Utils::instance().toLower(text); }

void AppendXmlAttribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

bool ReplaceAll(std::string& target, const std::string& from, const std::string& to) {
  return WexUtils::Utils::instance().stringReplace(target, from, to);
}

void TrimLeftChar(std::string& text, char c) { WexUtils::Utils::instance().trimLeft(text, c); }

std::string UnescapeText(const std::string& text) { return WexUtils::Utils::instance().decodeURL(text); }

std::string PlatformName(const std::string& code) { return platformOfDeviceType(code); }

std::string NowMicrosText() { return std::to_string(WexUtils::Utils::instance().DateTimeMsecs()); }

std::string PercentEncode(const std::string& text, const char* kept) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // The zero byte is excluded because strchr also finds the terminator of kept, which would let
    // it through unencoded. With kept "-", "a b-c" gives "a%20b-c".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        (c != 0 && std::strchr(kept, ch) != nullptr)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}


bool PopToken(std::string& text, std::string& token, const std::string& delimiter) {
  if (text.empty()) return false;
  // Searching for an empty delimiter would match at position 0, so that case takes the whole text
  // as one token instead.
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

// Skips leading whitespace, takes one optional sign and stops at the first non-digit: " -12ab"
// gives -12, and text without digits gives 0. Values out of range are clamped to the nearest
// int64_t limit.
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
    // Tests before multiplying, so the arithmetic cannot wrap. Once value reaches limit, each
    // further digit leaves it there.
    value = (value > (limit - d) / 10) ? limit : value * 10 + d;
  }
  // The magnitude of the smallest int64_t does not fit in a positive int64_t, so it is returned
  // directly rather than negated.
  if (negative) return value == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

int32_t ParseLeadingInt32(const std::string& text) {
  const int64_t v = ParseLeadingInt(text);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Adds the root's direct "i" children to fields, keyed by attribute s1, without clearing what is
// there. A repeated key takes the last value, and a parse error leaves the map untouched.
void ParseUserInfoXml(const std::string& xml, std::map<std::string, std::string>& fields) {
  WexUtils::TiXmlDocument doc;
  doc.Parse(xml.c_str(), nullptr, WexUtils::TIXML_ENCODING_UTF8);
  if (doc.Error()) {
    WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "ParseUserInfoXml error: %1%", xml);
    return;
  }
  const WexUtils::TiXmlElement* root = doc.FirstChildElement();
  if (!root) return;
  for (const WexUtils::TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (CompareNoCase(e->ValueStr(), "i") != 0) continue;
    const char* key = e->Attribute("s1");
    const char* value = e->GetText();
    // Attribute and GetText can return null, which std::string must not be given; both fall back
    // to empty text.
    fields[key ? key : ""] = value ? value : "";
  }
}

namespace {

// The bytes of the character that starts at pos: a lead byte and as many
// continuation bytes as it announces, when they follow. Any other byte (a
// stray continuation byte, a lead cut short, a byte no UTF-8 uses) counts
// as a character of its own, so no character is longer than four bytes
// whatever the input.
std::size_t charLength(const std::string& text, std::size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if ((lead & 0xE0) == 0xC0) length = 2;
  else if ((lead & 0xF0) == 0xE0) length = 3;
  else if ((lead & 0xF8) == 0xF0) length = 4;
  // The length check must come first, as the loop reads up to length - 1 bytes past pos. E2 82 AC
  // counts as 3, but E2 82 at the end of the text counts as 1.
  if (length == 1 || text.size() - pos < length) return 1;
  for (std::size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  return length;
}

}  // namespace

// Limits by characters, not bytes, so a well-formed UTF-8 character is never split: "a€b" cut to 2
// keeps 1 + 3 = 4 bytes. Shorter text is returned whole.
std::string CutToChars(const std::string& text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) pos += charLength(text, pos);
  return pos >= text.size() ? text : text.substr(0, pos);
}

}  // namespace WexCommon
}  // namespace TorvikServer
