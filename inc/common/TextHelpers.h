// Small text helpers every backend shares: case-blind comparison and case
// changes of ids (C locale, ASCII letters only), the escapes of XML replies
// and of values placed in SQL text, token splitting and the reading of
// numbers from database text.
#pragma once

#include <cstdint>
#include <string>

namespace TorvikServer {
namespace WexCommon {

// Three-way byte comparison of the lower-cased texts: 0 when equal ignoring
// case, negative when the first sorts first (a prefix sorts first).
int32_t CompareNoCase(const std::string& a, const std::string& b);
void ToUpperInPlace(std::string& text);
void ToLowerInPlace(std::string& text);

// & first, then < > ' "; what a replacement inserts is never rescanned.
std::string EscapeXml(const std::string& text);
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

// False (nothing changed) for an empty text. Otherwise the token is the part
// before the first occurrence of the delimiter (or the whole text when there
// is none) and the text keeps what follows the delimiter's first character.
bool PopToken(std::string& text, std::string& token, const std::string& delimiter);

// A number read from database or request text the way atoi does: leading
// blanks, an optional sign, then the decimal digits up to the first other
// character; 0 when there are none. Saturates instead of overflowing.
int64_t ParseLeadingInt(const std::string& text);

}  // namespace WexCommon
}  // namespace TorvikServer
