// What making a batch of stored messages durable costs, three ways, each a
// ratio against writing the same files with no flush in the same run. A
// batch is shaped as the storing stage's: per message one .msg file in the
// day's message folder and one notice file of a notice's size in each
// receiver's notice folder (the folders there already, as for users who
// received before), batches of 1, 64 and 512 messages to 1 and 50
// receivers each, spread over 2,000 users.
//
// - syncfs: the whole file system written back after each batch (what the
//   stage did first).
// - per file: fdatasync of each file and fsync of each folder that got a
//   new name, issued side by side on the stage's own flush pool (64
//   threads), what the stage does now.
// - journal: each batch's files written as they are, and their paths and
//   contents appended to the stage's own journal (StoreJournal), flushed
//   with one fdatasync per batch; its checkpoints (the files flushed, the
//   segment cut) run behind, every 2 s as the stage's default, and the
//   last one at the case's end is not counted. Two rounds of it: on new
//   segments that grow with each append (no spares, as the journal first
//   was), and on reused ones (spares, the default): before the clock a
//   segment as large as the case's records is cut, so the spares are made
//   at the size the case needs and the lane writes into one.
//
// Besides the rates, each way's flush time a batch (from its last file
// written to its flush done) is given: on a shared disk the files'
// creation swings most, and the flush's own time still compares the ways;
// for the journal, the rounds' fdatasync p50 / p99 / max as well.
//
// The files go to WEX_BENCH_DATA_DIR (default: a folder under /tmp, the
// tests' data folders' file system); each case's files are removed after
// it. A case writes at most 200 batches and some 20,000 files. The ways
// of a shape alternate over WEX_BENCH_ROUNDS rounds (3), and the table
// gives the medians: a shared disk swings more between cases than many of
// the differences.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "FlushPool.h"
#include "StoreJournal.h"

