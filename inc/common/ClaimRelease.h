// What a handler claims for a message before the storing stage has it (the
// id's cache record, its place among the ids being stored) is given back
// on every way out that leaves without the stage taking the message: a
// refusal, a failure or an exception. Left behind, it would answer the
// resend of a message never stored as stored, or refuse it for good.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace TorvikServer {
namespace WexCommon {

class ClaimRelease {
 public:
  // release must not throw: it runs while an exception may be on its way.
  explicit ClaimRelease(std::function<void()> release) : release_(std::move(release)) {}
  ~ClaimRelease() {
    if (release_) release_();
  }
  ClaimRelease(const ClaimRelease&) = delete;
  ClaimRelease& operator=(const ClaimRelease&) = delete;

  // The stage has the message: its done gives the claim back.
  void keep() { release_ = nullptr; }

 private:
  std::function<void()> release_;
};

// Test seam: with WEX_TEST_THROW_BEFORE_SUBMIT naming a message id, the
// first send of that id throws where the message is handed to the stage,
// as any fault between the claim and the hand-over would.
void ThrowAtTestSeam(const std::string& msgId);

}  // namespace WexCommon
}  // namespace TorvikServer
