// The directory queries of a 10,000-user, 500-department tenant on the real
// organisation server behind the real login server:
// - a full directory load (200 until the last byte of 815, then 203 until
//   the last byte of 816), against zlib-compressing the same two XML texts
//   in this process (target: at most 3 times the compression);
// - employee searches (256) per second from 8 clients, against the same
//   LIKE queries through MariaDB Connector/C from 8 connections (target:
//   at least 0.7);
// - expansions of every user of the tenant (257) per second.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ProcessBench.h"
#include "RowInserter.h"
#include "UserMgr.h"
#include "rig/OrgLoginRig.h"
#include "wexutils/Utils.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using TorvikServer::WexUtils::Utils;
// The counts tie in with the numbers used further down: pad gives ids U00000 to U09999, and
// searchText only makes texts that match logins from user01000 up, so fewer users would leave
// searches without a match.
constexpr int kUsers = 10000;
constexpr int kDepts = 500;
constexpr int kSearchClients = 8;

// Zero-fills to five digits, so 7 becomes "00007"; longer numbers stay whole. The size test comes
// before the subtraction because 5 - s.size() is unsigned and would wrap to a huge count.
std::string pad(int i) {
  std::string s = std::to_string(i);
  return std::string(s.size() < 5 ? 5 - s.size() : 0, '0') + s;
}

// Built on the first call and shared by the benchmarks after that, so whichever runs first pays
// for the rows and the server start. The rows go in before start(), so the servers come up on a
// filled tenant.
orgrig::OrgLoginRig& rig() {
  static std::unique_ptr<orgrig::OrgLoginRig> r = [] {
    bench::raiseFileLimit();
    orgrig::OrgRigOptions o;
    o.orgLogLevel = "3";
    o.threads = 0;
    auto rig = std::make_unique<orgrig::OrgLoginRig>(o);
    {
      wexbench::RowInserter depts(rig->tenant,
                                  "INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME, DEPT_PARENT_ID)");
      // A tree with ten children to a node: department 0 is the root with an empty parent, 1 to 10
      // hang under D00000, 11 under D00001, and 499 under D00049.
      for (int i = 0; i < kDepts; ++i)
        depts.add("'D" + pad(i) + "', 'D00000', 'Department " + std::to_string(i) + "', '" +
                  (i ? "D" + pad((i - 1) / 10) : std::string()) + "'");
    }
    {
      wexbench::RowInserter users(rig->tenant, "INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_PWD, "
                                               "USER_STATUS, USER_MOBILE, USER_EMAIL)");
      wexbench::RowInserter tree(rig->tenant, "INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME)");
      // Each user gets one membership, in department i % 500, which makes 20 members per
      // department: users 1, 501, 1001 and so on sit in D00001.
      for (int i = 0; i < kUsers; ++i) {
        const std::string n = pad(i);
        users.add("'U" + n + "', 'user" + n + "', 'User " + n + "', 'pw', 1, '138" + n + "', 'user" + n +
                  "@example.com'");
        tree.add("'D" + pad(i % kDepts) + "', 'U" + n + "', 'User " + n + "'");
      }
    }
    rig->start();
    return rig;
  }();
  return *r;
}

double perSecond(std::size_t n, Clock::time_point t0) {
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- full directory load ----------------------------------------------------------------------

double g_loadMs = 0, g_zipMs = 0;
// The first full load fills these two texts and BM_CompressSameXml compresses them, so the load
// has to run before the compression.
std::string g_treeXml, g_usersXml;

// Gives the plain XML of a reply: a body marked datazip "1" is decompressed, another is returned
// as it came.
std::string bodyOf(const orgrig::nio::RequestBuffer& r) {
  if (orgrig::header(r, "datazip") != "1") return r.content_;
  std::string plain;
  Utils::instance().UnCompress(r.content_, plain);
  return plain;
}

// Drops frames of other commands until the wanted one arrives. Null means that a read brought
// nothing; the 30 seconds hold for each read, not for the whole wait.
orgrig::RequestPtr readCommand(wextest::FrameClient& c, uint16_t command) {
  for (;;) {
    auto r = c.read(Millis(30000));
    if (!r || r->command_ == command) return r;
  }
}

void BM_FullDirectoryLoad(benchmark::State& state) {
  auto c = rig().loggedIn("user00001", "pw");
  std::size_t loads = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    const auto end = Clock::now() + bench::window();
    while (Clock::now() < end) {
      // One request at a time: 203 goes out only after the whole 815 is in, so a load's time is
      // the sum of both round trips.
      c->send(orgrig::frame(200, {"1"}));
      auto tree = readCommand(*c, 815);
      c->send(orgrig::frame(203, {"0", "1"}));
      auto users = readCommand(*c, 816);
      if (!tree || !users) state.SkipWithError("no directory");
      if (!tree || !users) return;
      // Only the first load is kept and unpacked; later ones measure the transfer without
      // decompression on this side.
      if (g_treeXml.empty()) {
        g_treeXml = bodyOf(*tree);
        g_usersXml = bodyOf(*users);
      }
      ++loads;
    }
  }
  // Mean over the whole run. The window is checked before a load starts, so the last one may end
  // after it, and its time is counted as well.
  g_loadMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / loads;
  state.counters["load_ms"] = g_loadMs;
  state.counters["tree_bytes"] = static_cast<double>(g_treeXml.size());
  state.counters["users_bytes"] = static_cast<double>(g_usersXml.size());
}

