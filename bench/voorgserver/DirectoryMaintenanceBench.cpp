// The organisation server's directory maintenance on the generated tenant
// (50,000 users, GeneratedTenant.h), each against the same statement read
// through Connector/C in the same run:
//
//   - UpdateCacheUserInfo of a user in a small department, against that
//     user's hs_user SELECT: target at most 2x (a change costs a row read,
//     not a rebuild).
//   - AddCacheRelation of a user into the 5,000-member department (he is
//     re-added, so it stays at 5,000), against his hs_user_tree row
//     SELECT: target at most 5x.
//   - SearchUserDB, against its own statement: target at most 1.3x.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/BenchSupport.h"
#include "DirectoryRows.h"
#include "GeneratedTenant.h"
#include "wexutils/Utils.h"

using namespace orgbench;

namespace {

orgbench::GeneratedTenant* gTenant = nullptr;

// Users 10,000 and up belong to one department of about ten members.
std::string smallDeptUser(uint64_t i) { return userId(10000 + static_cast<int>(i % 40000)); }
// Users below 5,000 are the members of D0001.
std::string bigDeptUser(uint64_t i) { return userId(static_cast<int>(i % 5000)); }
// About a hundred users match each: user00000 to user49999 by login.
std::string searchText(uint64_t i) { return "user" + pad(static_cast<int>(i % 500), 3); }

std::string userRowSql(const std::string& id) {
  return std::string("SELECT ") + DirectoryRows::kUserColumns + " FROM hs_user WHERE USER_ID = " + q(id);
}

std::string treeRowSql(const std::string& id) {
  return std::string("SELECT ") + DirectoryRows::kMemberColumns + " FROM hs_user_tree WHERE DEPT_ID = " +
         q(deptId(1)) + " AND USER_ID = " + q(id);
}

void BM_UserRowSelect(benchmark::State& state) {
  wexbench::countedLoop(state, "failures", [](uint64_t i) { return gTenant->read(userRowSql(smallDeptUser(i))).size() == 1; });
}

void BM_UpdateCacheUserInfo(benchmark::State& state) {
  wexbench::countedLoop(state, "failures",
                        [](uint64_t i) { return UserMgr::instance().UpdateCacheUserInfo(kTenant, smallDeptUser(i)); });
}

void BM_TreeRowSelect(benchmark::State& state) {
  wexbench::countedLoop(state, "failures", [](uint64_t i) { return gTenant->read(treeRowSql(bigDeptUser(i))).size() == 1; });
}

void BM_AddCacheRelation(benchmark::State& state) {
  wexbench::countedLoop(state, "failures", [](uint64_t i) {
    return UserMgr::instance().AddCacheRelation(kTenant, deptId(1), "2", bigDeptUser(i), "1");
  });
}

void BM_SearchSelect(benchmark::State& state) {
  wexbench::countedLoop(state, "failures", [](uint64_t i) {
    return !gTenant->read(UserMgr::SearchUserStatement("mariadb", searchText(i))).empty();
  });
}

void BM_SearchUserDB(benchmark::State& state) {
  wexbench::countedLoop(state, "failures", [](uint64_t i) {
    HsItemMap hits;
    return UserMgr::instance().SearchUserDB(kTenant, searchText(i), hits) && !hits.empty();
  });
}

struct Pair {
  const char* baseline;
  void (*baselineFn)(benchmark::State&);
  const char* measured;
  void (*measuredFn)(benchmark::State&);
  const char* title;
  const char* note;
};

const Pair kPairs[] = {
    {"BM_UserRowSelect", BM_UserRowSelect, "BM_UpdateCacheUserInfo", BM_UpdateCacheUserInfo,
     "UpdateCacheUserInfo of a user in a small department vs his hs_user SELECT", "target: ratio >= 0.5 (at most 2x)"},
    {"BM_TreeRowSelect", BM_TreeRowSelect, "BM_AddCacheRelation", BM_AddCacheRelation,
     "AddCacheRelation into the 5,000-member department vs the hs_user_tree row SELECT",
     "target: ratio >= 0.2 (at most 5x)"},
    {"BM_SearchSelect", BM_SearchSelect, "BM_SearchUserDB", BM_SearchUserDB,
     "SearchUserDB vs its statement through Connector/C", "target: ratio >= 0.77 (at most 1.3x)"},
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& p : kPairs) wexbench::registerPairs(p.baseline, p.baselineFn, p.measured, p.measuredFn, {1});
  benchmark::Initialize(&argc, argv);
  TorvikServer::WexUtils::Utils::instance();

  orgbench::GeneratedTenant generated;
  gTenant = &generated;
  if (!generated.openSystem() || !generated.openTenants()) {
    std::fprintf(stderr, "opening the databases failed\n");
    return 1;
  }
  if (!UserMgr::instance().InitCacheMemData(kTenant) ||
      generated.tenant()->GetUserCount() != static_cast<std::size_t>(kUsers)) {
    std::fprintf(stderr, "the build failed\n");
    return 1;
  }
  // The pool's connections open before the runs, as Connector/C's one is.
  if (const auto dbio = generated.db->GetSaasDBIO(kTenant)) wexbench::openPoolConnections(*dbio, 4);

  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& p : kPairs)
    wexbench::printRatioTable(reporter, p.title, p.measured, "operations/s", p.baseline, "selects/s", {1}, p.note);
  gTenant = nullptr;
  benchmark::Shutdown();
  return 0;
}
