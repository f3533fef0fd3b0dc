/*
 * Converts a frame header between its 16 wire bytes and a FrameHeader, high byte first whatever
 * the host's order. read and write share the same offsets, so a field must move in both. Neither
 * checks the buffer's size.
 */
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

uint32_t readU32(const unsigned char* p) {
  // Widened before shifting: a promoted int would overflow at p[0] >= 128. Bytes 0, 0, 1, 44 give
  // 300.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void writeU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

}  // namespace

FrameHeader FrameHeader::read(const char* data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  FrameHeader h;
  h.length = readU32(p);
  h.sequence = readU32(p + 4);
  h.keyBytes[0] = p[8];
  h.keyBytes[1] = p[9];
  h.command = static_cast<uint16_t>((p[10] << 8) | p[11]);
  h.flag = p[12];
  h.cipher = p[13];
  return h;
}

void FrameHeader::write(char* out) const {
  auto* p = reinterpret_cast<unsigned char*>(out);
  writeU32(p, length);
  writeU32(p + 4, sequence);
  p[8] = keyBytes[0];
  p[9] = keyBytes[1];
  p[10] = static_cast<unsigned char>(command >> 8);
  p[11] = static_cast<unsigned char>(command);
  p[12] = flag;
  p[13] = cipher;
  // read skips these two bytes; zeroing them keeps stale buffer contents off the wire.
  p[14] = 0;
  p[15] = 0;
}

uint32_t FrameHeader::peekLength(const char* data) {
  // Needs just the first four bytes, so FrameAssembler can call it before the header is whole.
  return readU32(reinterpret_cast<const unsigned char*>(data));
}

std::string FrameHeader::cipherKey(const std::string& messageKey) const {
  std::string key;
  key.reserve(2 + messageKey.size());
  // The frame's two bytes lead, so the key varies with them under one messageKey; a zero byte
  // still counts.
  key.push_back(static_cast<char>(keyBytes[0]));
  key.push_back(static_cast<char>(keyBytes[1]));
  key += messageKey;
  return key;
}

}  // namespace WexNetIO
}  // namespace TorvikServer