// Has no fixed iteration count, so the library may call it several times with more iterations;
// g_zipMs keeps the mean of the last call.
void BM_CompressSameXml(benchmark::State& state) {
  std::size_t n = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    std::string a, b;
    Utils::instance().Compress(g_treeXml, a);
    Utils::instance().Compress(g_usersXml, b);
    benchmark::DoNotOptimize(a.size() + b.size());
    ++n;
  }
  g_zipMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
  state.counters["zip_ms"] = g_zipMs;
}

// ---- employee search -------------------------------------------------------------------------

double g_searchRate = 0, g_rawRate = 0;

// Searches per second of kSearchClients threads, each running search(i, k)
// for its k-th search until the window ends; a search that fails is not
// counted.
template <typename Search, typename Setup>
double searchesPerSecond(Setup setup, Search search) {
  std::atomic<std::size_t> done{0};
  const auto end = Clock::now() + bench::window();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kSearchClients; ++i)
    threads.emplace_back([&, i] {
      // Runs on the client's own thread after t0, so time spent here counts in the rate. A null
      // state ends this client while the others go on.
      auto state = setup(i);
      if (!state) return;
      // Steps by the number of clients so that no two share a k: client 3 runs searches 3, 11, 19
      // and so on.
      for (int k = i; Clock::now() < end; k += kSearchClients)
        if (search(state, k)) ++done;
    });
  for (auto& t : threads) t.join();
  return perSecond(done, t0);
}
std::atomic<long> g_rawErrors{0};

// Gives "user0100" to "user0999"; k = 1 gives "user0137". As 37 and 900 share no factor, 900
// searches in a row use 900 different texts. Each is the start of ten logins: "user0100" finds
// user01000 to user01009.
std::string searchText(int i) { return "user0" + std::to_string(100 + (i * 37) % 900); }

void BM_SearchThroughServers(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    std::vector<std::unique_ptr<wextest::FrameClient>> clients;
    // Logged in before searchesPerSecond starts its clock, so the logins stay out of the rate. The
    // vector outlives the threads, which hold plain pointers into it and are joined before the
    // call returns.
    for (int i = 0; i < kSearchClients; ++i) clients.push_back(r.loggedIn("user0" + std::to_string(1000 + i), "pw"));
    g_searchRate = searchesPerSecond([&](int i) { return clients[i].get(); },
                                     [](wextest::FrameClient* c, int k) {
                                       c->send(orgrig::frame(256, {searchText(k), "3"}));
                                       return readCommand(*c, 256) != nullptr;
                                     });
  }
  state.counters["searches_per_s"] = g_searchRate;
}

// The statements one search runs: users, departments, the requester's
// contacts.
std::vector<std::string> searchStatements(const std::string& text, const std::string& userId) {
  using TorvikServer::VOOrgServer::UserMgr;
  // The texts hold no quote or backslash: the pattern as the server writes
  // it.
  const std::string p = "'%" + text + "%' ESCAPE '\\'";
  return {UserMgr::SearchUserStatement("mysql", text),
          "SELECT DEPT_ID, DEPT_NAME FROM hs_dept WHERE DEPT_STATUS = 1 AND DEPT_NAME LIKE " + p,
          "SELECT hs_user.USER_ID, hs_user.USER_NAME, hs_user.USER_LOGIN, hs_user.USER_SEX, hs_user.USER_PICTURE, "
          "hs_user.USER_NOTE FROM hs_user INNER JOIN hs_friend ON hs_user.USER_ID = hs_friend.FRIEND_ID WHERE "
          "hs_friend.USER_ID = '" + userId + "' AND hs_user.USER_STATUS = 1 AND (hs_user.USER_ID LIKE " + p +
              " OR hs_user.USER_NAME LIKE " + p + " OR hs_user.USER_LOGIN LIKE " + p + " OR hs_user.USER_MOBILE LIKE " +
              p + " OR hs_user.USER_JOB_NUMBER LIKE " + p + " OR hs_user.USER_EMAIL LIKE " + p + ")"};
}

