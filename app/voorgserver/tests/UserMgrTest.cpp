// Building, publishing, reloading and removing tenants' directories on real
// rows, with failing steps, failing tenants and readers during rebuilds.
#include "UserMgr.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/IoPools.h"
#include "core/Wait.h"
#include "rig/TableHold.h"
#include "support/DirectoryRig.h"

using namespace directorytest;

namespace {

// Registered while static objects are initialised, before the tests run. The framework takes
// ownership of the environment, so nothing here deletes it.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

// Member order matters: the log capture is built before the rig and outlives it, and the users
// reference is taken from a rig that already exists.
class UserMgrTest : public ::testing::Test {
 protected:
  // Tenants are added before the rig starts, and tenants[i] is the database of the i-th id, which
  // the tests use to alter rows behind the server's back.
  bool startWith(std::initializer_list<const char*> ids) {
    for (const char* id : ids) tenants.push_back(&d.addTenant(id));
    return d.start();
  }

  LogCapture log;
  DirectoryRig d;
  std::vector<const wextest::TestDatabase*> tenants;
  UserMgr& users = d.users();
};

TEST_F(UserMgrTest, BuildsAndPublishesATenant) {
  ASSERT_TRUE(startWith({"T01"}));
  EXPECT_FALSE(users.InitCacheMemData(""));
  EXPECT_TRUE(log.contains("InitCacheMemData Error"));
  ASSERT_TRUE(users.InitCacheMemData("T01"));
  // The container is published under an id that ignores case, while GetSSID keeps the given form.
  const auto tenant = users.GetUserListItem("t01");
  ASSERT_TRUE(tenant);
  EXPECT_EQ("T01", tenant->GetSSID());
  EXPECT_EQ(6u, tenant->GetUserCount());
  EXPECT_EQ("R1", tenant->GetEveryoneRoleId());
  EXPECT_TRUE(tenant->GetCusViewItem("U01"));
  EXPECT_EQ(50, users.GetLastOperDate("T01"));
  EXPECT_EQ("B1;BX", tenant->GetUserItem("U01", false)->GetBrandIdsText());
  // Every department has its XML built, with the members refreshed by the
  // side steps.
  const auto d02 = tenant->GetOrgItem("D02", false);
  EXPECT_FALSE(d02->CachedHeadXml().empty());
  EXPECT_NE(std::string::npos, d02->CachedMemberXml().find("s2=\"Ann\""));

  // The manager hands out a copy, so the rename below does not reach the published department.
  const auto copy = users.GetOrgItem("T01", "d02");
  copy->SetOrgName("changed");
  EXPECT_EQ("Sales", users.GetOrgItem("T01", "D02")->GetOrgName());
  EXPECT_FALSE(users.GetOrgItem("NOPE", "D02"));
  // A null container is ignored; it must not wipe the one that is published.
  users.SetUserListItem("T01", nullptr);
  EXPECT_EQ(tenant, users.GetUserListItem("T01"));
}

TEST_F(UserMgrTest, AFatalStepKeepsTheOldContainer) {
  ASSERT_TRUE(startWith({"T01"}));
  ASSERT_TRUE(users.InitCacheMemData("T01"));
  const auto old = users.GetUserListItem("T01");
  // With the table renamed, the step's query fails for real. A failed build must leave the
  // published container as it was.
  execPlain(*tenants[0], "RENAME TABLE hs_user TO hs_user_gone");
  EXPECT_FALSE(users.InitCacheMemData("T01"));
  EXPECT_TRUE(log.contains("LoadUserInfoData T01 Error"));
  EXPECT_EQ(old, users.GetUserListItem("T01"));
  EXPECT_TRUE(users.GetUserItem("T01", "U01")) << "lookups still answer from the old container";
  execPlain(*tenants[0], "RENAME TABLE hs_user_gone TO hs_user");

  const struct {
    const char* table;
    const char* line;
  } steps[] = {{"hs_role_member", "LoadRoleInfoData T01 Error"},
               {"hs_power", "LoadAceInfoData T01 Error"},
               {"hs_dept", "LoadOrgInfoData T01 Error"},
               {"hs_friend_group", "LoadCusGroupInfoData T01 Error"}};
  // Each table is put back before the next is taken away, so one step fails at a time. The log
  // keeps growing across the rounds, but every step has its own line, so an earlier failure cannot
  // satisfy a later check.
  for (const auto& s : steps) {
    execPlain(*tenants[0], std::string("RENAME TABLE ") + s.table + " TO gone");
    EXPECT_FALSE(users.InitCacheMemData("T01")) << s.table;
    EXPECT_TRUE(log.contains(s.line)) << s.line;
    EXPECT_EQ(old, users.GetUserListItem("T01"));
    execPlain(*tenants[0], std::string("RENAME TABLE gone TO ") + s.table);
  }
}

TEST_F(UserMgrTest, ANonFatalStepIsLoggedAndTheBuildGoesOn) {
  ASSERT_TRUE(startWith({"T01"}));
  // One table is renamed and the other dropped, so two separate steps fail within the same build.
  execPlain(*tenants[0], "RENAME TABLE im_app_addin TO gone; DROP TABLE hs_emp_operlog");
  ASSERT_TRUE(users.InitCacheMemData("T01"));
  EXPECT_TRUE(log.contains("LoadAddinInfoData T01 Error"));
  EXPECT_TRUE(log.contains("LoadEmpOperLogMgr T01 Error"));
  const auto tenant = users.GetUserListItem("T01");
  IdSet addins;
  tenant->GetPublicAddinIds(addins);
  EXPECT_TRUE(addins.empty());
  EXPECT_EQ("Mail", tenant->GetAppItem("APP1").APP_NAME) << "the later steps ran";
  // Without the operation log there is no last date to read, so the answer is 0 and not the 50 of
  // a normal build.
  EXPECT_EQ(0, users.GetLastOperDate("T01"));
}

TEST_F(UserMgrTest, AllTenantsGoOnPastAFailingOne) {
  ASSERT_TRUE(startWith({"T01", "T02", "T03"}));
  execPlain(*tenants[1], "RENAME TABLE hs_user TO gone");
  // The result is true although T02 fails; failures of single tenants show up only in the log and
  // in the absent container.
  EXPECT_TRUE(users.InitAllSaas());
  EXPECT_TRUE(users.GetUserListItem("T01"));
  EXPECT_FALSE(users.GetUserListItem("T02"));
  EXPECT_TRUE(users.GetUserListItem("T03"));
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("LoadUserInfoData T02 Error"));
  const std::size_t first = text.find("InitCacheMemData SaasID empty Error");
  EXPECT_NE(std::string::npos, first);
  // Searching again just behind the first hit proves that the line occurs exactly once.
  EXPECT_EQ(std::string::npos, text.find("InitCacheMemData SaasID empty Error", first + 1));
}

