// Primary-key selects per second through DBIOMysql (pool, per-statement
// checks, rows as strings) against the same queries issued directly through
// MariaDB Connector/C with one connection per thread, at 1, 8 and 32
// threads, on a private MariaDB started for the run. Prints the ratio.
//
// Also measured, for reference: the direct path with a ping and
// "SET AUTOCOMMIT=1;" before every query, i.e. two more round trips.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <mysql.h>

#include "../support/BenchSupport.h"
#include "db/MariaDbFixture.h"
#include "wexdbio/DBIOMysql.h"

namespace {

const int kRows = 10000;
// Equal to the largest thread count registered below, so the pool can be given one connection per
// thread in that run too.
const int kMaxThreads = 32;

struct Setup {
  std::unique_ptr<wextest::TestDatabase> db;
  std::shared_ptr<DBIOMysql> dbio;
};
// Benchmark functions get no argument of ours, so they reach the fixture through this pointer. It
// refers to a local of main and must be set before the benchmarks run.
Setup* gSetup = nullptr;

// Spreads the lookups over the table: i = 0, 1, 2 gives ids 1, 7920, 5839. 7919 shares no factor
// with 10000, so 10000 successive values of i visit each id once.
std::string queryFor(uint64_t i) {
  return "SELECT id,name,n FROM bench_user WHERE id=" + std::to_string(1 + (i * 7919) % kRows);
}

// Copies the result into the same row type the pool returns, so both sides pay for building
// strings. A NULL column becomes an empty string, and a query without a result set gives no rows.
// The result has to be freed here, after the copies are made.
DBIO::Rows readRows(MYSQL* conn) {
  DBIO::Rows rows;
  MYSQL_RES* res = mysql_store_result(conn);
  if (!res) return rows;
  const unsigned fields = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    DBIO::Row r;
    r.reserve(fields);
    for (unsigned i = 0; i < fields; ++i) r.emplace_back(row[i] ? row[i] : "");
    rows.push_back(std::move(r));
  }
  mysql_free_result(res);
  return rows;
}

void BM_DBIOMysql(benchmark::State& state) {
  wexbench::countedLoop(state, "failures", [](uint64_t i) {
    int32_t code = 0;
    auto rows = gSetup->dbio->selectData(queryFor(i), code);
    benchmark::DoNotOptimize(rows);
    // The id is the primary key and lies within the table, so anything but exactly one row is a
    // failure.
    return code == 0 && rows.size() == 1;
  });
}

MYSQL* directConnection() {
  const auto& f = wextest::MariaDbFixture::instance();
  MYSQL* conn = mysql_init(nullptr);
  if (!mysql_real_connect(conn, f.host().c_str(), f.user().c_str(), f.password().c_str(),
                          gSetup->db->name().c_str(), static_cast<unsigned>(f.port()), nullptr, 0)) {
    // The error text belongs to the handle, so it is printed before mysql_close, which is needed
    // even when connecting failed.
    std::fprintf(stderr, "connect failed: %s\n", mysql_error(conn));
    mysql_close(conn);
    return nullptr;
  }
  mysql_set_character_set(conn, "utf8mb4");
  return conn;
}

void directLoop(benchmark::State& state, bool withChecks) {
  // Each benchmark thread runs this function itself and so has its own connection, opened before
  // the timed loop begins.
  MYSQL* conn = directConnection();
  if (!conn) {
    state.SkipWithError("no connection");
    // After SkipWithError the body never runs, but entering the loop still takes this thread
    // through the library's start and stop barriers along with the others.
    for (auto _ : state) {
    }
    return;
  }
  // Gives each thread its own starting point, so they do not ask for the same row in step: thread
  // 0 starts at id 1, thread 1 at i = 100003, which is id 3758.
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 100003;
  int64_t failures = 0;
  for (auto _ : state) {
    if (withChecks) {
      // A failed check is counted and the select is still tried, so one iteration can add two
      // failures.
      if (mysql_ping(conn) != 0 || mysql_query(conn, "SET AUTOCOMMIT=1;") != 0) ++failures;
    }
    const std::string q = queryFor(i++);
    if (mysql_real_query(conn, q.c_str(), q.size()) != 0) {
      ++failures;
      continue;
    }
    auto rows = readRows(conn);
    if (rows.size() != 1) ++failures;
    benchmark::DoNotOptimize(rows);
  }
  mysql_close(conn);
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_ConnectorC(benchmark::State& state) { directLoop(state, false); }
void BM_ConnectorC_PingAutocommit(benchmark::State& state) { directLoop(state, true); }

// Registered thread count by thread count, so the runs compared with each
// other follow each other closely and see the same machine load.
void registerAll() {
  for (int threads : {1, 8, 32}) {
    benchmark::RegisterBenchmark("BM_DBIOMysql", BM_DBIOMysql)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("BM_ConnectorC", BM_ConnectorC)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("BM_ConnectorC_PingAutocommit", BM_ConnectorC_PingAutocommit)
        ->Threads(threads)
        ->UseRealTime();
  }
}

void printRatios(const wexbench::RateReporter& reporter) {
  std::printf("\nPrimary-key selects per second (higher is better)\n");
  std::printf("%8s %14s %14s %10s %22s\n", "threads", "DBIOMysql", "Connector/C", "ratio",
              "Connector/C+ping+SET");
  // The names and thread counts must match those in registerAll, because the rates are looked up
  // by them.
  for (int threads : {1, 8, 32}) {
    const double pool = reporter.rate("BM_DBIOMysql", threads);
    const double direct = reporter.rate("BM_ConnectorC", threads);
    const double checked = reporter.rate("BM_ConnectorC_PingAutocommit", threads);
    std::printf("%8d %14.0f %14.0f %9.3f  %21.0f\n", threads, pool, direct,
                direct > 0 ? pool / direct : 0.0, checked);
  }
  std::printf("ratio = DBIOMysql / Connector/C; the target is a pool cost under 10%% (ratio > 0.90)\n");
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  Setup setup;
  gSetup = &setup;
  const auto& f = wextest::MariaDbFixture::instance();
  setup.db.reset(new wextest::TestDatabase("bench"));
  // The rows go in as one statement of the form (1,'user1',1000003),(2,'user2',2000006). The last
  // n is 10000030000, beyond 32 bits, hence the LL factor and the BIGINT column.
  std::string insert = "INSERT INTO bench_user (id,name,n) VALUES ";
  for (int id = 1; id <= kRows; ++id)
    insert += (id > 1 ? "," : "") + std::string("(") + std::to_string(id) + ",'user" +
              std::to_string(id) + "'," + std::to_string(id * 1000003LL) + ")";
  setup.db->exec("CREATE TABLE bench_user (id INT PRIMARY KEY, name VARCHAR(64), n BIGINT)");
  setup.db->exec(insert);

  setup.dbio = std::make_shared<DBIOMysql>();
  if (!setup.dbio->initConnectionPool(f.host(), f.user(), f.password(), setup.db->name(), kMaxThreads,
                                      static_cast<uint64_t>(f.port()))) {
    std::fprintf(stderr, "initConnectionPool failed\n");
    return 1;
  }
  wexbench::openPoolConnections(*setup.dbio, kMaxThreads);

  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  // The pool is closed and released before the database object, since its connections are to that
  // database.
  setup.dbio->close();
  setup.dbio.reset();
  setup.db.reset();
  benchmark::Shutdown();
  return 0;
}
