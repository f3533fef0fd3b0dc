// Static helpers of the client's framing: buffers, the unescaping of
// received texts, number reading and the words whose replies stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace TorvikServer {
namespace WexCom {

class CAtBuffer;

class CMyXDTPFun {
 public:
  virtual ~CMyXDTPFun() = default;

  // A new buffer with capacity n, holding one reference (the caller's).
  static CAtBuffer* AllocateBuffer(std::size_t n);
  // "%%" is "%", "%" and two characters the byte they spell in hex; a "%"
  // cut off at the end stays as text.
  static std::string Unescape(const std::string& text);
  // "%" and two hex digits add a byte to a run of UTF-8, which becomes the
  // ANSI code page's text; the text before the first "%" and every other
  // character stay.
  static std::string UrlDecode(const std::string& text);
  static std::string Utf8ToAnsi(const std::string& text);
  // MSG, DUPF, DDNF, GET, HTTP/1.0, HTTP/1.1 (exact case): their replies'
  // bodies go to the sender piece by piece.
  static bool IsStreamingWord(const std::string& word);
};

// Leading white space, an optional sign and decimal digits, saturating;
// 0 for a text without digits.
int64_t readInt64(const std::string& text);
int32_t clampToInt32(int64_t value);
inline int32_t readInt32(const std::string& text) { return clampToInt32(readInt64(text)); }
std::string lowerAscii(std::string text);
bool equalNoCase(const std::string& a, const std::string& b);

}  // namespace WexCom
}  // namespace TorvikServer