TEST_F(UserMgrTest, ReloadingAllStopsAtTheFirstFailure) {
  ASSERT_TRUE(startWith({"T01", "T02", "T03"}));
  ASSERT_TRUE(users.InitAllSaas());
  const auto first = users.GetUserListItem("T01");
  const auto third = users.GetUserListItem("T03");
  execPlain(*tenants[1], "RENAME TABLE hs_dept TO gone");
  // An empty id means every tenant. They are rebuilt in order and T02 fails, so T01 is new, T03
  // keeps its old container, and the result is false, unlike with InitAllSaas.
  EXPECT_FALSE(users.ReloadSaasCache(""));
  EXPECT_NE(first, users.GetUserListItem("T01")) << "rebuilt";
  EXPECT_EQ(third, users.GetUserListItem("T03")) << "not tried after the failure";
  // A reload by id touches that tenant alone, so the broken T02 does not matter.
  EXPECT_TRUE(users.ReloadSaasCache("T03"));
  EXPECT_NE(third, users.GetUserListItem("T03"));
}

TEST_F(UserMgrTest, TenantChangesAndRemovals) {
  ASSERT_TRUE(startWith({"T01"}));
  ASSERT_TRUE(users.InitAllSaas());
  const auto old = users.GetUserListItem("T01");
  EXPECT_TRUE(users.UpdateCacheSaas("t01"));
  EXPECT_NE(old, users.GetUserListItem("T01"));

  execPlain(d.rig.system, "DELETE FROM sys_saas WHERE SAAS_ID = 'T01'");
  // The update rereads the tenant's row. As the row is gone, it fails and takes away both the
  // container and the system record.
  EXPECT_FALSE(users.UpdateCacheSaas("T01"));
  EXPECT_TRUE(log.contains("UpdateCacheSaas: GetSysSaasItemDB empty"));
  EXPECT_FALSE(users.GetUserListItem("T01"));
  EXPECT_FALSE(d.rig.sys.GetSysSaasItem("T01"));

  EXPECT_FALSE(users.UpdateCacheSaas(""));
  EXPECT_TRUE(log.contains("UpdateCacheSaas: strSSID empty"));
  EXPECT_FALSE(users.RemoveCacheSaas(""));
  EXPECT_TRUE(log.contains("RemoveCacheSaas: strSSID empty"));
  // Removing a tenant that was never loaded counts as success; only an empty id is refused.
  EXPECT_TRUE(users.RemoveCacheSaas("NEVER"));
  EXPECT_FALSE(users.InitCacheMemData("NEVER")) << "a tenant the system data does not know";
  EXPECT_TRUE(log.contains("LoadSysConfigData NEVER Error"));
}

