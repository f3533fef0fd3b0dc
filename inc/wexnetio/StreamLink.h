// The framing-free half of a TCP link: the socket and its strand, the reads,
// the idle check, the send queue with its one writer, the three (or four)
// registry texts of the link and the failure report.
//
// A link lives on one I/O service, run by one thread. Its reads take every
// byte the socket holds before they go back to the reactor. Its writes are
// made by whichever thread holds the writer role: a frame queued on a
// thread of the main pool leaves once that thread has run its ready
// handlers, together with everything queued meanwhile on any of its links,
// in one write per link; a frame queued elsewhere (the asynchronous pool, a
// thread of the server's own) is written at once by the thread that queued
// it. Either way no other thread is woken to write it.
// What the bytes mean belongs to the owner: the binary-framed connections of
// this library and the text-protocol connections of the API server are both
// built on it, each with a framing of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexNetIO {

class StreamLink {
 public:
  // What a link asks of the object that owns it.
  class Owner {
   public:
    // A reference that keeps the owner (and so the link) alive while an
    // operation of the link is pending.
    virtual std::shared_ptr<void> holdOwner() = 0;
    // A received chunk, on the strand; data[bytes] may be written (room for
    // a terminating zero byte). The owner may close the link from here.
    virtual void onReceived(char* data, std::size_t bytes) = 0;
    // After a chunk was handled and the next read started.
    virtual void afterReceive(std::size_t bytes) { (void)bytes; }
    // After each queued item left: its byte count. On the strand.
    virtual void afterSend(std::size_t bytes) { (void)bytes; }
    // Whether afterSend does anything: writes that need not report each item
    // finish on the thread that made them, without going through the strand.
    virtual bool wantsAfterSend() const { return false; }
    // Runs report once the frames already read are handled (an owner whose
    // handlers run elsewhere lets them finish first: a reply read before
    // the end is served, not failed with the link). On the strand.
    virtual void whenHandled(std::function<void()> report) { report(); }
    // The link is closed from now on (isClosed() is true): work the owner
    // still holds for it and has not started may go. Any thread.
    virtual void closing() {}

   protected:
    ~Owner() = default;
  };

  StreamLink(Owner& owner, boost::asio::io_context& ioService, const std::string& id);
  ~StreamLink();
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;

  boost::asio::ip::tcp::socket& socket();
  boost::asio::io_context::strand& strand();
  boost::asio::io_context& ioService();

  // Call once the socket is connected (after accept or connect): the peer
  // address is taken then, so ip() never touches the socket from other threads.
  void markConnected();

  // Starts reading. Any thread.
  void startReceive();
  // The idle check: called once by whoever starts the link, then again by
  // the idle timer every idle-check period. Any thread.
  void handleTimeout();
  // Queues bytes that leave whole and in the order queued. Any thread.
  // While bytes wait, one more item that would take them past the link's
  // cap (sendLimits) ends the link instead, with a WARN: what waits is
  // dropped and the failure reported. tag: what withdraw takes back.
  void send(std::string bytes, uint64_t tag = 0);
  // Takes back the items of the tag still waiting in the queue (not those
  // already handed to a write); how many.
  std::size_t withdraw(uint64_t tag);
  // Queues bytes and closes the link once they (and everything queued
  // before them) left. Nothing queued afterwards is sent. Any thread.
  void sendAndClose(std::string bytes);
  // Closes the socket; the pending read then fails and reports it. Any thread.
  void close();
  // The same on the strand, without the report of a pending read that a
  // caller on the strand makes itself (or does not want).
  void closeSocket();
  // Closes, stops the idle timer and reports the failure. On the strand.
  void fail();

  // Stops reading after the chunk at hand (the peer's sends then wait in
  // the kernel, and the peer's own flow control holds it back), until
  // resumeReading. Each reason pauses on its own: reading goes on once every
  // reason that paused it resumed. Any thread.
  enum PauseReason : unsigned { kPausedByOwner = 1, kPausedForFrameRoom = 2, kPausedForHandlers = 4 };
  void pauseReading(PauseReason reason = kPausedByOwner);
  void resumeReading(PauseReason reason = kPausedByOwner);
  // The reasons reading is paused for now (PauseReason bits; 0: reading).
  unsigned pausedFor() const;

  // A link between two servers has the servers' cap on unsent bytes, a
  // client's link the clients' one.
  void setServerLink(bool serverLink);
  // The caps on bytes waiting unsent on one link (0: none), one pair for
  // the process: 32 MiB for a client, 256 MiB between servers.
  static void setSendLimits(uint64_t clientBytes, uint64_t serverBytes);
  // The cap on this link's unsent bytes (0: none).
  uint64_t sendLimit() const;

  bool isClosed() const;
  // True when nothing was received or sent for a whole idle-check period.
  bool IsOverTime() const;
  // Refreshes the last activity (a receive or a send counts).
  void touch();

  const std::string& id() const;
  std::string userID() const;
  std::string sessionType() const;
  std::string connectionType() const;
  std::string ServerName() const;
  void setConnectionProps(const std::string& userID, const std::string& sessionType,
                          const std::string& connectionType, const std::string& serverName);
  void setExceptionCallBack(const ExceptionCallBack& callback);

  // The peer; "0.0.0.0" and 0 when the socket is closed or has no peer.
  std::string ip() const;
  uint16_t port() const;
  bool isIpv6() const;
  bool isMulticast() const;

  // Calls call, once, when the bytes waiting unsent fall below mark: from
  // the write that takes them below it, or at once when they are below it
  // already; always on the link's I/O service, never on the caller's
  // stack. Watches are kept side by side, each called once when the bytes
  // fall below its own mark. A link that ends drops them uncalled. What feeds a reader as fast as it reads, and
  // no faster, waits on it. Any thread.
  void whenUnsentBelow(uint64_t mark, std::function<void()> call);
  // The watches set and not yet called (for tests).
  std::size_t drainWatches() const;

  // Bytes handed to writes and not yet confirmed.
  const std::atomic<uint64_t>& outStandingBufferSize() const;
  // Bytes queued and not yet written: the items waiting behind the write in
  // flight and that write. What a producer that must not outrun its reader
  // throttles on.
  uint64_t unsentBytes() const;

  // The idle-check period (120 s), one for every link of the process. Tests
  // shorten it; it also bounds IsOverTime.
  static void setIdleCheckPeriod(std::chrono::milliseconds period);
  static std::chrono::milliseconds idleCheckPeriod();

  // While one is open on a thread, what the thread queues on any link
  // leaves when the last one closes: one write per link for a burst of
  // frames sent from a thread outside the main pool (a storing stage
  // answering a whole batch of messages), as a main-pool thread does by
  // itself once its ready handlers ran.
  class WriteBatch {
   public:
    WriteBatch();
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;
  };

  // Defined in the library only.
  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
