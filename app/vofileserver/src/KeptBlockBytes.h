// The bytes of upload blocks the file server holds, across the process:
// gathered for their write, or written and waiting for their digest. A
// link's read pause counts only the frames its handler has not taken, so
// many uploads each holding part of a write would otherwise hold memory no
// bound sees. Each holder counts its own bytes and gives them back when it
// lets go of them, however it ends.
#pragma once

#include <cstdint>

namespace TorvikServer {
namespace VoFileServer {

class KeptBlockBytes {
 public:
  KeptBlockBytes() = default;
  // A copy holds copies of the blocks, so it counts them again.
  KeptBlockBytes(const KeptBlockBytes& other);
  KeptBlockBytes& operator=(const KeptBlockBytes& other);
  KeptBlockBytes(KeptBlockBytes&& other) noexcept;
  KeptBlockBytes& operator=(KeptBlockBytes&& other) noexcept;
  ~KeptBlockBytes();

  void add(int64_t bytes);
  int64_t bytes() const { return bytes_; }

  // Past the bound (UploadBlockBytes; 0: none) a run is written and
  // digested at once rather than gathered.
  static void setBound(uint64_t bytes);
  static bool pastBound();
  static int64_t total();

 private:
  void release();

  int64_t bytes_ = 0;
};

}  // namespace VoFileServer
}  // namespace TorvikServer
