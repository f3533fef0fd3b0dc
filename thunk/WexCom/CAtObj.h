// The reference-counted base of the command senders and the framing
// objects. A new object holds no reference: its creator adds the first.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace TorvikServer {
namespace WexCom {

class CAtObj {
 public:
  CAtObj() = default;
  CAtObj(const CAtObj&) = delete;
  CAtObj& operator=(const CAtObj&) = delete;

  // At 0 the object deletes itself; releasing an object that holds no
  // reference does nothing.
  virtual int32_t Release();
  virtual int32_t AddRef();
  virtual ~CAtObj() = default;

 private:
  std::atomic<int32_t> references_{0};
};

// Holds one reference to a CAtObj for as long as it lives.
template <typename T>
class AtRef {
 public:
  AtRef() = default;
  // Adds a reference to the object.
  explicit AtRef(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  AtRef(const AtRef& other) : AtRef(other.object_) {}
  AtRef(AtRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  AtRef& operator=(AtRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~AtRef() {
    if (object_) object_->Release();
  }
  // Takes over a reference the caller already holds.
  static AtRef adopt(T* object) {
    AtRef r;
    r.object_ = object;
    return r;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() { AtRef().swapWith(*this); }

 private:
  void swapWith(AtRef& other) { std::swap(object_, other.object_); }
  T* object_ = nullptr;
};

}  // namespace WexCom
}  // namespace TorvikServer
