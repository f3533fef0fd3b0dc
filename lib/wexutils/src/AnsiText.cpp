/*
 * Converts text between UTF-16, UTF-8 and code pages such as the configured one. UTF-16 is the
 * meeting point: code pages go through iconv in Converter, while UTF-8 is coded and decoded by
 * hand, and ansiToUtf8 and utf8ToAnsi chain the two steps. No conversion reports failure; what
 * cannot be carried over becomes "?" on the way to the code page and U+FFFD on the way to Unicode.
 */
#include "wexutils/AnsiText.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Owns an iconv descriptor; copying is barred because two owners would close it twice. ok() must
// hold before run is called.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts what it can; at a sequence it cannot, skip(position, left,
  // out) adds its stand-in to out and returns the input bytes to pass over.
  template <typename Skip>
  void run(const std::string& input, std::string& out, Skip skip) {
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    char buf[1024];
    while (inLeft > 0) {
      char* dst = buf;
      std::size_t outLeft = sizeof buf;
      const std::size_t rc = iconv(cd_, &in, &inLeft, &dst, &outLeft);
      out.append(buf, static_cast<std::size_t>(dst - buf));
      if (rc != static_cast<std::size_t>(-1)) break;
      // buf is full; in and inLeft already stand past the converted part, so the next pass goes on
      // from there.
      if (errno == E2BIG) continue;
      // Reached for an invalid sequence or one cut off at the end of the input. skip must return 1
      // to inLeft: 0 would repeat the same stop for ever, and more would wrap inLeft.
      const std::size_t n = skip(reinterpret_cast<const unsigned char*>(in), inLeft, out);
      in += n;
      inLeft -= n;
      // Resets the descriptor's shift state, so the text after the gap is read afresh.
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  iconv_t cd_;
};

std::u16string fromUtf16leBytes(const std::string& bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // Joins low byte then high byte, so FD FF becomes 0xFFFD on any host; an odd last byte is
  // dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return text;
}

void appendUnit(std::string& utf16le, char16_t unit) {
  utf16le += static_cast<char>(unit & 0xFF);
  utf16le += static_cast<char>(unit >> 8);
}

}  // namespace

std::string utf16leBytes(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

std::string ansiCodePageName() { return WexUtils::Utils::instance().ansiCodePage(); }

std::string codePageName(int codePage) {
  return codePage == 0 ? ansiCodePageName() : "CP" + std::to_string(codePage);
}

bool isDoubleByteCodePage(const std::string& name) {
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static const char* const kDoubleByte[] = {"CP932", "CP936", "CP949", "CP950", "CP1361",
                                            "GBK", "GB2312", "BIG5", "SHIFT_JIS", "SJIS",
                                            "EUC-KR", "EUC-JP", "UHC", "JOHAB", "EUC-CN"};
  for (const char* n : kDoubleByte)
    if (upper == n) return true;
  return false;
}

std::string toAnsi(const std::u16string& text) {
  Converter conv(ansiCodePageName(), "UTF-16LE");
  std::string out;
  if (!conv.ok()) {
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }
  conv.run(utf16leBytes(text), out,
           [](const unsigned char* at, std::size_t left, std::string& o) -> std::size_t {
             o += '?';
             // A pair of surrogates is one character, so one "?".
             const unsigned unit = left >= 2 ? at[0] | (at[1] << 8) : 0;
             if (unit >= 0xD800 && unit <= 0xDBFF && left >= 4) {
               // For U+1F600 the bytes 3D D8 00 DE give unit 0xD83D and next 0xDE00, so all four
               // are passed over. A lone surrogate passes over two.
               const unsigned next = at[2] | (at[3] << 8);
               if (next >= 0xDC00 && next <= 0xDFFF) return 4;
             }
             return left >= 2 ? 2 : left;
           });
  return out;
}

std::u16string fromCodePage(const std::string& bytes, const std::string& name) {
  Converter conv("UTF-16LE", name);
  if (!conv.ok()) {
    const std::string ansi = ansiCodePageName();
    // An unknown name is retried with the configured page; if that is unknown too, name equals
    // ansi and the loop below keeps just the ASCII bytes.
    if (name != ansi) return fromCodePage(bytes, ansi);
    std::u16string out;
    for (unsigned char b : bytes) out += b < 0x80 ? static_cast<char16_t>(b) : kReplacement;
    return out;
  }
  std::string out;
  conv.run(bytes, out, [](const unsigned char*, std::size_t, std::string& o) -> std::size_t {
    appendUnit(o, kReplacement);
    return 1;
  });
  return fromUtf16leBytes(out);
}

std::u16string fromAnsi(const std::string& bytes) { return fromCodePage(bytes, ansiCodePageName()); }

std::u16string throughAnsi(const std::u16string& text) { return fromAnsi(toAnsi(text)); }

namespace {

bool isAscii(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::u16string utf8ToUtf16(const std::string& utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* const end = p + utf8.size();
  while (p < end) {
    uint32_t c = *p;
    // Lead bytes C0, C1 and F5 up, and stray continuation bytes, get extra 0 and fail the check
    // below. Testing end - p first keeps p[i] inside the input.
    int extra = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    bool ok = c < 0x80 || (extra > 0 && end - p > extra);
    for (int i = 1; ok && i <= extra; ++i) ok = (p[i] & 0xC0) == 0x80;
    if (!ok) {
      out += kReplacement;
      ++p;
      continue;
    }
    if (extra > 0) {
      // The mask keeps the lead byte's payload, 0x0F for extra 2, so E2 82 AC becomes 2, 0x82,
      // then 0x20AC.
      c &= 0x3F >> extra;
      for (int i = 1; i <= extra; ++i) c = (c << 6) | (p[i] & 0x3F);
      const bool overlong = (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000);
      if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        out += kReplacement;
        ++p;
        continue;
      }
    }
    p += extra + 1;
    // 0x1F600 leaves 0xF600, giving 0xD800 + 0x3D and 0xDC00 + 0x200.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // ++i consumes the low surrogate so that the loop does not meet it again; an unpaired one
      // becomes U+FFFD below.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string ansiToUtf8(const std::string& ansi) {
  // Pure ASCII, empty text included, is returned as is, which rests on the code page sharing the
  // ASCII range.
  if (isAscii(ansi)) return ansi;
  return utf16ToUtf8(fromAnsi(ansi));
}

std::string utf8ToAnsi(const std::string& utf8) {
  if (isAscii(utf8)) return utf8;
  return toAnsi(utf8ToUtf16(utf8));
}

}  // namespace WexUtils
}  // namespace TorvikServer
