// Small text helpers every backend shares: case-blind comparison and case
// changes of ids (C locale, ASCII letters only), the escapes of XML replies,
// of values placed in SQL text and of JSON strings, replace-all, left trim, the decoder of
// the frame-text escape, token splitting, platform names, the current time
// as text, the reading of numbers from database text and the user-field
// text of clients. Where the utilities library has the operation already,
// these are that operation under the name the servers use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace TorvikServer {
namespace WexCommon {

// Three-way byte comparison of the lower-cased texts: 0 when equal ignoring
// case, negative when the first sorts first (a prefix sorts first).
int32_t CompareNoCase(const std::string& a, const std::string& b);
// In place, byte by byte, allocating nothing: every cache key goes through
// these before a lookup.
void ToUpperInPlace(std::string& text);
void ToLowerInPlace(std::string& text);
// Copies changed the same way (the utilities' toUpper and toLower).
std::string ToUpperCopy(const std::string& text);
std::string ToLowerCopy(const std::string& text);

// Every occurrence of from, left to right; the inserted text is not searched
// again, so to may hold from. Returns true.
bool ReplaceAll(std::string& target, const std::string& from, const std::string& to);
// Removes the leading run of c; a text made only of c stays as it is.
void TrimLeftChar(std::string& text, char c);
// The inverse of the frame-text escape ("%%", "%20", "%0A", any "%XY");
// the empty text when a percent sign stands too near the end.
std::string UnescapeText(const std::string& text);
// The platform word of a device-type code, the one rule of
// platformOfDeviceType (HandlerCommon.h): "4" and "5" mob, "6" web, anything
// else pc.
std::string PlatformName(const std::string& code);
// Microseconds since 1970 in decimal.
std::string NowMicrosText();

// & first, then < > ' "; what a replacement inserts is never rescanned.
std::string EscapeXml(const std::string& text);
// The same appended to out, for replies written piece by piece.
void AppendEscapedXml(std::string& out, const std::string& text);
// Appends ' name="value"', the value as it stands (escape it first where it
// is free text).
void AppendXmlAttribute(std::string& out, const char* name, const std::string& value);
// Every "]]>" becomes "]]&gt;", so the text cannot end a CDATA section.
std::string EscapeCData(const std::string& text);
// The text as one CDATA section whose content reads back as the text: a
// "]]>" inside is split over two sections ("]]" ends one, ">" opens the next).
std::string CDataSection(const std::string& text);
// Doubles every single quote. With the sessions' NO_BACKSLASH_ESCAPES this
// is the whole escape of a quoted literal.
std::string EscapeSqlQuote(const std::string& text);
// The value as a complete quoted SQL literal: "'" + escaped + "'".
std::string SqlQuoted(const std::string& text);
// The text as a JSON string literal, quotes included, appended to out:
// quotation marks, backslashes and control characters escaped as the JSON
// library writes them, every other byte as it is.
void AppendJsonString(std::string& out, const std::string& text);

// False (nothing changed) for an empty text. Otherwise the token is the part
// before the first occurrence of the delimiter (or the whole text when there
// is none) and the text keeps what follows the delimiter's first character.
bool PopToken(std::string& text, std::string& token, const std::string& delimiter);

// Every byte but letters, digits and the kept characters as "%" and two
// capital hex digits: a value from outside placed in a URL or a form body.
// The default keeps the unreserved characters of a URL.
std::string PercentEncode(const std::string& text, const char* kept = "-_.~");

// A number read from database or request text the way atoi does: leading
// blanks, an optional sign, then the decimal digits up to the first other
// character; 0 when there are none. Saturates instead of overflowing.
int64_t ParseLeadingInt(const std::string& text);
// The same, clamped to the 32-bit range.
int32_t ParseLeadingInt32(const std::string& text);

// Text cut to at most that many characters (UTF-8), never inside a valid
// one: what a VARCHAR column of that width takes in strict mode. A byte that
// begins no valid character counts as one, so the cut is at most four bytes
// a character whatever the text holds.
std::string CutToChars(const std::string& text, std::size_t chars);

// The user-field text of clients: for every child element "i" (any case) of
// the root element, fields[its s1] = its text, a later element replacing an
// earlier one. A text that does not parse is logged (level 5) and adds
// nothing; one without a root element adds nothing.
void ParseUserInfoXml(const std::string& xml, std::map<std::string, std::string>& fields);

}  // namespace WexCommon
}  // namespace TorvikServer
