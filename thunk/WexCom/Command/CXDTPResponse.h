// An outgoing command, written piece by piece into fixed-size send buffers:
// the escaped command word, each parameter after a blank, a line feed and
// "name:value" per property, two line feeds, the body (from its handler),
// and a zero byte when IsStrCmd is 1. Texts are escaped ("%" as "%%", blank
// as "%20", line feed as "%0A") and go out in UTF-8.
#pragma once

#include <cstdint>
#include <string>

#include "Command/CXDTPBase.h"

namespace TorvikServer {
namespace WexCom {

class CXDTPResponse : public CXDTPBase {
 public:
  enum State {
    kNotStarted = 0,
    kWord = 1,
    kParams = 2,
    kProperties = 3,
    kBody = 4,
    kComplete = 5,
    kFailed = 6,
  };

  CXDTPResponse() : CXDTPBase(kResponse) {}
  void Reset() override;

  // Appends the next bytes, as many as the buffer's room takes, and returns
  // the state; the caller sends the buffer and calls again until 5 or 6. A
  // command word that an empty buffer cannot hold, a body its handler does
  // not supply (or overruns) and any error inside fail the command.
  int OnWriteSendBuffer(CAtBuffer& send);
  int GetState() const { return state_; }
  int64_t GetWrittenCount() const { return written_; }

  // The text escaped and converted from the ANSI code page to UTF-8.
  static std::string Escaped(const std::string& text);
  static void AppendEscaped(const std::string& text, CAtBuffer& buffer);

 private:
  int write(CAtBuffer& send);
  // Appends what fits of the bytes; the rest waits as pending.
  void appendCut(CAtBuffer& send, const std::string& bytes);
  // True when nothing is pending any more.
  bool flushPending(CAtBuffer& send);

  int state_ = kNotStarted;
  std::size_t nextParam_ = 0;
  PropertyMap::const_iterator nextProperty_;
  int64_t written_ = 0;
  std::string pending_;
  std::size_t pendingAt_ = 0;
};

}  // namespace WexCom
}  // namespace TorvikServer
