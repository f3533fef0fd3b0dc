// The HTTP API service on a generated tenant: 50,000 users placed in 2,000
// departments of three levels (10 at the top, 100 below them, 1,890 below
// those), in the tests' private MariaDB; the service runs as a process from
// a runtime tree, with the log level run.sh writes (3).
//
//   - /imapp/depts with gzip served from the cache, requests per second from
//     32 keep-alive clients (libcurl), against a minimal cpp-httplib handler
//     in this process returning the same bytes and headers the same way, on
//     the same number of server threads: target at least 0.5.
//   - A cache miss (the change-record id moved on) built from one department
//     query and one placement query: its time, target under 1 s; 32
//     concurrent misses of one key build the tree once (the service logs
//     each build).
//   - Memory per cached tree: the plain and the gzip body and the entry's
//     bookkeeping.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "BenchSupport.h"
#include "RowInserter.h"
#include "WexBizRig.h"

namespace {

using e2e::biz::WexBizRig;

const int kTop = 10, kMiddle = 100, kLeaves = 1890, kUsers = 50000;
const int kClients = 32;
const int kServerThreads = 64;
const char* const kTarget = "/imapp/depts?uid=U00001";

struct Setup {
  std::unique_ptr<WexBizRig> rig;
  std::string gzipBody, plainBody;
  std::unique_ptr<httplib::Server> baseline;
  std::thread baselineThread;
  int baselinePort = 0;
  int syncId = 100;
};
Setup* gSetup = nullptr;

void generate(const wextest::TestDatabase& t) {
  std::vector<std::string> leaves;
  {
    wexbench::RowInserter depts(t, "INSERT INTO hs_dept (DEPT_ID, DEPT_PARENT_ID, DEPT_NAME, DEPT_ORDER_ID, DEPT_ROOT_ID)");
    int n = 0;
    for (int a = 0; a < kTop; ++a) {
      const std::string top = "D" + wexbench::pad(n++, 4);
      depts.add("'" + top + "', '', '部门 " + top + "', " + std::to_string(a) + ", '" + top + "'");
      for (int b = 0; b < kMiddle / kTop; ++b) {
        const std::string mid = "D" + wexbench::pad(n++, 4);
        depts.add("'" + mid + "', '" + top + "', '部门 " + mid + "', " + std::to_string(b) + ", '" + top + "'");
        for (int c = 0; c < kLeaves / kMiddle + (b < kLeaves % kMiddle / kTop ? 1 : 0); ++c) {
          const std::string leaf = "D" + wexbench::pad(n++, 4);
          depts.add("'" + leaf + "', '" + mid + "', '部门 " + leaf + "', " + std::to_string(c) + ", '" + top + "'");
          leaves.push_back(leaf);
        }
      }
    }
  }
  wexbench::RowInserter users(t, "INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS)");
  wexbench::RowInserter placed(t, "INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME, USER_ORDER_ID)");
  for (int i = 0; i < kUsers; ++i) {
    const std::string id = "U" + wexbench::pad(i, 5);
    users.add("'" + id + "', '" + id + "', '用户" + id + "', 1");
    placed.add("'" + leaves[static_cast<std::size_t>(i) % leaves.size()] + "', '" + id + "', '用户" + id + "', " +
               std::to_string(i % 100));
  }
}

int countBuilds(const std::string& log) {
  return static_cast<int>(wextest::occurrences(log, "ListController: built"));
}

// One keep-alive client per benchmark thread.
void fetchLoop(benchmark::State& state, const std::string& url) {
  wextest::CurlClient client;
  const std::size_t expected = gSetup->gzipBody.size();
  wexbench::countedLoop(state, "failures", [&](uint64_t) {
    const auto r = client.get(url, {{"Accept-Encoding", "gzip"}});
    return r.status == 200 && r.body.size() == expected;
  });
}

void BM_CachedTree(benchmark::State& state) { fetchLoop(state, gSetup->rig->url(kTarget)); }

void BM_MinimalHandler(benchmark::State& state) {
  fetchLoop(state, "http://127.0.0.1:" + std::to_string(gSetup->baselinePort) + kTarget);
}

void setUp() {
  gSetup = new Setup();
  gSetup->rig = std::make_unique<WexBizRig>();
  WexBizRig& rig = *gSetup->rig;
  std::printf("generating the tenant ...\n");
  generate(rig.tenant);
  rig.setConfig("sync_list_id", std::to_string(gSetup->syncId));
  // Role visibility off, as the tenant's flags say.
  rig.setConfig("server_config", "0");
  rig.conf["wexbiz"]["log_level"] = "3";
  rig.conf["wexbiz"]["threads"] = std::to_string(kServerThreads);
  rig.startOrThrow();

  // The first builds, timed from the client.
  auto timed = [&](const e2e::biz::Headers& h, std::string& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body = rig.get(kTarget, h).body;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  const double firstPlain = timed({}, gSetup->plainBody);
  const double firstGzip = timed({{"Accept-Encoding", "gzip"}}, gSetup->gzipBody);
  std::string again;
  const double hit = timed({{"Accept-Encoding", "gzip"}}, again);
  if (again != gSetup->gzipBody) throw std::runtime_error("the cached reply differs");

  // Misses after the change-record id moved on.
  std::vector<double> misses;
  for (int i = 0; i < 5; ++i) {
    rig.setConfig("sync_list_id", std::to_string(++gSetup->syncId));
    misses.push_back(timed({{"Accept-Encoding", "gzip"}}, again));
  }
  // Concurrent misses of one key.
  rig.setConfig("sync_list_id", std::to_string(++gSetup->syncId));
  const int before = countBuilds(rig.logText());
  {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&] {
        const auto r = wextest::curlRequest("GET", rig.url(kTarget), {{"Accept-Encoding", "gzip"}});
        if (r.status == 200 && r.body.size() == gSetup->gzipBody.size()) ++ok;
      });
    for (auto& t : threads) t.join();
    if (ok != kClients) throw std::runtime_error("a concurrent miss failed");
  }
  rig.waitLog("ListController: built", static_cast<std::size_t>(before + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int concurrentBuilds = countBuilds(rig.logText()) - before;

  const uint64_t overhead = 2 * 64 + 160;
  std::printf("\nDepartment tree of %d users in %d departments\n", kUsers, kTop + kMiddle + kLeaves);
  std::printf("  plain body %zu bytes, gzip body %zu bytes (%.1f%%)\n", gSetup->plainBody.size(),
              gSetup->gzipBody.size(), 100.0 * gSetup->gzipBody.size() / gSetup->plainBody.size());
  std::printf("  memory per cached tree: plain %zu + ~%llu bytes, gzip %zu + ~%llu bytes\n",
              gSetup->plainBody.size(), static_cast<unsigned long long>(overhead), gSetup->gzipBody.size(),
              static_cast<unsigned long long>(overhead));
  std::printf("  first build (miss) plain %.1f ms, gzip %.1f ms; a hit %.2f ms\n", firstPlain, firstGzip, hit);
  std::printf("  misses after the change-record id moved on (gzip), median of 5: %.1f ms (target < 1000 ms)\n",
              wexbench::median(misses));
  std::printf("  %d concurrent misses of one key: %d build(s) (target 1)\n\n", kClients, concurrentBuilds);
  // The measured runs hit the cache of the current id.
  rig.get(kTarget, {{"Accept-Encoding", "gzip"}});

  // The baseline: the same bytes and headers, handed to the library the
  // way the service hands them (with their length, so never compressed
  // again), on a pool of the same size with the same keep-alive limit.
  gSetup->baseline = std::make_unique<httplib::Server>();
  httplib::Server& server = *gSetup->baseline;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_keep_alive_max_count(10000);
  auto body = std::make_shared<const std::string>(gSetup->gzipBody);
  server.Get("/imapp/depts", [body](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content_provider(body->size(), "application/json",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(body->data() + offset, length);
                               return true;
                             });
  });
  gSetup->baselinePort = server.bind_to_any_port("127.0.0.1");
  gSetup->baselineThread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void tearDown() {
  gSetup->baseline->stop();
  gSetup->baselineThread.join();
  gSetup->rig->stop();
  delete gSetup;
  gSetup = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    setUp();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "set-up failed: %s\n%s\n", e.what(), gSetup && gSetup->rig ? gSetup->rig->report().c_str() : "");
    return 1;
  }
  wexbench::registerPairs("MinimalHandler", BM_MinimalHandler, "CachedTree", BM_CachedTree, {kClients});
  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  wexbench::printRatioTable(reporter, "/imapp/depts with gzip from the cache, requests per second", "CachedTree",
                            "wexbiz", "MinimalHandler", "minimal", {kClients},
                            "target: ratio at least 0.5");
  tearDown();
  return 0;
}
