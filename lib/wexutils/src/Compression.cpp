#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Larger inputs get larger chunks so a big body is appended in few steps.
size_t inflateChunkSize(size_t inputSize) {
  if (inputSize < kMiB) return kMiB;
  if (inputSize < 8 * kMiB) return 8 * kMiB;
  return 16 * kMiB;
}

}  // namespace

bool Utils::Compress(const std::string& data, std::string& out, int level) const {
  if (data.empty()) return false;
  uLongf produced = compressBound(static_cast<uLong>(data.size())) + 1;
  // Left uninitialised: zlib writes every byte that is kept.
  std::unique_ptr<Bytef[]> buffer(new Bytef[produced]);
  const int rc = compress2(buffer.get(), &produced, reinterpret_cast<const Bytef*>(data.data()),
                           static_cast<uLong>(data.size()), level);
  if (rc != Z_OK) return false;
  out.assign(reinterpret_cast<const char*>(buffer.get()), produced);
  return true;
}

bool Utils::UnCompress(const std::string& data, std::string& out) const {
  if (data.empty()) return false;
  // Not zero-filled: a small reply would otherwise pay for clearing a whole
  // megabyte it never uses.
  const size_t chunkSize = inflateChunkSize(data.size());
  std::unique_ptr<Bytef[]> chunk(new Bytef[chunkSize]);

  z_stream stream{};
  // The stream is opened under the zlib version the format was first built
  // with; zlib accepts any version of the same major number.
  if (inflateInit_(&stream, "1.2.8", static_cast<int>(sizeof(z_stream))) != Z_OK) return false;

  const Bytef* next = reinterpret_cast<const Bytef*>(data.data());
  size_t remaining = data.size();
  bool ok = false;
  for (;;) {
    // avail_in is 32 bits wide: hand over larger inputs in slices.
    if (stream.avail_in == 0 && remaining != 0) {
      const size_t slice = std::min<size_t>(remaining, UINT_MAX);
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = static_cast<uInt>(slice);
      next += slice;
      remaining -= slice;
    }
    stream.next_out = chunk.get();
    stream.avail_out = static_cast<uInt>(chunkSize);
    const uInt inBefore = stream.avail_in;
    const int rc = inflate(&stream, Z_SYNC_FLUSH);
    // Z_BUF_ERROR (no progress possible, e.g. a truncated stream), a data
    // error and a dictionary request all end the inflation as a failure.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t produced = chunkSize - stream.avail_out;
    out.append(reinterpret_cast<const char*>(chunk.get()), produced);
    if (rc == Z_STREAM_END) {
      ok = true;
      break;
    }
    // zlib reports Z_OK only after progress; guard anyway so no stream can
    // keep this loop turning without consuming or producing anything.
    if (produced == 0 && stream.avail_in == inBefore) break;
  }
  inflateEnd(&stream);
  return ok;
}

}  // namespace WexUtils
}  // namespace TorvikServer
