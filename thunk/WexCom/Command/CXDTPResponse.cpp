/*
 * Writes a command as a resumable state machine: each call of OnWriteSendBuffer() runs write()
 * through as many stages as the buffer has room for and goes on there next time. nextParam_,
 * nextProperty_ and written_ remember the place within a stage, and pending_ holds a text that was
 * cut at the end of a buffer. The caller must send and empty the buffer between calls.
 */
#include "Command/CXDTPResponse.h"

#include <algorithm>

#include "CXDTPBaseHandle.h"
#include "wexutils/AnsiText.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCom {

void CXDTPResponse::Reset() {
  CXDTPBase::Reset();
  state_ = kNotStarted;
  written_ = 0;
  nextParam_ = 0;
  nextProperty_ = properties_.begin();
  pending_.clear();
  pendingAt_ = 0;
}

std::string CXDTPResponse::Escaped(const std::string& text) {
  return WexUtils::ansiToUtf8(WexUtils::Utils::instance().encodeURL(text));
}

void CXDTPResponse::AppendEscaped(const std::string& text, CAtBuffer& buffer) {
  const std::string bytes = Escaped(text);
  buffer.Append(bytes.data(), bytes.size());
}

void CXDTPResponse::appendCut(CAtBuffer& send, const std::string& bytes) {
  const std::size_t fit = std::min(send.GetRoom(), bytes.size());
  send.Append(bytes.data(), fit);
  if (fit < bytes.size()) {
    // Replaces whatever was pending, so it may be called only after flushPending() has returned
    // true.
    pending_ = bytes;
    pendingAt_ = fit;
  }
}

bool CXDTPResponse::flushPending(CAtBuffer& send) {
  if (pendingAt_ >= pending_.size()) return true;
  const std::size_t fit = std::min(send.GetRoom(), pending_.size() - pendingAt_);
  send.Append(pending_.data() + pendingAt_, fit);
  pendingAt_ += fit;
  if (pendingAt_ < pending_.size()) return false;
  pending_.clear();
  pendingAt_ = 0;
  return true;
}

int CXDTPResponse::OnWriteSendBuffer(CAtBuffer& send) {
  try {
    return write(send);
  } catch (...) {
    // Nothing of an error leaves the library: the command fails.
    state_ = kFailed;
    return state_;
  }
}

int CXDTPResponse::write(CAtBuffer& send) {
  if (state_ > kComplete) return kFailed;
  if (state_ <= kWord) {
    state_ = kWord;
    const std::string word = Escaped(cmdWord_);
    // The word is not cut like the later texts: it waits whole for a buffer with enough room.
    if (word.size() > send.GetRoom()) {
      // A word that an empty buffer cannot hold never fits.
      if (send.GetLength() == 0) state_ = kFailed;
      return state_;
    }
    send.Append(word.data(), word.size());
    state_ = kParams;
    nextParam_ = 0;
  }
  if (state_ == kParams) {
    // The tail of a cut text goes out before anything new, or the bytes would change their order.
    if (!flushPending(send)) return state_;
    while (nextParam_ < params_.size() && send.GetRoom() > 0) {
      // The index moves on even when the text is cut, because its rest now comes from pending_
      // alone.
      appendCut(send, " " + Escaped(params_[nextParam_++]));
      if (!pending_.empty()) return state_;
    }
    // A text that fills the buffer exactly leaves nothing pending, yet more parameters may wait.
    if (nextParam_ < params_.size()) return state_;
    state_ = kProperties;
    nextProperty_ = properties_.begin();
  }
  if (state_ == kProperties) {
    if (!flushPending(send)) return state_;
    while (nextProperty_ != properties_.end()) {
      if (send.GetRoom() == 0) return state_;
      // The iterator is kept between calls, so the property it stands on must not be removed while
      // the command is being written.
      const auto& property = *nextProperty_++;
      appendCut(send, "\n" + property.first + ":" + Escaped(property.second));
      if (!pending_.empty()) return state_;
    }
    // Body bytes never come before the empty line.
    if (send.GetRoom() < 2) return state_;
    send.Append("\n\n", 2);
    state_ = contentLength_ == 0 ? kComplete : kBody;
  }
  if (state_ == kBody) {
    while (written_ < contentLength_) {
      if (send.GetRoom() == 0) return state_;
      CXDTPBaseHandle* handle = handle_.get();
      // The handler's result only tells success from failure; the bytes are counted by how much
      // the buffer grew. With 10 declared and 8 written, a growth of 3 fails the command.
      const std::size_t before = send.GetLength();
      if (!handle || !handle->OnWriteSendBuffer(*this, send)) {
        state_ = kFailed;
        return state_;
      }
      const std::size_t grew = send.GetLength() - before;
      // A handler that gives nothing would loop for ever; one that gives
      // more than declared would corrupt the stream.
      if (grew == 0 || static_cast<int64_t>(grew) > contentLength_ - written_) {
        state_ = kFailed;
        return state_;
      }
      written_ += static_cast<int64_t>(grew);
    }
    state_ = kComplete;
  }
  // The caller stops at kComplete; a further call would come here again and append another zero
  // byte.
  if (state_ == kComplete && GetPropertyInt("IsStrCmd") == 1) send.AppendByte('\0');
  return state_;
}

}  // namespace WexCom
}  // namespace TorvikServer
