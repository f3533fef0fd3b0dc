// Texts between UTF-16 (or UTF-8) and the 8-bit code pages: the system's
// ANSI code page (the utilities' setting, CP936 by default) and an RTF
// document's own. Used by the client-side libraries, which keep their texts
// in the ANSI code page as the Windows programs they stand in for did.
#pragma once

#include <string>

namespace TorvikServer {
namespace WexUtils {

// The iconv name of the system's ANSI code page.
std::string ansiCodePageName();
// The iconv name of a Windows code page number; 0 is the system's.
std::string codePageName(int codePage);
// True for the code pages whose characters take one or two bytes.
bool isDoubleByteCodePage(const std::string& name);

// A character the code page cannot hold becomes "?", as the Windows
// conversion's default character.
std::string toAnsi(const std::u16string& text);
// Bytes the code page does not define become U+FFFD. A code page iconv does
// not know is read as the system's.
std::u16string fromCodePage(const std::string& bytes, const std::string& name);
std::u16string fromAnsi(const std::string& bytes);
// Two bytes per unit, low byte first.
std::string utf16leBytes(const std::u16string& text);
// To the ANSI code page and back: what a text keeps once it has entered the
// library.
std::u16string throughAnsi(const std::u16string& text);
// Between the ANSI code page and UTF-8, with the same stand-ins ("?" for a
// character the code page lacks, U+FFFD for bytes it does not define or
// UTF-8 that is not well-formed). ASCII passes unchanged without a
// conversion.
std::string ansiToUtf8(const std::string& ansi);
std::string utf8ToAnsi(const std::string& utf8);
// Between UTF-8 and UTF-16 without refusing a text: bytes that are not
// well-formed UTF-8, and unpaired surrogates, become U+FFFD.
std::u16string utf8ToUtf16(const std::string& utf8);
std::string utf16ToUtf8(const std::u16string& text);

}  // namespace WexUtils
}  // namespace TorvikServer