TEST_F(UserMgrTest, PushSettingsReloadInPlace) {
  ASSERT_TRUE(startWith({"T01"}));
  ASSERT_TRUE(users.InitCacheMemData("T01"));
  const auto tenant = users.GetUserListItem("T01");
  execPlain(*tenants[0], "UPDATE im_push_type SET type_status = 0; DELETE FROM im_push_url");
  users.ReloadUserInfoPush("T01");
  // The same pointer proves that the settings were written into the live container and no rebuild
  // took place.
  EXPECT_EQ(tenant, users.GetUserListItem("T01"));
  EXPECT_EQ(0, tenant->GetPushTypeStatus());
  EXPECT_TRUE(tenant->GetPushUrls().empty());
  // An unknown tenant has to pass without effect.
  users.ReloadUserInfoPush("NOPE");
}

// Each answer comes whole from one generation of the tenant: the rows of
// the two generations differ in every department name.
TEST_F(UserMgrTest, ReadersDuringRebuildsSeeOneGenerationPerAnswer) {
  ASSERT_TRUE(startWith({"T01"}));
  ASSERT_TRUE(users.InitCacheMemData("T01"));
  // Answers A or B when one generation's names appear alone. Names from both, or from neither as
  // in an empty answer, give a question mark and count as mixed.
  auto generationOf = [](const std::string& xml) {
    const bool a = xml.find("s3=\"Gen A") != std::string::npos;
    const bool b = xml.find("s3=\"Gen B") != std::string::npos;
    return a && !b ? 'A' : b && !a ? 'B' : '?';
  };
  execPlain(*tenants[0], "UPDATE hs_dept SET DEPT_NAME = CONCAT('Gen A ', DEPT_ID)");
  // The first build holds the original names, which belong to neither generation, so the readers
  // may start only after this rebuild.
  ASSERT_TRUE(users.InitCacheMemData("T01"));
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0}, mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        std::string xml, syncId, one, sync, syncNew;
        // The three calls cover the whole tree, a single department and a sync of two departments,
        // each judged on its own. They may come from different generations, as a rebuild can fall
        // between them.
        users.GetAllOrgXml("T01", "U01", xml, syncId);
        users.GetOrgFullXml("T01", "U01", "D01", one);
        users.GetOrgSyncXml("T01", "D01;D02", "U01", sync, "0", syncNew);
        for (const std::string* answer : {&xml, &one, &sync})
          if (generationOf(*answer) == '?') ++mixed;
        ++answers;
      }
    });
  for (int round = 0; round < 6; ++round) {
    // The readers start on generation A, so round 0 writes B, round 1 writes A, and every rebuild
    // really changes the names.
    execPlain(*tenants[0], std::string("UPDATE hs_dept SET DEPT_NAME = CONCAT('Gen ") + (round % 2 ? "A" : "B") +
                               " ', DEPT_ID)");
    ASSERT_TRUE(users.InitCacheMemData("T01"));
  }
  // Makes sure the readers produced enough answers for a zero count to mean something.
  ASSERT_TRUE(wextest::waitUntil([&] { return answers > 20; }));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, mixed);
}

