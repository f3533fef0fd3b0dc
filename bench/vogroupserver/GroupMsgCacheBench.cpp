// The group message data cache: the heap it takes per cached message beyond
// the message's texts, with 100,000 messages of a 1 KiB body held (the
// target is at most 256 bytes), and stores and lookups per second at 1, 8
// and 32 threads against std::map insert and find under a mutex of the same
// records, for reference.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/BenchSupport.h"
#include "DataCacheManager.h"
#include "wexutils/Utils.h"

using TorvikServer::VOGroupServer::DataCacheManager;
using TorvikServer::VOGroupServer::MsgDataCache;
using TorvikServer::VOGroupServer::MsgDataCachePtr;

namespace {

const std::size_t kHeld = 100000;
const std::vector<int> kThreads = {1, 8, 32};

// A group message as the send handler caches it.
MsgDataCachePtr message(uint64_t n) {
  auto m = std::make_shared<MsgDataCache>();
  m->groupId = "5D1C2A3B-0000-4000-8000-" + std::to_string(100000000000 + n % 300);
  m->senderId = "U" + std::to_string(n % 7000);
  m->tenantId = "T1";
  m->senderName = "Sender Name";
  m->extData = "";
  m->sendDate = std::to_string(1706745600000000ULL + n);
  m->content = std::string(1024, 'b');
  m->contentType = "text/plain";
  m->contentLength = "1024";
  m->msgFlag = "0";
  m->msgType = "1";
  m->subject = "Subject";
  return m;
}

std::size_t textBytes(const MsgDataCache& m, const std::string& id) {
  return m.groupId.size() + m.senderId.size() + m.tenantId.size() + m.senderName.size() + id.size() +
         m.extData.size() + m.sendDate.size() + m.content.size() + m.contentType.size() +
         m.contentLength.size() + m.msgFlag.size() + m.msgType.size() + m.subject.size();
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
  wexbench::registerPairs("BM_MapUnderMutex", BM_MapUnderMutex, "BM_CacheStoreAndGet", BM_CacheStoreAndGet, kThreads);
  benchmark::Initialize(&argc, argv);
  TorvikServer::WexUtils::Utils::instance();

  double beyondTexts = 0;
  std::size_t perMessage = 0;
  {
    // Ids and records made first, so only what the cache holds is counted.
    std::vector<std::string> ids;
    std::vector<MsgDataCachePtr> records;
    ids.reserve(kHeld);
    records.reserve(kHeld);
    std::size_t texts = 0;
    for (uint64_t n = 0; n < kHeld; ++n) {
      ids.push_back(wexbench::messageIdOf(n));
      records.push_back(message(n));
      texts += textBytes(*records.back(), ids.back());
    }
    const std::size_t before = wexbench::heapInUse();
    auto cache = std::make_unique<DataCacheManager>(kHeld);
    for (uint64_t n = 0; n < kHeld; ++n) cache->SetMsgDataCache(ids[n], records[n]);
    const std::size_t after = wexbench::heapInUse();
    perMessage = (after - before) / kHeld;
    beyondTexts = (static_cast<double>(after - before) - static_cast<double>(texts)) / kHeld;
    std::printf("%zu group messages cached (1 KiB bodies): %zu bytes of heap each, %.1f beyond their texts\n",
                cache->size(), perMessage, beyondTexts);
  }

  DataCacheManager cache(kHeld);
  std::map<std::string, MsgDataCache> map;
  gCache = &cache;
  gMap = &map;
  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  wexbench::printRatioTable(reporter, "Group cache stores and lookups per second (one of each per item)",
                            "BM_CacheStoreAndGet", "cache", "BM_MapUnderMutex", "map+mutex", kThreads,
                            "");
  std::printf("memory per cached message beyond its texts: %.1f bytes; the target is at most 256\n", beyondTexts);
  benchmark::Shutdown();
  return 0;
}
