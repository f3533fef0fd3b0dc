#include "common/MsgCodec.h"

#include <istream>
#include <iterator>
#include <ostream>

#include "common/HandlerCommon.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

namespace {

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

bool equalsNoCase(const std::string& a, const char* b) { return CompareNoCase(a, b) == 0; }

// The value of a header line: the text after the colon unescaped, then
// stripped of its leading blanks unless it is nothing but blanks.
std::string headerValue(const std::string& line, std::size_t colon) {
  std::string value = UnescapeMsgValue(line.substr(colon + 1));
  const std::size_t first = value.find_first_not_of(' ');
  if (first != std::string::npos && first > 0) value.erase(0, first);
  return value;
}

// One reading of a stored text over a source of lines (each without its
// line feed); next returns false when no line is left.
template <typename NextLine>
int64_t parseLines(NextLine next, MsgParams* params, MsgHeaders& headers) {
  std::string line;
  if (params) {
    if (!next(line)) return -1;
    for (const std::string& piece : utils().splitString(line, " "))
      params->push_back(UnescapeMsgValue(piece));
  }
  int64_t total = 0;
  for (;;) {
    if (!next(line)) return -1;
    if (line.empty() || line == "\r") return total;
    total += static_cast<int64_t>(line.size());
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    headers.insert_or_assign(line.substr(0, colon), headerValue(line, colon));
  }
}

auto linesOf(const std::string& text, std::size_t& pos) {
  return [&text, &pos](std::string& line) {
    if (pos >= text.size()) return false;
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      line.assign(text, pos, std::string::npos);
      pos = text.size();
    } else {
      line.assign(text, pos, end - pos);
      pos = end + 1;
    }
    return true;
  };
}

auto linesOf(std::istream& stream) {
  return [&stream](std::string& line) { return static_cast<bool>(std::getline(stream, line)); };
}

int64_t writeSection(std::ostream& stream, const std::string& text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  return stream ? static_cast<int64_t>(text.size()) : -1;
}

std::string wholeStream(std::istream& stream) {
  stream.clear();
  stream.seekg(0, std::ios::beg);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace

std::string EscapeMsgValue(const std::string& text) { return utils().encodeURL(text); }

std::string UnescapeMsgValue(const std::string& text) {
  std::string out;
  utils().decodeURL(text, out);
  return out;
}

bool IsStoredMsgHeader(const std::string& name, const std::string& value, StoredHeaderRule rule) {
  if (value.empty() || isInternalProperty(name) || equalsNoCase(name, "password")) return false;
  if (value != "0") return true;
  if (equalsNoCase(name, "aenflag") || equalsNoCase(name, "attachment-count")) return false;
  return !(rule == StoredHeaderRule::Group &&
           (equalsNoCase(name, "msgflag") || equalsNoCase(name, "msgtype")));
}

void AppendMsgParamLine(std::string& out, const MsgParams& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ' ';
    out += EscapeMsgValue(params[i]);
  }
  out += '\n';
}

void AppendMsgHeaders(std::string& out, const MsgHeaders& headers, StoredHeaderRule rule) {
  for (const auto& h : headers) {
    if (!IsStoredMsgHeader(h.first, h.second, rule)) continue;
    out += h.first;
    out += ": ";
    out += EscapeMsgValue(h.second);
    out += '\n';
  }
  out += '\n';
}

int64_t ParseMsgText(const std::string& text, std::size_t& pos, MsgParams& params,
                     MsgHeaders& headers) {
  return parseLines(linesOf(text, pos), &params, headers);
}

int64_t ParseMsgHeaders(const std::string& text, std::size_t& pos, MsgHeaders& headers) {
  return parseLines(linesOf(text, pos), nullptr, headers);
}

int64_t SerializeMsg(std::iostream& stream, MsgParams& params, MsgHeaders& headers, bool write,
                     StoredHeaderRule rule) {
  if (!write) return parseLines(linesOf(stream), &params, headers);
  std::string line;
  AppendMsgParamLine(line, params);
  const int64_t first = writeSection(stream, line);
  if (first < 0) return -1;
  const int64_t rest = SerializeMsgHeaders(stream, headers, true, rule);
  return rest < 0 ? -1 : first + rest;
}

int64_t SerializeMsgHeaders(std::iostream& stream, MsgHeaders& headers, bool write,
                            StoredHeaderRule rule) {
  if (!write) return parseLines(linesOf(stream), nullptr, headers);
  std::string section;
  AppendMsgHeaders(section, headers, rule);
  return writeSection(stream, section);
}

bool CompressStoredText(const std::string& plain, std::string& file) {
  std::string deflated;
  if (!utils().Compress(plain, deflated, -1)) return false;
  file = EscapeMsgValue(deflated);
  return true;
}

bool InflateStoredText(const std::string& file, std::string& plain) {
  std::string deflated;
  return utils().decodeURL(file, deflated) && utils().UnCompress(deflated, plain);
}

bool LooksCompressedStoredText(const std::string& content) {
  if (content.size() < 2) return false;
  const unsigned cmf = static_cast<unsigned char>(content[0]);
  const unsigned flg = static_cast<unsigned char>(content[1]);
  // Deflate with a 32 KiB window, no preset dictionary, header check valid.
  return cmf == 0x78 && (flg & 0x20) == 0 && (cmf * 256 + flg) % 31 == 0;
}

int64_t SerializeZipMsg(std::iostream& file, std::iostream& text, bool write) {
  if (write) {
    std::string compressed;
    if (!CompressStoredText(wholeStream(text), compressed)) return -1;
    return writeSection(file, compressed);
  }
  const std::string content = wholeStream(file);
  std::string plain;
  if (InflateStoredText(content, plain)) {
    text.clear();
    text.seekp(0, std::ios::end);
    text.write(plain.data(), static_cast<std::streamsize>(plain.size()));
  }
  return static_cast<int64_t>(content.size());
}

}  // namespace WexCommon
}  // namespace TorvikServer