void BM_SameQueriesThroughConnectorC(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    const auto open = [&](int) {
      std::shared_ptr<MYSQL> direct(
          wextest::connectMariaDb(wextest::MariaDbFixture::instance().endpoint(), r.tenant.name()),
          [](MYSQL* m) {
            // A shared_ptr made from a null pointer with a deleter still calls the deleter, hence
            // the test.
            if (m) mysql_close(m);
          });
      // The patterns end in ESCAPE '\', where a backslash must be an ordinary character or it
      // would swallow the closing quote. NULLIF turns an empty mode into NULL, which CONCAT_WS
      // skips, so no stray comma leads the list.
      static const char kMode[] =
          "SET SESSION sql_mode=CONCAT_WS(',',NULLIF(@@SESSION.sql_mode,''),'NO_BACKSLASH_ESCAPES')";
      if (!direct || mysql_real_query(direct.get(), kMode, sizeof(kMode) - 1) != 0) return std::shared_ptr<MYSQL>();
      return direct;
    };
    g_rawRate = searchesPerSecond(open, [](const std::shared_ptr<MYSQL>& direct, int k) {
      for (const auto& sql : searchStatements(searchText(k), "U01000")) {
        if (mysql_real_query(direct.get(), sql.data(), sql.size()) != 0) {
          // The old value of the counter is tested, so only the first failure among all threads is
          // printed; the rest are just counted.
          if (g_rawErrors++ == 0) std::fprintf(stderr, "query failed: %s\n", mysql_error(direct.get()));
          continue;
        }
        // Brings the complete result to the client, and the empty loop walks its rows. The result
        // has to be taken before the connection can run the next statement.
        MYSQL_RES* res = mysql_store_result(direct.get());
        while (res && mysql_fetch_row(res)) {
        }
        if (res) mysql_free_result(res);
      }
      return true;
    });
  }
  state.counters["searches_per_s"] = g_rawRate;
  state.counters["errors"] = static_cast<double>(g_rawErrors.load());
}

// ---- mass receivers --------------------------------------------------------------------------

void BM_ExpandAllUsers(benchmark::State& state) {
  auto link = rig().link("5", "MsgServerBench");
  std::size_t n = 0;
  double rate = 0;
  for (auto _ : state) {
    const auto end = Clock::now() + bench::window();
    const auto t0 = Clock::now();
    while (Clock::now() < end) {
      // D00000 is the root of the department tree, so its expansion takes in the whole tenant.
      link->send(orgrig::frame(257, {"Wex_Dept:D00000"}, {{"_ssid_", orgrig::kTenantId}}));
      if (readCommand(*link, 257)) ++n;
    }
    rate = perSecond(n, t0);
  }
  state.counters["expansions_per_s"] = rate;
}

// One iteration is enough because the function itself loops for a window. Benchmarks run in the
// order registered here, which puts the load ahead of the compression that needs its XML.
BENCHMARK(BM_FullDirectoryLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressSameXml)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchThroughServers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameQueriesThroughConnectorC)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandAllUsers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Skips the summary when a filter left out the compression or the Connector/C run, whose figures
  // are the divisors. A load of 120 ms against 50 ms of compression prints ratio 2.40. The targets
  // are only printed: a miss does not change the exit code.
  if (g_zipMs > 0 && g_rawRate > 0) {
    std::printf("\nfull load %.1f ms, compression of the same XML %.1f ms: ratio %.2f (target <= 3)\n", g_loadMs,
                g_zipMs, g_loadMs / g_zipMs);
    std::printf("searches/s: servers %.0f, Connector/C %.0f: ratio %.2f (target >= 0.7)\n", g_searchRate, g_rawRate,
                g_searchRate / g_rawRate);
  }
  benchmark::Shutdown();
  return 0;
}
