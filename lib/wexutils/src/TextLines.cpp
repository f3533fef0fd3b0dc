/*
 * Splits incoming bytes into lines and lines into decoded words, and stores or writes headers with
 * escaped values. LineReader keeps an unfinished line in buffer_ between calls, so one reader
 * serves one stream, fed in order.
 */
#include "wexutils/TextLines.h"

#include <cstring>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {

bool LineReader::readLine(const char* data, std::size_t length, std::size_t& pos,
                          std::string& line) {
  const char* begin = data + pos;
  const char* end = data + length;
  const char* lf = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
  const char* stop = lf ? lf : end;
  // Copies the runs between carriage returns, so each one is dropped, not just one before the line
  // feed: "a\rb\r\n" gives "ab".
  while (begin < stop) {
    const char* cr = static_cast<const char*>(std::memchr(begin, '\r', stop - begin));
    const char* segmentEnd = cr ? cr : stop;
    buffer_.append(begin, segmentEnd);
    begin = cr ? cr + 1 : stop;
  }
  // All input is consumed and line is left untouched; the next call appends to the part kept in
  // buffer_.
  if (!lf) {
    pos = length;
    return false;
  }
  pos = static_cast<std::size_t>(lf - data) + 1;
  line.swap(buffer_);
  buffer_.clear();
  return true;
}

void splitEscapedWords(const Utils& utils, const std::string& text, std::vector<std::string>& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = text.find(' ', start);
    // Every single space ends a word: two in a row enclose an empty piece, and empty text still
    // yields one entry.
    if (blank == std::string::npos) {
      out.push_back(utils.decodeURL(text.substr(start)));
      return;
    }
    out.push_back(utils.decodeURL(text.substr(start, blank - start)));
    start = blank + 1;
  }
}

void storeEscapedHeader(const Utils& utils, const std::string& name, const std::string& value,
                        std::map<std::string, std::string>& headers) {
  // An empty value leaves any earlier entry in place, while one of only spaces goes on to be
  // stored.
  if (value.empty()) return;
  const std::size_t first = value.find_first_not_of(' ');
  const std::string trimmed = first == std::string::npos ? std::string() : value.substr(first);
  headers[utils.toLower(name)] = utils.decodeURL(trimmed);
}

void appendHeaderBlock(const Utils& utils, const std::map<std::string, std::string>& headers,
                       std::string& out) {
  for (const auto& header : headers) {
    out += header.first;
    out.push_back(':');
    out += utils.encodeURL(header.second);
    out.push_back('\n');
  }
  out.push_back('\n');
}

}  // namespace WexUtils
}  // namespace TorvikServer
