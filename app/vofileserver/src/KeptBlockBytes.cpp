/*
 * Mirrors each object's own count in one process-wide sum: add() raises both, release() takes the
 * object's count out of both, and copies, assignments and the destructor build on these two.
 */
#include "KeptBlockBytes.h"

#include <atomic>
#include <utility>

namespace TorvikServer {
namespace VoFileServer {

namespace {

std::atomic<int64_t> kept{0};
std::atomic<uint64_t> bound{0};

}  // namespace

KeptBlockBytes::KeptBlockBytes(const KeptBlockBytes& other) { add(other.bytes_); }

KeptBlockBytes& KeptBlockBytes::operator=(const KeptBlockBytes& other) {
  if (this != &other) {
    release();
    add(other.bytes_);
  }
  return *this;
}

// The count changes hands and the sum stays as it is: other keeps 0, so its destructor subtracts
// nothing.
KeptBlockBytes::KeptBlockBytes(KeptBlockBytes&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}

KeptBlockBytes& KeptBlockBytes::operator=(KeptBlockBytes&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

KeptBlockBytes::~KeptBlockBytes() { release(); }

void KeptBlockBytes::add(int64_t bytes) {
  bytes_ += bytes;
  kept.fetch_add(bytes, std::memory_order_relaxed);
}

void KeptBlockBytes::release() {
  kept.fetch_sub(std::exchange(bytes_, 0), std::memory_order_relaxed);
}

void KeptBlockBytes::setBound(uint64_t bytes) { bound.store(bytes, std::memory_order_relaxed); }

bool KeptBlockBytes::pastBound() {
  // A limit of 0 turns the check off; with 100, a total of 99 is within the bound and 100 is past
  // it.
  const uint64_t limit = bound.load(std::memory_order_relaxed);
  return limit > 0 && kept.load(std::memory_order_relaxed) >= static_cast<int64_t>(limit);
}

int64_t KeptBlockBytes::total() { return kept.load(std::memory_order_relaxed); }

}  // namespace VoFileServer
}  // namespace TorvikServer
