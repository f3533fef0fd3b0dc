#include "UtilsSettings.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {

// Only the three bytes that would break a frame's word line or header lines
// are escaped. One pass gives the same text as three replace-all passes
// ("%" first, then blank, then line feed), since no pass writes a byte that a
// later pass replaces.
std::string Utils::encodeURL(const std::string& text) const {
  // Sized exactly first, then written through a pointer: frame texts have a
  // blank every few bytes, so appending piece by piece costs more than this.
  std::size_t size = text.size();
  for (char c : text) {
    if (c == '%') {
      size += 1;
    } else if (c == ' ' || c == '\n') {
      size += 2;
    }
  }
  std::string out(size, '\0');
  char* w = &out[0];
  for (char c : text) {
    switch (c) {
      case '%':
        *w++ = '%';
        *w++ = '%';
        break;
      case ' ':
        *w++ = '%';
        *w++ = '2';
        *w++ = '0';
        break;
      case '\n':
        *w++ = '%';
        *w++ = '0';
        *w++ = 'A';
        break;
      default:
        *w++ = c;
    }
  }
  return out;
}

namespace {
// Not a strict hex parser: other characters give whatever the formula
// yields, which peers rely on being accepted.
int hexValue(char c) {
  const int v = static_cast<signed char>(c);
  if (v < 0x41) return v - 0x30;
  return (v & ~0x20) - 0x41 + 10;
}
}  // namespace

std::string Utils::decodeURL(const std::string& text) const {
  std::string out;
  if (!decodeURL(text, out)) writeLog(ERROR, "decodeURL error Sourstring:%s", text);
  return out;
}

bool Utils::decodeURL(const std::string& text, std::string& out) const {
  if (text.find('%') == std::string::npos) {
    out = text;
    return true;
  }
  out.assign(text.size(), '\0');  // never longer than the source
  char* w = &out[0];
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (*p != '%') {
      *w++ = *p++;
    } else if (end - p >= 2 && p[1] == '%') {
      *w++ = '%';
      p += 2;
    } else if (end - p < 3) {
      out.clear();
      return false;
    } else {
      *w++ = static_cast<char>((16 * hexValue(p[1]) + hexValue(p[2])) & 0xFF);
      p += 3;
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return true;
}

std::string Utils::GetMsgEncryptKey() const {
  std::lock_guard<std::mutex> lock(settings_->mutex);
  return settings_->msgEncryptKey.empty() ? settings_->defaultMsgEncryptKey
                                          : settings_->msgEncryptKey;
}

void Utils::SetMsgEncryptKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(settings_->mutex);
  settings_->msgEncryptKey = key;
}

std::string Utils::defaultMsgEncryptKey() const {
  std::lock_guard<std::mutex> lock(settings_->mutex);
  return settings_->defaultMsgEncryptKey;
}

void Utils::setDefaultMsgEncryptKey(const std::string& key) {
  // The key of an enciphered frame is never empty.
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(settings_->mutex);
  settings_->defaultMsgEncryptKey = key;
}

}  // namespace WexUtils
}  // namespace TorvikServer
