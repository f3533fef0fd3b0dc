#include "AnsiText.h"

#include <iconv.h>

#include <cerrno>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexSrvCom {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

class Converter {
 public:
  Converter(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure as -1 and not as null, and such a handle must not be closed.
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
      // Only the 1024-byte buffer was full; iconv has moved in and inLeft itself, so the next
      // round goes on from there.
      if (errno == E2BIG) continue;
      // skip must return at least 1 and at most inLeft, or the loop would stall or inLeft would
      // wrap. A sequence cut off by the end of the input comes here as well.
      const std::size_t n = skip(reinterpret_cast<const unsigned char*>(in), inLeft, out);
      in += n;
      inLeft -= n;
      // Puts the converter back to its initial state, so the bad sequence has no effect on what
      // follows.
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  iconv_t cd_;
};

std::u16string fromUtf16leBytes(const std::string& bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // An odd last byte is left out.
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
             // D83D DE00 is one character, so it gives one "?" and skips 4 bytes; a lone surrogate
             // skips 2.
             if (unit >= 0xD800 && unit <= 0xDBFF && left >= 4) {
               const unsigned next = at[2] | (at[3] << 8);
               if (next >= 0xDC00 && next <= 0xDFFF) return 4;
             }
             return left >= 2 ? 2 : left;
           });
  return out;
}

std::u16string fromCodePage(const std::string& bytes, const std::string& name) {
  // The explicit LE name keeps iconv from writing a byte order mark.
  Converter conv("UTF-16LE", name);
  if (!conv.ok()) {
    const std::string ansi = ansiCodePageName();
    // The second call has name equal to ansi, so this goes one level deep at most.
    if (name != ansi) return fromCodePage(bytes, ansi);
    std::u16string out;
    for (unsigned char b : bytes) out += b < 0x80 ? static_cast<char16_t>(b) : kReplacement;
    return out;
  }
  std::string out;
  conv.run(bytes, out, [](const unsigned char*, std::size_t, std::string& o) -> std::size_t {
    appendUnit(o, kReplacement);
    // Only one byte is passed over, so the one after a bad lead byte gets its own try.
    return 1;
  });
  return fromUtf16leBytes(out);
}

std::u16string fromAnsi(const std::string& bytes) { return fromCodePage(bytes, ansiCodePageName()); }

std::u16string throughAnsi(const std::u16string& text) { return fromAnsi(toAnsi(text)); }

}  // namespace WexSrvCom
}  // namespace TorvikServer
