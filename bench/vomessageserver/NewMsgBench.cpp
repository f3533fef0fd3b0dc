// One-to-one messages stored per second: MessageDB::NewMsg (the message row
// and one receipt through the backend shell's DBManager and the tenant's
// pool) against the same two INSERTs issued directly through MariaDB
// Connector/C with one connection per thread, at 1, 8 and 32 threads, on a
// private MariaDB started for the run. Prints the ratio; the target is at
// least 0.9. WEX_BENCH_ROUNDS sets the rounds per thread count (median).
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <mysql.h>

#include "../support/BenchSupport.h"
#include "MessageDB.h"
#include "support/BackendRig.h"
#include "support/SampleMessage.h"
#include "wexutils/Utils.h"

using TorvikServer::VOMessageServer::MessageDB;
using TorvikServer::VOMessageServer::MsgDBRecord;
using TorvikServer::WexCommon::SqlQuoted;

namespace {

const int kMaxThreads = 32;
const char* const kTenant = "BenchTenant";

struct Setup {
  std::unique_ptr<backendtest::BackendRig> rig;
  std::unique_ptr<MessageDB> messages;
};
Setup* gSetup = nullptr;

// A message of a 64-byte body with an id of its own.
MsgDBRecord nextMessage() {
  static std::atomic<uint64_t> counter{0};
  MsgDBRecord r = msgtest::sampleMessage("BENCH-" + std::to_string(++counter), kTenant);
  r.content.assign(64, 'm');
  r.contentLength = "64";
  return r;
}

void BM_NewMsg(benchmark::State& state) {
  wexbench::countedLoop(state, "failures", [](uint64_t) { return gSetup->messages->NewMsg(kTenant, nextMessage()); });
}

// The two statements NewMsg issues for the same message.
void rawStatements(const MsgDBRecord& r, std::string& message, std::string& receipt) {
  message = "INSERT INTO im_msg_202402 (GID, SOURCE_ID, SUBJECT, SEND_ID, SEND_NAME, SEND_DATE, SEND_IP, SEND_MAC, "
            "MSGTYPE, ATTITUDE, ATTACHMENT_COUNT, DATA_PATH, MSGSTATUS, EXT_DATA, CONTENT_TYPE, CONTENT, "
            "CONTENT_LENGTH, IS_SAVETODB, RECEIVER, MSGFLAG) VALUES (" +
            SqlQuoted(r.msgId) + ", " + SqlQuoted(r.sourceMsgId) + ", '', " + SqlQuoted(r.senderId) + ", " +
            SqlQuoted(r.senderName) + ", " + r.sendDate + ", '', '', 1, '', 0, " + SqlQuoted(r.dataPath) +
            ", 0, '', " + SqlQuoted(r.contentType) + ", " + SqlQuoted(r.content) + ", 64, 0, " +
            SqlQuoted(r.receiverNames) + ", 4)";
  receipt = "INSERT INTO im_msg_rece_202402 (GID, MSGID, RECEIVEID, SEND_DATE) VALUES (" +
            SqlQuoted(TorvikServer::WexUtils::Utils::instance().randUuidToString()) + ", " + SqlQuoted(r.msgId) +
            ", 'U2', " + r.sendDate + ")";
}

void BM_ConnectorC(benchmark::State& state) {
  const auto& f = wextest::MariaDbFixture::instance();
  MYSQL* conn = mysql_init(nullptr);
  if (!mysql_real_connect(conn, f.host().c_str(), f.user().c_str(), f.password().c_str(),
                          gSetup->rig->tenants.front()->name().c_str(), static_cast<unsigned>(f.port()), nullptr,
                          0)) {
    state.SkipWithError("no connection");
    mysql_close(conn);
    for (auto _ : state) {
    }
    return;
  }
  mysql_set_character_set(conn, "utf8mb4");
  mysql_query(conn, "SET SESSION sql_mode=CONCAT_WS(',',NULLIF(@@SESSION.sql_mode,''),'NO_BACKSLASH_ESCAPES')");
  std::string message, receipt;
  wexbench::countedLoop(state, "failures", [&](uint64_t) {
    rawStatements(nextMessage(), message, receipt);
    return mysql_real_query(conn, message.c_str(), message.size()) == 0 &&
           mysql_real_query(conn, receipt.c_str(), receipt.size()) == 0;
  });
  mysql_close(conn);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> threads = {1, 8, 32};
  wexbench::registerPairs("BM_ConnectorC", BM_ConnectorC, "BM_NewMsg", BM_NewMsg, threads);
  benchmark::Initialize(&argc, argv);
  TorvikServer::WexUtils::Utils::instance();
  Setup setup;
  gSetup = &setup;
  setup.rig.reset(new backendtest::BackendRig(TorvikServer::WexCommon::SysDataOptions::message(), kMaxThreads));
  setup.rig->addTenant(kTenant, "bench");
  if (!setup.rig->db.InitDBManager() || setup.rig->db.reloadTenant(kTenant) != 0) {
    std::fprintf(stderr, "opening the databases failed\n");
    return 1;
  }
  setup.messages.reset(new MessageDB(setup.rig->db, setup.rig->sys));
  // The month's tables exist before the runs: the first message makes them.
  if (!setup.messages->NewMsg(kTenant, nextMessage())) {
    std::fprintf(stderr, "the first message was not stored\n");
    return 1;
  }
  wexbench::openPoolConnections(*setup.rig->db.GetSaasDBIO(kTenant), kMaxThreads);

  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  wexbench::printRatioTable(reporter, "One-to-one messages stored per second", "BM_NewMsg", "NewMsg",
                            "BM_ConnectorC", "Connector/C", threads,
                            "ratio = NewMsg / two INSERTs through Connector/C; the target is at least 0.9");
  setup.messages.reset();
  setup.rig.reset();
  benchmark::Shutdown();
  return 0;
}
