// One-to-one messages stored per second: MessageDB::NewMsg (the message row
// and one receipt through the backend shell's DBManager and the tenant's
// pool) against the same two INSERTs issued directly through MariaDB
// Connector/C with one connection per thread, at 1, 8 and 32 threads, on a
// private MariaDB started for the run. Prints the ratio; the target is at
// least 0.9. WEX_BENCH_ROUNDS sets the rounds per thread count (median).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <mysql.h>

#include "../support/BenchSupport.h"
#include "MessageDB.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "db/MariaDbFixture.h"
#include "wexutils/Utils.h"

using TorvikServer::VOMessageServer::MessageDB;
using TorvikServer::VOMessageServer::MsgDBRecord;
using TorvikServer::WexCommon::DbSettings;
using TorvikServer::WexCommon::DBManager;
using TorvikServer::WexCommon::SqlQuoted;
using TorvikServer::WexCommon::SysDataMgr;

namespace {

const int kMaxThreads = 32;
const char* const kTenant = "BenchTenant";
// 2024-02-01 00:00:00 UTC: every message of the run goes to February's tables.
const char* const kSendDate = "1706745600000000";

struct Setup {
  std::unique_ptr<wextest::TestDatabase> system, tenant;
  std::unique_ptr<SysDataMgr> sys;
  std::unique_ptr<DBManager> db;
  std::unique_ptr<MessageDB> messages;
};
Setup* gSetup = nullptr;

std::string nextId() {
  static std::atomic<uint64_t> counter{0};
  return "BENCH-" + std::to_string(++counter);
}

const std::string kBody(64, 'm');

MsgDBRecord record(const std::string& id) {
  MsgDBRecord r;
  r.msgId = id;
  r.sourceMsgId = "{00000000-0000-0000-0000-000000000000}";
  r.tenantId = kTenant;
  r.senderId = "U1";
  r.senderName = "Alice Sender";
  r.sendDate = kSendDate;
  r.senderPlatform = "1";
  r.msgType = "1";
  r.msgFlag = "0";
  r.attachmentCount = "0";
  r.dataPath = "BENCHTENANT/message/20240201";
  r.contentType = "text/plain";
  r.content = kBody;
  r.contentLength = "64";
  r.receivers = "U2;Bob Receiver";
  r.receiverNames = "Bob Receiver";
  MessageDB::TablesOfMonth("202402", r.tables);
  return r;
}

void BM_NewMsg(benchmark::State& state) {
  wexbench::countedLoop(state, "failures", [](uint64_t) { return gSetup->messages->NewMsg(kTenant, record(nextId())); });
}

// The two statements NewMsg issues for the same message, built the same way.
void rawStatements(const std::string& id, std::string& message, std::string& receipt) {
  const MsgDBRecord r = record(id);
  message = "INSERT INTO im_msg_202402 (GID, SOURCE_ID, SUBJECT, SEND_ID, SEND_NAME, SEND_DATE, SEND_IP, SEND_MAC, "
            "MSGTYPE, ATTITUDE, ATTACHMENT_COUNT, DATA_PATH, MSGSTATUS, EXT_DATA, CONTENT_TYPE, CONTENT, "
            "CONTENT_LENGTH, IS_SAVETODB, RECEIVER, MSGFLAG) VALUES (" +
            SqlQuoted(r.msgId) + ", " + SqlQuoted(r.sourceMsgId) + ", '', " + SqlQuoted(r.senderId) + ", " +
            SqlQuoted(r.senderName) + ", " + r.sendDate + ", '', '', 1, '', 0, " + SqlQuoted(r.dataPath) +
            ", 0, '', " + SqlQuoted(r.contentType) + ", " + SqlQuoted(r.content) + ", 64, 0, " +
            SqlQuoted(r.receiverNames) + ", 0)";
  receipt = "INSERT INTO im_msg_rece_202402 (GID, MSGID, RECEIVEID, SEND_DATE) VALUES (" +
            SqlQuoted(TorvikServer::WexUtils::Utils::instance().randUuidToString()) + ", " + SqlQuoted(r.msgId) +
            ", 'U2', " + r.sendDate + ")";
}

void BM_ConnectorC(benchmark::State& state) {
  const auto& f = wextest::MariaDbFixture::instance();
  MYSQL* conn = mysql_init(nullptr);
  if (!mysql_real_connect(conn, f.host().c_str(), f.user().c_str(), f.password().c_str(),
                          gSetup->tenant->name().c_str(), static_cast<unsigned>(f.port()), nullptr, 0)) {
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
    rawStatements(nextId(), message, receipt);
    return mysql_real_query(conn, message.c_str(), message.size()) == 0 &&
           mysql_real_query(conn, receipt.c_str(), receipt.size()) == 0;
  });
  mysql_close(conn);
}

int rounds() {
  const char* v = std::getenv("WEX_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 3;
}

void registerAll() {
  for (int threads : {1, 8, 32}) {
    for (int r = 0; r < rounds(); ++r) {
      benchmark::RegisterBenchmark("BM_ConnectorC", BM_ConnectorC)->Threads(threads)->UseRealTime();
      benchmark::RegisterBenchmark("BM_NewMsg", BM_NewMsg)->Threads(threads)->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  TorvikServer::WexUtils::Utils::instance();
  Setup setup;
  gSetup = &setup;
  const auto& f = wextest::MariaDbFixture::instance();
  setup.system.reset(new wextest::TestDatabase("benchsys"));
  setup.tenant.reset(new wextest::TestDatabase("benchmsg", true));
  setup.sys.reset(new SysDataMgr(TorvikServer::WexCommon::SysDataOptions::message()));
  setup.db.reset(new DBManager(setup.sys.get()));
  setup.sys->SetDBManager(setup.db.get());
  DbSettings s;
  s.dbtype = "mariadb";
  s.dbserver = f.host();
  s.dbport = static_cast<uint64_t>(f.port());
  s.dbname = setup.system->name();
  s.dbuser = f.user();
  s.dbpassword = f.password();
  s.dbconnpool = kMaxThreads;
  setup.sys->SetDbSettings(s);
  if (!setup.db->InitDBManager() || !setup.db->AddSaasDB(kTenant, setup.tenant->name())) {
    std::fprintf(stderr, "opening the databases failed\n");
    return 1;
  }
  setup.messages.reset(new MessageDB(*setup.db, *setup.sys));
  // The month's tables exist before the runs: the first message makes them.
  if (!setup.messages->NewMsg(kTenant, record(nextId()))) {
    std::fprintf(stderr, "the first message was not stored\n");
    return 1;
  }
  wexbench::openPoolConnections(*setup.db->GetSaasDBIO(kTenant), kMaxThreads);

  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nOne-to-one messages stored per second, median of %d rounds (higher is better)\n", rounds());
  std::printf("%8s %14s %14s %8s\n", "threads", "NewMsg", "Connector/C", "ratio");
  for (int threads : {1, 8, 32}) {
    const double stored = reporter.rate("BM_NewMsg", threads);
    const double direct = reporter.rate("BM_ConnectorC", threads);
    std::printf("%8d %14.0f %14.0f %8.3f\n", threads, stored, direct, direct > 0 ? stored / direct : 0.0);
  }
  std::printf("ratio = NewMsg / two INSERTs through Connector/C; the target is at least 0.9\n");
  setup.messages.reset();
  setup.db.reset();
  setup.sys.reset();
  setup.tenant.reset();
  setup.system.reset();
  benchmark::Shutdown();
  return 0;
}
