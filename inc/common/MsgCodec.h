// The stored message text: how a frame's parameters and headers are kept on
// disk in notice files and message files, and the compressed form of a whole
// file. The message, organisation and group servers write it; the message and
// group servers read it back. The body is not part of the text: writers put
// it after the text and readers take it by the content-length header.
//
// The text is a parameter line (each parameter escaped, joined by single
// blanks), one line per stored header (name, ": ", escaped value) in name
// order, and an empty line; every line ends with a line feed. Internal
// headers (names beginning and ending with "_"), the password, empty values,
// and "aenflag" and "attachment-count" of "0" are never stored. Header names
// are read back as written, values unescaped first and then stripped of
// their leading blanks.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TorvikServer {
namespace WexCommon {

using MsgParams = std::vector<std::string>;
using MsgHeaders = std::map<std::string, std::string>;

// Which headers a plain file leaves out beyond the common rules: the group
// server's files also drop "msgflag" and "msgtype" of "0".
enum class StoredHeaderRule { Message, Group };

// "%" to "%%", then blank to "%20", then line feed to "%0A"; nothing else.
std::string EscapeMsgValue(const std::string& text);
// The reverse, and more: "%%" gives "%", "%" and two characters the byte they
// name as hex digits (unchecked), other bytes stay; a "%" too near the end to
// complete its escape gives the empty text.
std::string UnescapeMsgValue(const std::string& text);

// True when a header of that name and value is stored.
bool IsStoredMsgHeader(const std::string& name, const std::string& value,
                       StoredHeaderRule rule = StoredHeaderRule::Message);

// ---- building and parsing texts in memory --------------------------------------
// Appends the parameter line, line feed included.
void AppendMsgParamLine(std::string& out, const MsgParams& params);
// Appends the header lines and the empty line.
void AppendMsgHeaders(std::string& out, const MsgHeaders& headers,
                      StoredHeaderRule rule = StoredHeaderRule::Message);

// Reads from text at pos; pos moves past what was read (the empty line
// included). Parameters are appended to params; headers replace values of
// the same name. The result: the total length of the header lines read
// (line feeds not counted), or -1 when the text ends before the parameter
// line (ParseMsgText) or before the empty line.
int64_t ParseMsgText(const std::string& text, std::size_t& pos, MsgParams& params,
                     MsgHeaders& headers);
int64_t ParseMsgHeaders(const std::string& text, std::size_t& pos, MsgHeaders& headers);

// ---- the stream forms ---------------------------------------------------------
// Writing: each section with one stream write; the bytes written, or -1 when
// the stream failed. Reading: as ParseMsgText and ParseMsgHeaders, from the
// stream's position (which ends after the empty line).
int64_t SerializeMsg(std::iostream& stream, MsgParams& params, MsgHeaders& headers, bool write,
                     StoredHeaderRule rule = StoredHeaderRule::Message);
int64_t SerializeMsgHeaders(std::iostream& stream, MsgHeaders& headers, bool write,
                            StoredHeaderRule rule = StoredHeaderRule::Message);

// The same on a frame record (RequestBuffer or ResponseBuffer); a null
// record reads and writes nothing and gives 0.
template <typename Record>
int64_t SerializeMsg(std::iostream& stream, const std::shared_ptr<Record>& record, bool write,
                     StoredHeaderRule rule = StoredHeaderRule::Message) {
  return record ? SerializeMsg(stream, record->params_, record->headers_, write, rule) : 0;
}
template <typename Record>
int64_t SerializeMsgHeaders(std::iostream& stream, const std::shared_ptr<Record>& record, bool write,
                            StoredHeaderRule rule = StoredHeaderRule::Message) {
  return record ? SerializeMsgHeaders(stream, record->headers_, write, rule) : 0;
}

// ---- the compressed form -------------------------------------------------------
// The whole plain text deflated (zlib stream, default level) and escaped
// with EscapeMsgValue; false when compression failed.
bool CompressStoredText(const std::string& plain, std::string& file);
// The reverse; false when the content does not unescape or inflate.
bool InflateStoredText(const std::string& file, std::string& plain);
// True when a file's content begins like the compressed form (the zlib
// header, which escaping leaves as it is). Plain notice files begin with
// the command's digits, plain message files with a header name.
bool LooksCompressedStoredText(const std::string& content);
// Writing (write set): the whole of text compressed into file; the bytes
// written, or -1 when the file stream failed. Reading: the whole file from
// its first byte, inflated and appended to text; the bytes read.
int64_t SerializeZipMsg(std::iostream& file, std::iostream& text, bool write);

}  // namespace WexCommon
}  // namespace TorvikServer
