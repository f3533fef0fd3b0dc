/*
 * Holds the text and number conversions that the framing relies on. The two decoders differ:
 * Unescape hands its text to the shared utilities, while UrlDecode gathers escaped bytes and
 * converts them from UTF-8. Number reading never fails; it saturates or yields 0, so callers
 * needing to detect bad input must check the text themselves.
 */
#include "Command/CMyXDTPFun.h"

#include <limits>

#include "CAtBuffer.h"
#include "wexutils/AnsiText.h"
#include "wexutils/HexText.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCom {

namespace {

using WexUtils::hexDigitValue;

}  // namespace

CAtBuffer* CMyXDTPFun::AllocateBuffer(std::size_t n) {
  CAtBuffer* buffer = CAtBuffer::Create();
  buffer->Reserve(n);
  return buffer;
}

std::string CMyXDTPFun::Unescape(const std::string& text) {
  // The utilities decode the escapes; they refuse a text whose last "%"
  // is cut off, which the client keeps as text.
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      i += 2;
    } else if (i + 2 < text.size()) {
      // The two characters are stepped over without a check that they are hex digits; this scan
      // only looks for a cut-off escape.
      i += 3;
    } else {
      // For "a%%b%4" the scan stops at the last "%", so "a%%b" is decoded and "%4" is appended as
      // it stands.
      return WexUtils::Utils::instance().decodeURL(text.substr(0, i)) + text.substr(i);
    }
  }
  return WexUtils::Utils::instance().decodeURL(text);
}

std::string CMyXDTPFun::UrlDecode(const std::string& text) {
  const std::size_t first = text.find('%');
  if (first == std::string::npos) return text;
  std::string out = text.substr(0, first);
  std::string run;
  for (std::size_t i = first; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
        hexDigitValue(text[i + 2]) >= 0) {
      // Bytes are collected first because one UTF-8 character may span several escapes: "%C3%A9"
      // must be converted as a pair, not byte by byte.
      run += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 3;
      continue;
    }
    if (!run.empty()) {
      out += Utf8ToAnsi(run);
      run.clear();
    }
    // A "%" without two hex digits after it lands here too and is copied as an ordinary character.
    out += text[i++];
  }
  if (!run.empty()) out += Utf8ToAnsi(run);
  return out;
}

std::string CMyXDTPFun::Utf8ToAnsi(const std::string& text) { return WexUtils::utf8ToAnsi(text); }

bool CMyXDTPFun::IsStreamingWord(const std::string& word) {
  return word == "MSG" || word == "DUPF" || word == "DDNF" || word == "GET" ||
         word == "HTTP/1.0" || word == "HTTP/1.1";
}

int64_t readInt64(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t value = 0;
  // The negative range reaches one further, so the limit on the magnitude is 2^63 there and 2^63 -
  // 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tests before multiplying, so value cannot overflow. At 922337203685477580 a further 8
    // exceeds the positive limit and saturates, but still fits after a minus sign.
    if (value > (limit - digit) / 10) {
      value = limit;
      break;
    }
    value = value * 10 + digit;
  }
  // Negated while unsigned, because 2^63 has no positive int64_t form.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// A bare cast would keep only the low 32 bits and turn 4294967296 into 0.
int32_t clampToInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace WexCom
}  // namespace TorvikServer
