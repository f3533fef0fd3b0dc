// What a month's tables cost once they outgrow the database's buffer pool:
// one-to-one messages stored per second by MessageDB::NewMsg (the message
// row and one receipt, ids random GUIDs as clients make them, 64-byte
// bodies) into a tenant whose month already holds WEX_BENCH_GROWN_ROWS
// (2,000,000) messages and their receipts, against the same into a tenant
// whose month is fresh (the baseline, same run), at 8 and 32 threads, on a
// MariaDB of the bench's own with MariaDB's default 128 MiB buffer pool.
// The rows already there are written by the server from a sequence, in the
// tables' own layout (the tables made by the message server's statements).
// WEX_BENCH_ROUNDS sets the rounds per thread count (median).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "../support/BenchSupport.h"
#include "MessageDB.h"
#include "support/BackendRig.h"
#include "support/SampleMessage.h"
#include "wexutils/Utils.h"

using TorvikServer::VOMessageServer::MessageDB;
using TorvikServer::VOMessageServer::MsgDBRecord;

namespace {

const int kMaxThreads = 32;
const char* const kFresh = "FreshTenant";
const char* const kGrown = "GrownTenant";

long grownRows() {
  const char* v = std::getenv("WEX_BENCH_GROWN_ROWS");
  const long n = v ? std::atol(v) : 0;
  return n > 0 ? n : 2000000;
}

struct Setup {
  std::unique_ptr<backendtest::BackendRig> rig;
  std::unique_ptr<MessageDB> messages;
};
Setup* gSetup = nullptr;

MsgDBRecord nextMessage(const char* tenant) {
  MsgDBRecord r = msgtest::sampleMessage(TorvikServer::WexUtils::Utils::instance().randUuidToString(), tenant);
  r.content.assign(64, 'm');
  r.contentLength = "64";
  return r;
}

void BM_FreshMonth(benchmark::State& state) {
  wexbench::countedLoop(state, "failures", [](uint64_t) { return gSetup->messages->NewMsg(kFresh, nextMessage(kFresh)); });
}

void BM_GrownMonth(benchmark::State& state) {
  wexbench::countedLoop(state, "failures", [](uint64_t) { return gSetup->messages->NewMsg(kGrown, nextMessage(kGrown)); });
}

// The grown tenant's month: rows as NewMsg writes them, ids random, in
// batches the server makes itself.
void grow(const wextest::TestDatabase& db, long rows) {
  const std::string body(64, 'm');
  constexpr long kBatch = 100000;
  for (long from = 1; from <= rows; from += kBatch) {
    const std::string range = "seq_" + std::to_string(from) + "_to_" + std::to_string(std::min(rows, from + kBatch - 1));
    db.exec("INSERT INTO im_msg_202402 (GID, SOURCE_ID, SEND_ID, SEND_NAME, SEND_DATE, MSGTYPE, DATA_PATH, "
            "CONTENT_TYPE, CONTENT, CONTENT_LENGTH, RECEIVER, MSGFLAG) SELECT UPPER(MD5(seq)), "
            "'{00000000-0000-0000-0000-000000000000}', 'U1', 'Alice', 1706745600000000 + seq, 1, "
            "'GrownTenant/message/20240201', 'text/plain', '" + body + "', 64, 'Bob', 4 FROM " + range);
    db.exec("INSERT INTO im_msg_rece_202402 (GID, MSGID, RECEIVEID, SEND_DATE) SELECT UPPER(MD5(CONCAT('r', seq))), "
            "UPPER(MD5(seq)), 'U2', 1706745600000000 + seq FROM " + range);
  }
}

}  // namespace

int main(int argc, char** argv) {
  wextest::MariaDbFixture::preferOwnServer(false);
  const std::vector<int> threads = {8, 32};
  wexbench::registerPairs("BM_FreshMonth", BM_FreshMonth, "BM_GrownMonth", BM_GrownMonth, threads);
  benchmark::Initialize(&argc, argv);
  TorvikServer::WexUtils::Utils::instance();
  Setup setup;
  gSetup = &setup;
  setup.rig.reset(new backendtest::BackendRig(TorvikServer::WexCommon::SysDataOptions::message(), kMaxThreads));
  setup.rig->addTenant(kFresh, "fresh");
  const wextest::TestDatabase& grown = setup.rig->addTenant(kGrown, "grown");
  if (!setup.rig->db.InitDBManager() || setup.rig->db.reloadTenant(kFresh) != 0 ||
      setup.rig->db.reloadTenant(kGrown) != 0) {
    std::fprintf(stderr, "opening the databases failed\n");
    return 1;
  }
  setup.messages.reset(new MessageDB(setup.rig->db, setup.rig->sys));
  // The first message of each makes the month's tables.
  if (!setup.messages->NewMsg(kFresh, nextMessage(kFresh)) || !setup.messages->NewMsg(kGrown, nextMessage(kGrown))) {
    std::fprintf(stderr, "the first message was not stored\n");
    return 1;
  }
  std::fprintf(stderr, "writing %ld messages into the grown month\n", grownRows());
  grow(grown, grownRows());
  for (const char* t : {kFresh, kGrown}) wexbench::openPoolConnections(*setup.rig->db.GetSaasDBIO(t), kMaxThreads);

  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  wexbench::printRatioTable(reporter, "One-to-one messages stored per second, a grown month against a fresh one",
                            "BM_GrownMonth", "grown month", "BM_FreshMonth", "fresh month", threads,
                            "ratio = grown / fresh; 1 means the tables' growth costs nothing");
  setup.messages.reset();
  setup.rig.reset();
  benchmark::Shutdown();
  return 0;
}