// A change that waits for the tenant's maintenance lock while a rebuild runs
// is applied once the rebuild has swapped its container in, so it reaches
// the new container.
TEST_F(UserMgrTest, AChangeDuringARebuildReachesTheNewContainer) {
  ASSERT_TRUE(startWith({"T01"}));
  ASSERT_TRUE(users.InitCacheMemData("T01"));
  const auto old = users.GetUserListItem("T01");
  // Blocks the build in its department step, which leaves the change time to queue for the lock.
  orgrig::TableHold hold(*tenants[0], "hs_dept");
  auto build = std::async(std::launch::async, [&] { return users.InitCacheMemData("T01"); });
  // The build is inside its department step, holding the maintenance lock.
  ASSERT_TRUE(hold.waitBlocked());
  auto change = std::async(std::launch::async, [&] {
    // The id is in lower case while the build uses T01, so the lock has to ignore case for the two
    // to exclude each other. It is held until the container has been read.
    const auto lock = users.LockMaintenance("t01");
    return users.GetUserListItem("T01");
  });
  hold.release();
  ASSERT_TRUE(build.get());
  const auto seen = change.get();
  // Had the change not waited, it would have seen the old container, and anything it wrote there
  // would be lost at the swap.
  EXPECT_NE(old, seen);
  EXPECT_EQ(users.GetUserListItem("T01"), seen);
}

// A tenant removed (1005) while a rebuild of it runs stays removed: its
// container goes once the rebuild has swapped, not before.
TEST_F(UserMgrTest, ATenantRemovedDuringItsRebuildIsNotBroughtBack) {
  ASSERT_TRUE(startWith({"T01"}));
  ASSERT_TRUE(users.InitCacheMemData("T01"));
  orgrig::TableHold hold(*tenants[0], "im_push_url");
  auto build = std::async(std::launch::async, [&] { return users.InitCacheMemData("T01"); });
  ASSERT_TRUE(hold.waitBlocked());
  auto removal = std::async(std::launch::async, [&] { return users.RemoveCacheSaas("T01"); });
  // The removal drops the system record before it waits for the lock, so the missing record shows
  // that it is under way while the build is still blocked.
  ASSERT_TRUE(wextest::waitUntil([&] { return !d.rig.sys.GetSysSaasItem("T01"); }));
  hold.release();
  // The build itself succeeds and publishes its container; the waiting removal then takes that
  // container away.
  EXPECT_TRUE(build.get());
  EXPECT_TRUE(removal.get());
  EXPECT_FALSE(users.GetUserListItem("T01"));
  EXPECT_FALSE(d.rig.sys.GetSysSaasItem("T01"));
}

