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

// One deflate state per thread, kept between calls. Opening a state takes
// some 256 KiB that the allocator hands back to the system when it is freed
// and takes again on the next call; for the small texts that most calls
// compress (notices, short replies) that costs far more than compressing
// them. A reset state compresses exactly as a fresh one does.
class Deflater {
 public:
  ~Deflater() {
    if (open_) deflateEnd(&stream_);
  }

  // The state at the level, ready for a new stream; null when zlib refused it.
  z_stream* ready(int level) {
    if (open_ && level == level_) return deflateReset(&stream_) == Z_OK ? &stream_ : nullptr;
    if (open_) deflateEnd(&stream_);
    stream_ = z_stream{};
    open_ = deflateInit(&stream_, level) == Z_OK;
    level_ = level;
    return open_ ? &stream_ : nullptr;
  }

 private:
  z_stream stream_{};
  bool open_ = false;
  int level_ = 0;
};

}  // namespace

bool Utils::Compress(const std::string& data, std::string& out, int level) const {
  if (data.empty()) return false;
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) return false;
  static thread_local Deflater deflater;
  z_stream* stream = deflater.ready(level);
  if (!stream) return false;
  const uLong bound = compressBound(static_cast<uLong>(data.size()));
  // Left uninitialised: zlib writes every byte that is kept.
  std::unique_ptr<Bytef[]> buffer(new Bytef[bound]);
  stream->next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
  stream->next_out = buffer.get();
  // compressBound fits one call for inputs below 4 GiB; larger ones are
  // handed over in slices, as avail_in is 32 bits wide.
  size_t remaining = data.size();
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (stream->avail_in == 0 && remaining != 0) {
      const size_t slice = std::min<size_t>(remaining, UINT_MAX);
      stream->avail_in = static_cast<uInt>(slice);
      remaining -= slice;
    }
    const uLong room = bound - stream->total_out;
    stream->avail_out = static_cast<uInt>(std::min<uLong>(room, UINT_MAX));
    rc = deflate(stream, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  if (rc != Z_STREAM_END) return false;
  out.assign(reinterpret_cast<const char*>(buffer.get()), stream->total_out);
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
