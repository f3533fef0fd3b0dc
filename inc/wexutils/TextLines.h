// The line rules of the suite's two text layouts (the text part of a binary
// frame, and the text commands of the API server's own protocol): a line
// ends at a line feed and may arrive in pieces, carriage returns are dropped
// wherever they stand, the first line's words are split at every blank and
// unescaped, and a header's value is left-trimmed of blanks and unescaped.
// Both parsers use these, so the two layouts cannot drift apart.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace TorvikServer {
namespace WexUtils {

class Utils;

// Collects one line across input pieces.
class LineReader {
 public:
  // Copies bytes from pos into the line buffer, dropping carriage returns,
  // up to the next line feed: true with the finished line (without its line
  // feed) and the buffer emptied, or false at the end of the data with the
  // bytes kept. pos moves past every byte consumed.
  bool readLine(const char* data, std::size_t length, std::size_t& pos, std::string& line);
  // Bytes of an unfinished line.
  std::size_t buffered() const { return buffer_.size(); }
  const std::string& pending() const { return buffer_; }
  void clear() { buffer_.clear(); }

 private:
  std::string buffer_;
};

// Replaces out by the words of the text split at every blank (two blanks in
// a row and a blank at the end give empty words; an empty text gives one
// empty word), each unescaped with Utils::decodeURL.
void splitEscapedWords(const Utils& utils, const std::string& text, std::vector<std::string>& out);

// A header line's parts into the map: nothing for an empty value text;
// otherwise the name lower-cased and the value left-trimmed of blanks and
// unescaped with Utils::decodeURL, replacing an earlier value.
void storeEscapedHeader(const Utils& utils, const std::string& name, const std::string& value,
                        std::map<std::string, std::string>& headers);

// Appends one "name:value" line per header (names as stored, values escaped
// with Utils::encodeURL, no blank after the colon) and the empty line that
// ends the block.
void appendHeaderBlock(const Utils& utils, const std::map<std::string, std::string>& headers,
                       std::string& out);

}  // namespace WexUtils
}  // namespace TorvikServer
