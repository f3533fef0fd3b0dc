/*
 * Keeps a two-level map, connection then file, of download runs and decides which frames belong to
 * the live one. Locks are taken in one order: the map's lock, then the run's. Opening, ending and
 * cancelling hold both, while a block holds the map's lock only to find its run. The callbacks run
 * with the run's lock held, so they must not call back into this class for the same run.
 */
#include "DownloadRuns.h"

namespace TorvikServer {
namespace VOLoginServer {

DownloadRuns& DownloadRuns::instance() {
  static DownloadRuns runs;
  return runs;
}

// Returns a shared pointer, so the run stays valid for the caller even if it is erased once the
// lock is released.
DownloadRuns::RunPtr DownloadRuns::find(const std::string& connectionId, const std::string& fguid) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return nullptr;
  const auto found = connection->second.find(fguid);
  return found == connection->second.end() ? nullptr : found->second;
}

bool DownloadRuns::open(const std::string& connectionId, const std::string& fguid,
                        uint32_t startSequence, const Step& endOld) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  Runs& runs = connections_[connectionId];
  auto found = runs.find(fguid);
  if (found == runs.end()) {
    if (liveRuns(runs) >= kMaxRunsPerConnection) return false;
    found = runs.emplace(fguid, std::make_shared<Run>()).first;
  }
  const RunPtr& run = found->second;
  std::lock_guard<std::mutex> runLock(run->mutex);
  // A run just created has tag 0 and nothing to end; only a live run that was opened before
  // reaches endOld.
  if (!run->ended && run->tag != 0 && endOld) endOld(run->tag);
  // Counting starts at 1, so 0 keeps meaning "never opened". The counter serves all connections,
  // so no two runs share a tag.
  run->tag = ++lastTag_;
  run->startSequence = startSequence;
  run->started = false;
  run->ended = false;
  run->next = 0;
  return true;
}

bool DownloadRuns::end(const std::string& connectionId, const std::string& fguid, const Step& ended) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return false;
  const auto found = connection->second.find(fguid);
  if (found == connection->second.end()) return false;
  {
    // The inner scope releases the run's lock before trimming, which may erase this very run
    // together with its mutex.
    Run& run = *found->second;
    std::lock_guard<std::mutex> runLock(run.mutex);
    // A second end of the same run returns false, so the callback runs once per run.
    if (run.ended) return false;
    if (ended) ended(run.tag);
    run.ended = true;
  }
  trimEnded(connection->second);
  return true;
}

bool DownloadRuns::block(const std::string& connectionId, const std::string& fguid,
                         uint32_t sequence, int64_t offset, std::size_t length,
                         const Step& deliver) {
  const RunPtr run = find(connectionId, fguid);
  if (!run) return false;
  // The run may have ended or been reopened since it was found, so its state is judged only from
  // here on.
  std::lock_guard<std::mutex> lock(run->mutex);
  if (run->ended) return false;
  // The first block answers the FSTART (from where the file server starts);
  // the rest follow it, each where the one before ended. Anything else was
  // under way for an earlier run.
  const bool first = !run->started && sequence == run->startSequence;
  // Example: a run started under sequence 12 gets its first block at offset 1000 with 16384 bytes;
  // the next must come under sequence 0 at offset 17384.
  const bool following = run->started && sequence == 0 && offset == run->next;
  if (!first && !following) return false;
  run->started = true;
  // Moves on whether or not deliver really sends the block, and the result is true either way.
  run->next = offset + static_cast<int64_t>(length);
  if (deliver) deliver(run->tag);
  return true;
}

bool DownloadRuns::cancelled(const std::string& connectionId, const std::string& fguid,
                             uint32_t sequence, const Step& relay, bool& known) {
  known = false;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return false;
  const auto found = connection->second.find(fguid);
  if (found == connection->second.end()) return false;
  // Set before the state is checked, so a cancel for an ended run returns false but is still
  // recognised as a download's.
  known = true;
  {
    Run& run = *found->second;
    std::lock_guard<std::mutex> runLock(run.mutex);
    if (run.ended) return false;
    const bool refused = !run.started && sequence == run.startSequence;
    const bool stopped = run.started && sequence == 0;
    if (!refused && !stopped) return false;
    if (relay) relay(run.tag);
    run.ended = true;
  }
  trimEnded(connection->second);
  return true;
}

// Removes at most one run per call, which is enough because it is called after each single end:
// the 65th ended run pushes one out.
void DownloadRuns::trimEnded(Runs& runs) {
  std::size_t ended = 0;
  auto oldest = runs.end();
  Tag oldestTag = 0;
  for (auto it = runs.begin(); it != runs.end(); ++it) {
    if (!it->second->ended) continue;
    ++ended;
    // Tags change only when a run opens, under the runs' lock held whole.
    const Tag tag = it->second->tag;
    // The lowest tag is the run opened longest ago, not the one that ended first.
    if (oldest == runs.end() || tag < oldestTag) {
      oldest = it;
      oldestTag = tag;
    }
  }
  if (ended > kMaxRunsPerConnection) runs.erase(oldest);
}

std::size_t DownloadRuns::liveRuns(const Runs& runs) {
  std::size_t live = 0;
  for (const auto& r : runs)
    if (!r.second->ended) ++live;
  return live;
}

void DownloadRuns::forget(const std::string& connectionId) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // Drops the runs without calling back. A block that has already found its run can still finish
  // with it.
  connections_.erase(connectionId);
}

std::size_t DownloadRuns::runs(const std::string& connectionId) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto connection = connections_.find(connectionId);
  return connection == connections_.end() ? 0 : liveRuns(connection->second);
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
