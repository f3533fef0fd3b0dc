/*
 * Splits, replaces, trims and compares byte strings, and converts text between encodings. Case
 * changes and comparison treat bytes as ASCII, so the bytes of multi-byte characters pass through
 * as they are. The functions keep no state between calls; the one shared input is the code page
 * name, which Unicode2Utf8 copies from the locked settings at each call. Conversions that cannot
 * be done come back as an empty string instead of an exception.
 */
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>

#include <boost/locale/encoding_utf.hpp>
#include <boost/tokenizer.hpp>

#include "UtilsSettings.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {

// Adjacent and trailing separators give empty pieces: "a,,b," split at "," yields "a", "", "b",
// "". Joining the pieces with the separator restores the text.
std::vector<std::string> Utils::splitString(const std::string& text, std::string separator) const {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    // No caller splits at nothing; the whole text is one piece.
    pieces.push_back(text);
    return pieces;
  }
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type hit = text.find(separator, start);
    if (hit == std::string::npos) {
      pieces.emplace_back(text, start);
      return pieces;
    }
    pieces.emplace_back(text, start, hit - start);
    start = hit + separator.size();
  }
}

// Each character of separators splits on its own, and empty tokens are dropped: "a,;b;" with ",;"
// yields "a" and "b". This differs from splitString, which matches the separator as a whole and
// keeps empty pieces.
std::vector<std::string> Utils::splitStringBoost(const std::string& text,
                                                 std::string separators) const {
  std::vector<std::string> tokens;
  if (text.empty()) return tokens;
  // The separator characters end at the first zero byte.
  const std::string delims(separators.c_str());
  boost::char_separator<char> sep(delims.c_str(), "", boost::drop_empty_tokens);
  boost::tokenizer<boost::char_separator<char>> tok(text, sep);
  for (const auto& t : tok) tokens.push_back(t);
  return tokens;
}

bool Utils::stringReplace(std::string& text, const std::string& search,
                          const std::string& replacement) const {
  if (search.empty()) return true;  // nothing to find; must not loop
  std::string::size_type pos = 0;
  while ((pos = text.find(search, pos)) != std::string::npos) {
    text.replace(pos, search.size(), replacement);
    // Continue behind the inserted text. Replacing "a" with "aa" would otherwise find its own
    // output again and not end.
    pos += replacement.size();
  }
  return true;
}

std::string Utils::toLower(const std::string& text) const {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Utils::toUpper(const std::string& text) const {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void Utils::trimLeft(std::string& text, char c) {
  const std::string::size_type first = text.find_first_not_of(c);
  if (first == std::string::npos) return;  // empty, or only c: unchanged
  text.erase(0, first);
}

// As in trimLeft, a text made up entirely of c stays unchanged, so a caller cannot count on an
// empty result.
void Utils::trimRight(std::string& text, char c) {
  const std::string::size_type last = text.find_last_not_of(c);
  if (last == std::string::npos) return;
  text.erase(last + 1);
}

int Utils::compareNoCase(const std::string& a, const std::string& b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned bytes put values from 0x80 up after ASCII, whether or not plain char is signed.
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y ? -1 : 1;
  }
  // One text is a prefix of the other, so the shorter sorts first: "ab" comes before "ABC".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {
// Length of the character that starts with this byte; bytes that cannot
// start a character count as one so the walk always advances.
std::size_t utf8LeadLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xF8 && b <= 0xFB) return 5;
  if (b == 0xFC || b == 0xFD) return 6;
  return 1;
}
}  // namespace

std::string Utils::Zchinohalf(std::string text, int32_t limit) {
  // Sign extension makes a negative limit huge: the whole text.
  const uint64_t max = static_cast<uint64_t>(static_cast<int64_t>(limit));
  if (max >= text.size()) return text;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t next = pos + utf8LeadLength(static_cast<unsigned char>(text[pos]));
    // Stop before a character that would cross the limit. With one ASCII byte, two three-byte
    // characters and limit 5, pos goes 0, 1, 4; the next end would be 7, so 4 bytes stay. Since
    // max is below the text size here, pos stays a valid index.
    if (next > max || next >= text.size()) break;
    pos = next;
  }
  text.resize(pos);
  return text;
}

// The input is text in the configured code page, zero-terminated.
std::string Utils::Unicode2Utf8(const char* ansi) const {
  if (!ansi || !*ansi) return std::string();
  const std::string codePage = ansiCodePage();
  iconv_t cd = iconv_open("UTF-8", codePage.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();

  std::string out;
  std::size_t inLeft = std::strlen(ansi);
  char* in = const_cast<char*>(ansi);
  char buf[1024];
  while (inLeft > 0) {
    char* dst = buf;
    std::size_t outLeft = sizeof buf;
    const std::size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (rc != static_cast<std::size_t>(-1)) break;
    // The buffer is full but iconv has already advanced in and inLeft, so the next round goes on
    // from there with an empty buffer.
    if (errno == E2BIG) continue;
    // A byte the code page does not define (or a cut-off sequence at the end)
    // becomes the replacement character, as the Windows conversion does.
    out += "\xEF\xBF\xBD";
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  return out;
}

std::u16string Utils::utf8toWStr(const std::string& utf8) const {
  try {
    // With stop, malformed input throws instead of being skipped, so the caller gets an empty
    // string and not a partial one.
    return boost::locale::conv::utf_to_utf<char16_t>(utf8, boost::locale::conv::stop);
  } catch (...) {
    return std::u16string();
  }
}

std::string Utils::wstrToUtf8(const std::u16string& wide) const {
  try {
    return boost::locale::conv::utf_to_utf<char>(wide, boost::locale::conv::stop);
  } catch (...) {
    return std::string();
  }
}

}  // namespace WexUtils
}  // namespace TorvikServer
