// The downloads of each client connection as runs: a run per (client
// connection, file) from the client's FSTART (627) until the download ends
// (its FOK or FCANCEL, the file server's refusal or cancel, or the login
// server's own cancel of a client that does not read). A restart opens a
// new run and ends the one before. Only blocks of the live run reach the
// client: the file server answers an FSTART with its first block under the
// FSTART's sequence number and pushes the following blocks under sequence
// 0, in order, at consecutive offsets, so a block that is not the next one
// of the live run belongs to a run that ended.
//
// Every decision about a run and the send it allows are made under that
// run's own lock, so a block let through is queued on the client before
// any end of its run can withdraw the run's queued blocks, while the
// blocks of other downloads go on beside it. Runs are found under a lock
// that blocks share and only their coming and going takes whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace TorvikServer {
namespace VOLoginServer {

class DownloadRuns {
 public:
  static DownloadRuns& instance();
  DownloadRuns(const DownloadRuns&) = delete;
  DownloadRuns& operator=(const DownloadRuns&) = delete;

  // The tag the frames of a run are queued with on the client (withdrawn
  // when the run ends).
  using Tag = uint64_t;
  // Runs under the run's lock with the tag of the run it concerns.
  using Step = std::function<void(Tag tag)>;

  // At most this many downloads run at once on one client connection, and
  // as many ended ones are remembered.
  static constexpr std::size_t kMaxRunsPerConnection = 64;

  // A client's FSTART, forwarded under startSequence: the new run. The live
  // run of the same file, if any, ends first: endOld runs with its tag.
  // False (no run) when the connection runs too many downloads.
  bool open(const std::string& connectionId, const std::string& fguid, uint32_t startSequence,
            const Step& endOld);
  // Ends the file's run (the client's FOK or FCANCEL, the login server's own
  // cancel): ended runs with its tag. False when there was none.
  bool end(const std::string& connectionId, const std::string& fguid, const Step& ended);

  // A block (625) of the file server for the file: deliver runs with the
  // run's tag when it is the live run's next one. False: dropped.
  bool block(const std::string& connectionId, const std::string& fguid, uint32_t sequence,
             int64_t offset, std::size_t length, const Step& deliver);
  // A cancel (629) of the file server for the file: the refusal of the live
  // run's FSTART, or the end of a run that is under way; relay runs, the run
  // ends. False: it belongs to no live run (dropped). known: whether the
  // file had a download run on the connection (an upload's 629 has none).
  bool cancelled(const std::string& connectionId, const std::string& fguid, uint32_t sequence,
                 const Step& relay, bool& known);

  // The connection is gone.
  void forget(const std::string& connectionId);
  // Live runs of the connection (for tests).
  std::size_t runs(const std::string& connectionId);

 private:
  DownloadRuns() = default;

  struct Run {
    std::mutex mutex;
    // Set under the run's lock; read under the runs' lock when runs are
    // counted or trimmed.
    std::atomic<bool> ended{false};
    // Under the run's lock.
    Tag tag = 0;
    uint32_t startSequence = 0;
    bool started = false;  // the FSTART's answer arrived
    int64_t next = 0;      // offset of the next block
  };
  using RunPtr = std::shared_ptr<Run>;
  using Runs = std::map<std::string, RunPtr>;  // by file GUID

  // The file's run on the connection; null when there is none.
  RunPtr find(const std::string& connectionId, const std::string& fguid);
  // Under the runs' lock taken whole: an ended run is kept so that what is
  // still under way for it is known and dropped; the oldest go when there
  // are too many.
  void trimEnded(Runs& runs);
  static std::size_t liveRuns(const Runs& runs);

  std::shared_mutex mutex_;
  std::map<std::string, Runs> connections_;
  std::atomic<Tag> lastTag_{0};
};

}  // namespace VOLoginServer
}  // namespace TorvikServer
