// The message data cache: heap bytes per cached message with 100,000
// messages of a 64-byte body held (the target is at most 1 KiB), and stores
// and lookups per second at 1, 8 and 32 threads against std::map insert and
// find under a mutex of the same records, for reference.
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "../support/BenchSupport.h"
#include "DataCacheManager.h"
#include "wexutils/Utils.h"

using TorvikServer::VOMessageServer::DataCacheManager;
using TorvikServer::VOMessageServer::MsgDataCache;
using TorvikServer::VOMessageServer::MsgDataCachePtr;

namespace {

const std::size_t kHeld = 100000;

// A one-to-one message as the send handler caches it.
MsgDataCachePtr message(uint64_t n) {
  auto m = std::make_shared<MsgDataCache>();
  m->senderTenantUpper = "T1";
  m->receivers = "U" + std::to_string(n % 5000) + ";Receiver Name";
  m->senderId = "U" + std::to_string(n % 7000);
  m->tenantId = "T1";
  m->senderName = "Sender Name";
  m->subject = "Subject";
  m->msgType = "1";
  m->msgFlag = 0;
  m->sendDate = std::to_string(1706745600000000ULL + n);
  m->content = std::string(64, 'b');
  m->contentType = "text/plain";
  return m;
}

DataCacheManager* gCache = nullptr;
std::mutex gMapMutex;
std::map<std::string, MsgDataCache>* gMap = nullptr;

void BM_CacheStoreAndGet(benchmark::State& state) {
  wexbench::cacheStoreAndGet(state, *gCache, message(1), kHeld);
}

void BM_MapUnderMutex(benchmark::State& state) {
  wexbench::mapStoreAndGet(state, *gMap, gMapMutex, message(1), kHeld);
}

}  // namespace

int main(int argc, char** argv) {
  for (int threads : {1, 8, 32}) {
    benchmark::RegisterBenchmark("BM_MapUnderMutex", BM_MapUnderMutex)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("BM_CacheStoreAndGet", BM_CacheStoreAndGet)->Threads(threads)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  TorvikServer::WexUtils::Utils::instance();

  std::size_t perMessage = 0;
  {
    // Ids made first, so only what the cache holds is counted.
    std::vector<std::string> ids;
    ids.reserve(kHeld);
    for (uint64_t n = 0; n < kHeld; ++n) ids.push_back(wexbench::messageIdOf(n));
    const MsgDataCachePtr m = message(7);
    const std::size_t before = wexbench::heapInUse();
    auto cache = std::make_unique<DataCacheManager>(kHeld);
    for (uint64_t n = 0; n < kHeld; ++n) cache->SetMsgDataCache(ids[n], message(n));
    const std::size_t after = wexbench::heapInUse();
    perMessage = (after - before) / kHeld;
    std::printf("%zu messages cached (64-byte bodies): %zu bytes of heap each\n", cache->size(), perMessage);
  }

  DataCacheManager cache(kHeld);
  std::map<std::string, MsgDataCache> map;
  gCache = &cache;
  gMap = &map;
  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nCache stores and lookups per second (one of each per item)\n");
  std::printf("%8s %14s %14s %8s\n", "threads", "cache", "map+mutex", "ratio");
  for (int threads : {1, 8, 32}) {
    const double c = reporter.rate("BM_CacheStoreAndGet", threads);
    const double m = reporter.rate("BM_MapUnderMutex", threads);
    std::printf("%8d %14.0f %14.0f %8.3f\n", threads, c, m, m > 0 ? c / m : 0.0);
  }
  std::printf("memory per cached message: %zu bytes; the target is at most 1024\n", perMessage);
  benchmark::Shutdown();
  return 0;
}
