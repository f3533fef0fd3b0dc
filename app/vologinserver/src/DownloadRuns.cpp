#include "DownloadRuns.h"

namespace TorvikServer {
namespace VOLoginServer {

DownloadRuns& DownloadRuns::instance() {
  static DownloadRuns runs;
  return runs;
}

bool DownloadRuns::open(const std::string& connectionId, const std::string& fguid,
                        uint32_t startSequence, const Step& endOld) {
  std::lock_guard<std::mutex> lock(mutex_);
  Runs& runs = connections_[connectionId];
  auto found = runs.find(fguid);
  if (found == runs.end()) {
    if (liveRuns(runs) >= kMaxRunsPerConnection) return false;
    found = runs.emplace(fguid, Run()).first;
  } else if (!found->second.ended && endOld) {
    endOld(found->second.tag);
  }
  Run& run = found->second;
  run.tag = ++lastTag_;
  run.startSequence = startSequence;
  run.started = false;
  run.ended = false;
  run.next = 0;
  return true;
}

bool DownloadRuns::end(const std::string& connectionId, const std::string& fguid,
                       const Step& ended) {
  std::lock_guard<std::mutex> lock(mutex_);
  Run* run = liveRun(connectionId, fguid);
  if (!run) return false;
  if (ended) ended(run->tag);
  endLocked(connections_[connectionId], *run);
  return true;
}

bool DownloadRuns::block(const std::string& connectionId, const std::string& fguid,
                         uint32_t sequence, int64_t offset, std::size_t length,
                         const Step& deliver) {
  std::lock_guard<std::mutex> lock(mutex_);
  Run* run = liveRun(connectionId, fguid);
  if (!run) return false;
  // The first block answers the FSTART (from where the file server starts);
  // the rest follow it, each where the one before ended. Anything else was
  // under way for an earlier run.
  const bool first = !run->started && sequence == run->startSequence;
  const bool following = run->started && sequence == 0 && offset == run->next;
  if (!first && !following) return false;
  run->started = true;
  run->next = offset + static_cast<int64_t>(length);
  if (deliver) deliver(run->tag);
  return true;
}

bool DownloadRuns::cancelled(const std::string& connectionId, const std::string& fguid,
                             uint32_t sequence, const Step& relay, bool& known) {
  std::lock_guard<std::mutex> lock(mutex_);
  known = false;
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return false;
  const auto found = connection->second.find(fguid);
  if (found == connection->second.end()) return false;
  known = true;
  Run& run = found->second;
  if (run.ended) return false;
  const bool refused = !run.started && sequence == run.startSequence;
  const bool stopped = run.started && sequence == 0;
  if (!refused && !stopped) return false;
  if (relay) relay(run.tag);
  endLocked(connection->second, run);
  return true;
}

DownloadRuns::Run* DownloadRuns::liveRun(const std::string& connectionId, const std::string& fguid) {
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return nullptr;
  const auto found = connection->second.find(fguid);
  if (found == connection->second.end() || found->second.ended) return nullptr;
  return &found->second;
}

void DownloadRuns::endLocked(Runs& runs, Run& run) {
  run.ended = true;
  // An ended run is kept so that what is still under way for it is known
  // and dropped; the oldest ones go when there are too many.
  std::size_t ended = 0;
  auto oldest = runs.end();
  for (auto it = runs.begin(); it != runs.end(); ++it) {
    if (!it->second.ended) continue;
    ++ended;
    if (oldest == runs.end() || it->second.tag < oldest->second.tag) oldest = it;
  }
  if (ended > kMaxRunsPerConnection) runs.erase(oldest);
}

std::size_t DownloadRuns::liveRuns(const Runs& runs) {
  std::size_t live = 0;
  for (const auto& r : runs)
    if (!r.second.ended) ++live;
  return live;
}

void DownloadRuns::forget(const std::string& connectionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(connectionId);
}

std::size_t DownloadRuns::runs(const std::string& connectionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto connection = connections_.find(connectionId);
  return connection == connections_.end() ? 0 : liveRuns(connection->second);
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
