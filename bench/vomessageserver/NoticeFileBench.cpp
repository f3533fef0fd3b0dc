// Notice files per second: MessageStore::SaveNotifyMsg of a new-message
// notice (800) in the plain and the compressed form, against open, write
// and close of the very bytes that form stores (made once beforehand), into
// the same kind of folders: 100 receivers' folders, one new file per notice,
// as every message brings a new message id. Prints the ratio of each form;
// the target is at least 0.7. WEX_BENCH_ROUNDS sets the number of runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "../support/BenchSupport.h"
#include "common/MessageStore.h"
#include "common/StorePaths.h"
#include "core/TempDir.h"
#include "wexutils/Utils.h"

using TorvikServer::WexCommon::MessageStore;
using TorvikServer::WexCommon::NoticeFolder;
using TorvikServer::WexCommon::StoreForm;
using TorvikServer::WexNetIO::ResponseBuffer;

namespace {

const int kReceivers = 100;

struct Setup {
  std::unique_ptr<wextest::TempDir> dir;
  std::string plainBytes, zippedBytes;
  // Per form (compressed or not), each run's rates: store, write.
  std::mutex mutex;
  std::map<bool, std::vector<std::pair<double, double>>> results;
};
Setup* gSetup = nullptr;

// A new-message notice as the one-to-one fan-out builds it.
ResponseBuffer notice(const std::string& msgId) {
  ResponseBuffer f;
  f.command_ = 800;
  f.params_ = {msgId, "U1", "T1", "Alice Sender", "1706745600000000"};
  f.headers_ = {{"subject", "Quarterly figures"},   {"msgflag", "0"},
                {"msgtype", "1"},                    {"sourcemsgid", "{00000000-0000-0000-0000-000000000000}"},
                {"msgexttype", "0"},                 {"foldername", ""},
                {"datapath", "T1/message/20240201"}, {"ack", msgId},
                {"ackparam", "U1"},                  {"datemilli", "1706745600000000"},
                {"content-type", "text/plain"},      {"content-length", "64"},
                {"_ssid_", "T1"},                    {"_userid_", "U2"},
                {"_resource_type_", "3"}};
  f.content_ = std::string(64, 'x');
  return f;
}

// A new id for every notice of the whole run, so every write makes a file.
std::string nextMsgId() {
  static std::atomic<uint64_t> counter{0};
  return "M" + std::to_string(++counter);
}

std::string receiverOf(uint64_t i) { return "U" + std::to_string(i % kReceivers); }

std::string root(const char* kind) { return gSetup->dir->file(kind); }

using Clock = std::chrono::steady_clock;

// One notice through the store and one write of the same bytes in turn,
// each timed on its own: the machine is shared with other work, whose load
// swings more between two runs than the difference measured here, so the
// two are compared within the same moments.
void pairedLoop(benchmark::State& state, bool compressed) {
  const std::string storeRoot = root(compressed ? "zipped" : "plain");
  const std::string rawRoot = root(compressed ? "rawzipped" : "rawplain");
  const std::string& bytes = compressed ? gSetup->zippedBytes : gSetup->plainBytes;
  const MessageStore store(storeRoot, StoreForm{compressed});
  Clock::duration inStore{}, inRaw{};
  int64_t failures = 0;
  uint64_t i = 0;
  // The two halves of one notice, each timed into its own sum.
  auto rawHalf = [&](const std::string& receiver) {
    const auto t0 = Clock::now();
    const std::string id = nextMsgId();
    ResponseBuffer raw = notice(id);
    benchmark::DoNotOptimize(raw);
    const std::string path = NoticeFolder(rawRoot, "T1", receiver, "pc") + "/" + id + ".nte";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd < 0 || ::close(fd) != 0 || !written) ++failures;
    inRaw += Clock::now() - t0;
  };
  auto storeHalf = [&](const std::string& receiver) {
    const auto t0 = Clock::now();
    const std::string id = nextMsgId();
    ResponseBuffer f = notice(id);
    if (!store.SaveNotifyMsg(800, "T1", "U1", receiver, "pc", id, f)) ++failures;
    inStore += Clock::now() - t0;
  };
  for (auto _ : state) {
    // The first file of a pair pays more than the second, so the order
    // changes from one notice to the next.
    const std::string receiver = receiverOf(i);
    if (i++ % 2) {
      rawHalf(receiver);
      storeHalf(receiver);
    } else {
      storeHalf(receiver);
      rawHalf(receiver);
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double storeRate = n / std::chrono::duration<double>(inStore).count();
  const double rawRate = n / std::chrono::duration<double>(inRaw).count();
  state.counters["store_per_s"] = storeRate;
  state.counters["write_per_s"] = rawRate;
  state.counters["ratio"] = storeRate / rawRate;
  state.counters["failures"] = static_cast<double>(failures);
  std::lock_guard<std::mutex> lock(gSetup->mutex);
  gSetup->results[compressed].push_back({storeRate, rawRate});
}

void BM_SaveNotifyMsgPlain(benchmark::State& s) { pairedLoop(s, false); }
void BM_SaveNotifyMsgCompressed(benchmark::State& s) { pairedLoop(s, true); }

void registerAll() {
  for (int r = 0; r < wexbench::rounds(); ++r) {
    benchmark::RegisterBenchmark("BM_SaveNotifyMsgPlain", BM_SaveNotifyMsgPlain);
    benchmark::RegisterBenchmark("BM_SaveNotifyMsgCompressed", BM_SaveNotifyMsgCompressed);
  }
}

// The bytes a form stores for one notice, as the store wrote them.
std::string storedBytes(bool compressed) {
  const std::string folder = root(compressed ? "sample-zipped" : "sample-plain");
  const MessageStore store(folder, StoreForm{compressed});
  ResponseBuffer f = notice("M0");
  store.SaveNotifyMsg(800, "T1", "U1", "U0", "pc", "M0", f);
  return wextest::readFile(NoticeFolder(folder, "T1", "U0", "pc") + "/M0.nte");
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  TorvikServer::WexUtils::Utils& utils = TorvikServer::WexUtils::Utils::instance();
  Setup setup;
  gSetup = &setup;
  setup.dir.reset(new wextest::TempDir("notice-bench"));
  for (const char* kind : {"plain", "rawplain", "zipped", "rawzipped"})
    for (int r = 0; r < kReceivers; ++r) utils.createPathDirs(NoticeFolder(root(kind), "T1", receiverOf(r), "pc"));
  setup.plainBytes = storedBytes(false);
  setup.zippedBytes = storedBytes(true);
  std::printf("notice bytes: plain %zu, compressed %zu\n", setup.plainBytes.size(), setup.zippedBytes.size());

  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nNotice files per second, each run pairing the two in turn; median of %d runs\n", wexbench::rounds());
  std::printf("%12s %14s %14s %8s\n", "form", "SaveNotifyMsg", "open/write", "ratio");
  for (bool compressed : {false, true}) {
    std::vector<double> store, raw, ratio;
    for (const auto& r : setup.results[compressed]) {
      store.push_back(r.first);
      raw.push_back(r.second);
      ratio.push_back(r.first / r.second);
    }
    std::printf("%12s %14.0f %14.0f %8.3f\n", compressed ? "compressed" : "plain", wexbench::median(store),
                wexbench::median(raw), wexbench::median(ratio));
  }
  std::printf("ratio = SaveNotifyMsg / open-write-close of the same bytes; the target is at least 0.7\n");
  setup.dir.reset();
  benchmark::Shutdown();
  return 0;
}
