// The text rules of push requests: the alert cut at a character boundary,
// the badge and count numbers, and the coordinates of a position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace TorvikServer {
namespace VoPushServer {

// The longest run of whole characters from the start of text that is at
// most maxBytes long (the whole text when it fits). A character's length
// is read from its first byte alone (the utilities' rule of Zchinohalf).
std::string CutAlert(const std::string& text, std::size_t maxBytes = 90);

// The byte length of text without its last character, walking characters
// from the start as CutAlert does; 0 for a text of one character.
std::size_t WithoutLastChar(const std::string& text);

// A request number read the way atoi does (leading blanks, one sign, the
// digits up to the first other character, 0 without digits), held to the
// 32-bit range.
int32_t ParseRequestInt(const std::string& text);

// A coordinate: the whole text must be a floating-point number; false
// (value unchanged) otherwise.
bool ParseCoordinate(const std::string& text, double& value);
// A coordinate as replies carry it: %g with 17 significant digits.
std::string FormatCoordinate(double value);

}  // namespace VoPushServer
}  // namespace TorvikServer
