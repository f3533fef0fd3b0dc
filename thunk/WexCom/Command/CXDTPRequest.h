// A reply as the client parses it from received buffers: the command line,
// "name:value" lines (a line without a colon fails the reply), an empty
// line, then exactly Content-Length body bytes. A streaming reply's body
// goes piece by piece to the body sink; any other body is held, up to a
// bound. Leading empty lines are skipped; a single line without a line feed
// is a reply of its own only when the peer closes after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Command/CXDTPBase.h"

namespace TorvikServer {
namespace WexCom {

class CXDTPRequest : public CXDTPBase {
 public:
  enum State {
    kWaiting = 0,
    kFirstLine = 1,
    kProperties = 3,
    kBody = 4,
    kComplete = 5,
    kFailed = 6,
  };

  // Bounds against a hostile peer: the longest line, the most properties,
  // the largest body held in memory (a streamed body has none).
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  static constexpr std::size_t kMaxProperties = 1000;
  static constexpr int64_t kMaxHeldBody = 64LL * 1024 * 1024;

  CXDTPRequest() : CXDTPBase(kRequest) {}
  void Reset() override;

  // Consumes the received bytes into the reply (the buffer is emptied) and
  // returns a new buffer with what follows a complete reply, or none.
  AtRef<CAtBuffer> ParseCommand(CAtBuffer& received);
  // The peer closed the connection: a lone unterminated line completes the
  // reply (raw-line flag 1), its words split as on any command line;
  // anything else unfinished fails it.
  void OnPeerClosed();

  int GetState() const { return state_; }
  void SetState(int state) { state_ = state; }
  int GetRawLine() const { return rawLine_; }
  int64_t GetReceivedCount() const { return received_; }
  // Up to the body's first zero byte; "" without a held body.
  std::string GetBodyText() const;
  // Whether the body went to the sink rather than into the reply.
  bool IsStreamed() const { return streamed_; }

  // Where a streaming reply's body goes; not owned. None: it is held.
  void SetBodySink(CXDTPBaseHandle* sink) { sink_ = sink; }

 private:
  bool ReadLine(const char* data, std::size_t length, std::size_t& position, std::string& line);
  bool ParseLine(const std::string& line, bool commandLine);
  void ParseParams(const std::string& text);
  bool ReadContentLength();
  bool AddToBody(const char* data, std::size_t length, std::size_t& position);
  AtRef<CAtBuffer> fail(CAtBuffer& received);

  int state_ = kWaiting;
  int64_t received_ = 0;
  std::string line_;
  bool streamed_ = false;
  CXDTPBaseHandle* sink_ = nullptr;
};

}  // namespace WexCom
}  // namespace TorvikServer