// A 1004 that comes while a rebuild of its tenant runs stores the tenant's
// fresh record at once and then waits for the rebuild: meanwhile the record
// carries the settings in force (role visibility, the cipher), and a
// settings read that fails leaves them in force too.
TEST_F(UserMgrTest, ATenantChangeKeepsTheSettingsUntilItsOwnAreRead) {
  ASSERT_TRUE(startWith({"T01"}));
  BackendRig::addImConfig(*tenants[0], "server_config", "16");
  BackendRig::addImConfig(*tenants[0], "msg_encrypt", "1");
  ASSERT_TRUE(users.InitCacheMemData("T01"));
  // Kept to recognise the moment when another record object takes its place.
  const auto record = d.rig.sys.GetSysSaasItem("T01");
  ASSERT_EQ(16, record->GetServerConfig());
  {
    orgrig::TableHold hold(*tenants[0], "im_push_url");
    auto build = std::async(std::launch::async, [&] { return users.InitCacheMemData("T01"); });
    ASSERT_TRUE(hold.waitBlocked());
    auto change = std::async(std::launch::async, [&] { return users.UpdateCacheSaas("T01"); });
    // A different pointer means the change has stored its fresh record, while the held build keeps
    // it from reading its own settings yet.
    ASSERT_TRUE(wextest::waitUntil([&] { return d.rig.sys.GetSysSaasItem("T01") != record; }));
    const auto fresh = d.rig.sys.GetSysSaasItem("T01");
    EXPECT_EQ(16, fresh->GetServerConfig()) << "role visibility holds while the change waits";
    EXPECT_EQ(1, fresh->GetMsgEncrypt());
    // Has to come before the two get calls: the build waits for the table and the change waits for
    // the build, so neither would finish.
    hold.release();
    EXPECT_TRUE(build.get());
    EXPECT_TRUE(change.get());
  }
  execPlain(*tenants[0], "RENAME TABLE im_config TO im_config_gone");
  // The failed settings read is logged, but the update still succeeds and the earlier values carry
  // over to the new record.
  EXPECT_TRUE(users.UpdateCacheSaas("T01"));
  EXPECT_TRUE(log.contains("LoadSysConfigData T01 Error"));
  EXPECT_EQ(16, d.rig.sys.GetSysSaasItem("T01")->GetServerConfig()) << "kept across the failed read";
  EXPECT_EQ(1, d.rig.sys.GetSysSaasItem("T01")->GetMsgEncrypt());
  execPlain(*tenants[0], "RENAME TABLE im_config_gone TO im_config");
}

TEST_F(UserMgrTest, TheWholeReloadKeepsRoleVisibilityThroughout) {
  ASSERT_TRUE(startWith({"T01"}));
  BackendRig::addImConfig(*tenants[0], "server_config", "16");
  ASSERT_TRUE(users.InitCacheMemData("T01"));
  std::string xml, syncId;
  ASSERT_TRUE(users.GetAllOrgXml("T01", "U01", xml, syncId));
  const std::string restricted = xml;
  // The pattern matches a department's own id directly followed by its name attribute, so D11
  // mentioned elsewhere, for example as a parent, does not count.
  EXPECT_EQ(std::string::npos, restricted.find("s2=\"D11\" s3")) << "D11 is visible to no role of U01";
  std::atomic<bool> stop{false};
  std::atomic<int> leaks{0};
  std::thread reader([&] {
    while (!stop) {
      std::string x, s;
      // Only answers that succeed are searched. A single one that shows D11 would mean the role
      // setting was briefly not in force during a reload.
      if (users.GetAllOrgXml("T01", "U01", x, s) && x.find("s2=\"D11\" s3") != std::string::npos) ++leaks;
    }
  });
  EXPECT_TRUE(users.ReloadAllData());
  // The second run starts from what the first reload left behind, so settings lost at its end
  // would show up here.
  EXPECT_TRUE(users.ReloadAllData());
  stop = true;
  reader.join();
  EXPECT_EQ(0, leaks);
  EXPECT_TRUE(log.contains("Init CacheData Cost"));
  ASSERT_TRUE(users.GetAllOrgXml("T01", "U01", xml, syncId));
  // Only the lengths are compared, so the test does not depend on the order of the elements.
  EXPECT_EQ(restricted.size(), xml.size());
}

}  // namespace