namespace {

namespace fs = boost::filesystem;
using TorvikServer::WexCommon::FlushPool;
using TorvikServer::WexCommon::StoreJournal;
using TorvikServer::WexCommon::StoreWrite;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUsers = 2000;
constexpr std::size_t kNoticeBytes = 420;
constexpr std::size_t kMessageBytes = 640;
constexpr std::size_t kFilesPerCase = 20000;
constexpr std::size_t kBatchesPerCase = 200;
// The stage's flush threads (StoreFlushThreads).
constexpr std::size_t kFlushThreads = 64;

enum class Way { None, Syncfs, PerFile, Journal, Reused };
const char* nameOf(Way w) {
  switch (w) {
    case Way::None: return "no flush";
    case Way::Syncfs: return "syncfs";
    case Way::PerFile: return "per file";
    case Way::Journal: return "journal, new segments";
    case Way::Reused: return "journal, reused segments";
  }
  return "?";
}
constexpr Way kWays[] = {Way::Syncfs, Way::PerFile, Way::Journal, Way::Reused};

std::string dataRoot() {
  const char* v = std::getenv("WEX_BENCH_DATA_DIR");
  return (v && *v ? std::string(v) : fs::temp_directory_path().string()) + "/storeflush-" +
         std::to_string(::getpid());
}

// The data folder of one case: the day's message folder and each user's
// notice folder, made (and flushed) before the clock runs.
struct Store {
  std::string root, messages;
  std::vector<std::string> users;
  explicit Store(const std::string& at) : root(at), messages(at + "/T1/message/20261228") {
    fs::create_directories(messages);
    for (std::size_t u = 0; u < kUsers; ++u) {
      users.push_back(at + "/T1/notice/USER" + std::to_string(100000 + u));
      fs::create_directories(users.back());
    }
    ::sync();
  }
  ~Store() {
    boost::system::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

bool writeFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && whole;
}

struct Result {
  std::vector<double> rates;  // messages a second, one per round
  std::vector<double> flushMs;  // the flush's milliseconds a batch, one per round
  std::vector<uint32_t> syncs;  // the journal's fdatasync microseconds, every round's
  long failures = 0;
};
std::map<std::string, Result> gResults;  // by shape, then way

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int rounds() {
  const char* v = std::getenv("WEX_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 3;
}

std::string shapeOf(std::size_t batch, std::size_t receivers) {
  return std::to_string(batch) + " x " + std::to_string(receivers);
}

void flushCase(benchmark::State& state, Way way, std::size_t batch, std::size_t receivers) {
  Store store(dataRoot() + "-" + std::to_string(static_cast<int>(way)) + "-" + std::to_string(batch) + "x" +
              std::to_string(receivers));
  FlushPool pool(kFlushThreads);
  const int top = ::open(store.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<StoreJournal> journal;
  const bool journaled = way == Way::Journal || way == Way::Reused;
  if (journaled) {
    StoreJournal::Options o;
    o.dataFolder = store.root;
    o.name = "bench";
    if (way == Way::Journal) o.spareSegments = 0;
    journal = std::make_unique<StoreJournal>(o);
    if (!journal->ok()) state.SkipWithError("the journal cannot be opened");
  }
  auto appendOne = [&](const std::string& content) {
    StoreWrite w;
    w.path = store.messages + "/warm-up.msg";
    w.folder = store.messages;
    w.hasContent = true;
    w.content = content;
    std::vector<const StoreWrite*> writes{&w}, outside;
    uint64_t bytes = 0;
    return journal->append(writes, 0, outside, bytes);
  };
  if (way == Way::Reused && journal->ok()) {
    // A segment of the case's size cut: the spares are made twice as large,
    // and the next checkpoint moves the lane to one.
    const std::size_t caseBytes = static_cast<std::size_t>(state.max_iterations) * batch *
                                  (kMessageBytes + receivers * (kNoticeBytes + 64));
    const bool warm = appendOne(std::string(std::min<std::size_t>(caseBytes, std::size_t(60) << 20), 'w')) &&
                      journal->checkpoint() && appendOne("w") && journal->checkpoint();
    if (!warm) state.SkipWithError("the journal's spares cannot be made");
    journal->takeSyncTimes();
  }
  const std::string notice(kNoticeBytes, 'n'), message(kMessageBytes, 'm');
  std::vector<FlushPool::Item> items;
  std::vector<StoreWrite> written;
  uint64_t next = 0;
  long failures = 0;
  Clock::duration flushing{};
  const auto t0 = Clock::now();
  for (auto _ : state) {
    items.clear();
    written.clear();
    std::set<std::string> folders;
    for (std::size_t m = 0; m < batch; ++m, ++next) {
      const std::string id = "MSG" + std::to_string(next);
      auto place = [&](const std::string& folder, const std::string& path, const std::string& content) {
        if (!writeFile(path, content)) ++failures;
        if (way == Way::PerFile) {
          items.push_back({path, false});
          if (folders.insert(folder).second) items.push_back({folder, true});
        } else if (journaled) {
          // As the store's writers hand them to the stage.
          StoreWrite w;
          w.path = path;
          w.folder = folder;
          w.hasContent = true;
          w.content = content;
          written.push_back(std::move(w));
        }
      };
      place(store.messages, store.messages + "/" + id + ".msg", message);
      for (std::size_t r = 0; r < receivers; ++r) {
        const std::string& folder = store.users[(next * 7 + r * 41) % kUsers];
        place(folder, folder + "/" + id + ".nte", notice);
      }
    }
    const auto flushAt = Clock::now();
    switch (way) {
      case Way::None: break;
      case Way::Syncfs: failures += ::syncfs(top) != 0; break;
      case Way::PerFile:
        for (char failed : pool.flush(items)) failures += failed;
        break;
      case Way::Journal:
      case Way::Reused: {
        std::vector<const StoreWrite*> writes, outside;
        for (const StoreWrite& w : written) writes.push_back(&w);
        uint64_t bytes = 0;
        failures += !journal->append(writes, 0, outside, bytes) || !outside.empty();
        break;
      }
    }
    flushing += Clock::now() - flushAt;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<uint32_t> syncs;
  if (journal) syncs = journal->takeSyncTimes();
  journal.reset();
  ::close(top);
  const double messages = static_cast<double>(batch) * static_cast<double>(state.iterations());
  Result& r = gResults[shapeOf(batch, receivers) + "|" + nameOf(way)];
  const double rate = seconds > 0 ? messages / seconds : 0;
  r.rates.push_back(rate);
  const double flushMs =
      std::chrono::duration<double, std::milli>(flushing).count() / static_cast<double>(state.iterations());
  r.flushMs.push_back(flushMs);
  state.counters["flush_ms_per_batch"] = flushMs;
  r.failures += failures;
  r.syncs.insert(r.syncs.end(), syncs.begin(), syncs.end());
  if (!syncs.empty()) {
    std::sort(syncs.begin(), syncs.end());
    state.counters["sync_p50_ms"] = syncs[syncs.size() / 2] / 1000.0;
    state.counters["sync_p99_ms"] = syncs[std::min(syncs.size() - 1, syncs.size() * 99 / 100)] / 1000.0;
    state.counters["sync_max_ms"] = syncs.back() / 1000.0;
  }
  state.counters["msgs_per_s"] = rate;
  state.counters["failures"] = static_cast<double>(failures);
  const Result& none = gResults[shapeOf(batch, receivers) + "|" + nameOf(Way::None)];
  if (way != Way::None && !none.rates.empty() && none.rates.back() > 0)
    state.counters["ratio_to_no_flush"] = rate / none.rates.back();
}

void registerAll() {
  for (std::size_t receivers : {std::size_t(1), std::size_t(50)})
    for (std::size_t batch : {std::size_t(1), std::size_t(64), std::size_t(512)}) {
      const std::size_t files = batch * (receivers + 1);
      const auto iterations = static_cast<benchmark::IterationCount>(std::clamp<std::size_t>(kFilesPerCase / files, 2, kBatchesPerCase));
      // The baseline first in each round: each way's ratio is to it.
      for (int round = 1; round <= rounds(); ++round)
        for (Way way : {Way::None, Way::Syncfs, Way::PerFile, Way::Journal, Way::Reused})
          benchmark::RegisterBenchmark(
            (std::string("StoreFlush/") + nameOf(way) + "/" + shapeOf(batch, receivers) + "/round" +
             std::to_string(round)).c_str(),
            [way, batch, receivers](benchmark::State& state) { flushCase(state, way, batch, receivers); })
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

void printTable() {
  std::printf("\nmessages/s by batch (messages x receivers), the median of %d rounds, each way's ratio to no flush, "
              "and its flush's time a batch (the files' creation swings with the disk's other work; the flush's own "
              "time compares the ways):\n",
              rounds());
  std::printf("%-10s %12s", "batch", "no flush");
  for (Way way : kWays) std::printf(" %30s", nameOf(way));
  std::printf("\n");
  std::set<std::string> shapes;
  for (const auto& r : gResults) shapes.insert(r.first.substr(0, r.first.find('|')));
  for (const std::string& shape : shapes) {
    const double none = median(gResults[shape + "|" + nameOf(Way::None)].rates);
    std::printf("%-10s %12.0f", shape.c_str(), none);
    for (Way way : kWays) {
      const Result& r = gResults[shape + "|" + nameOf(way)];
      const double rate = median(r.rates);
      std::printf(" %11.0f (%5.3f) %8.2f ms", rate, none > 0 ? rate / none : 0.0, median(r.flushMs));
      if (r.failures) std::printf(" %ld failed", r.failures);
    }
    std::printf("\n");
  }
  std::printf("\nthe journal's fdatasync a round, all rounds of a shape: p50 / p99 / max ms (rounds)\n");
  for (const std::string& shape : shapes) {
    std::printf("%-10s", shape.c_str());
    for (Way way : {Way::Journal, Way::Reused}) {
      std::vector<uint32_t> v = gResults[shape + "|" + nameOf(way)].syncs;
      std::sort(v.begin(), v.end());
      if (v.empty()) {
        std::printf("   %s: none", nameOf(way));
        continue;
      }
      std::printf("   %s: %.2f / %.2f / %.2f (%zu)", nameOf(way), v[v.size() / 2] / 1000.0,
                  v[std::min(v.size() - 1, v.size() * 99 / 100)] / 1000.0, v.back() / 1000.0, v.size());
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printTable();
  benchmark::Shutdown();
  return 0;
}
