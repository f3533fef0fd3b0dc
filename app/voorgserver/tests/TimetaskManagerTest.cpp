#include "TimetaskManager.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/FakeHttp.h"
#include "core/Gate.h"
#include "core/IoPools.h"
#include "support/BackendRig.h"

using namespace TorvikServer::VOOrgServer;
using backendtest::BackendRig;
using backendtest::execPlain;
using backendtest::LogCapture;
using TorvikServer::WexCommon::SqlQuoted;
using wextest::FakeHttp;
using namespace std::chrono_literals;

namespace {

const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

class TimetaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.db.InitDBManager());
    // A period of 3 minutes lasts 30 ms; tests that must not see a run use
    // a longer period.
    setTimeTaskMinute(10ms);
    http.post("/hook", ok);
    http.post("/a", ok);
    http.post("/b", ok);
  }
  void TearDown() override { setTimeTaskMinute(0ms); }

  static void ok(const wextest::HttpRequest&, wextest::HttpResponse& res) {
    res.setContent("ok", "text/plain");
  }

  void task(const std::string& id, int period, const std::string& target,
            const std::string& type = "http", int status = 1, const std::string& saas = "S1") {
    execPlain(rig.system,
              "REPLACE INTO sys_time_task (Task_ID, Task_Name, Task_Period, Task_Target, "
              "Task_Target_Type, Task_Create_Time, SAAS_ID, Task_Status) VALUES (" +
                  SqlQuoted(id) + ", 'name', " + std::to_string(period) + ", " + SqlQuoted(target) +
                  ", " + SqlQuoted(type) + ", 1700000000000000, " + SqlQuoted(saas) + ", " +
                  std::to_string(status) + ")");
  }

  std::vector<std::string> targets(int32_t period) {
    std::vector<std::string> out;
    if (const auto group = manager.GetTimeTaskItem(period))
      for (const auto& t : group->GetTargets()) out.push_back(t->taskId + " " + t->target);
    return out;
  }

  BackendRig rig;
  FakeHttp http;
  TimetaskManager manager{&rig.db};
};

}  // namespace

TEST_F(TimetaskManagerTest, InitDataLoadsActiveRowsWithTheTenantInTheirUrl) {
  task("t-1", 3, http.url("/hook?ssid=[saas_id]&again=[saas_id]"), "http", 1, "TENANT-7");
  task("t-2", 3, http.url("/a"), "HTTP");
  task("t-off", 3, http.url("/b"), "http", 0);
  task("t-https-type", 3, http.url("/b"), "https");
  ASSERT_TRUE(manager.InitData());

  EXPECT_TRUE(manager.HasTimeTask("T-1"));
  EXPECT_TRUE(manager.HasTimeTask("t-https-type")) << "loaded, but never posted";
  EXPECT_FALSE(manager.HasTimeTask("t-off"));
  EXPECT_EQ(targets(3), (std::vector<std::string>{
                            "T-1 " + http.url("/hook?ssid=TENANT-7&again=TENANT-7"),
                            "T-2 " + http.url("/a"), "T-HTTPS-TYPE " + http.url("/b")}));

  ASSERT_TRUE(http.waitForRequests(4, 20s));
  const auto seen = http.requests();
  EXPECT_EQ(seen[0].target, "/hook?ssid=TENANT-7&again=TENANT-7");
  EXPECT_EQ(seen[1].path, "/a");
  EXPECT_EQ(seen[2].path, "/hook");
  EXPECT_EQ(seen[3].path, "/a");

  // Loaded tasks are refused a second time; the others go on.
  task("t-3", 4, http.url("/b"));
  ASSERT_TRUE(manager.InitData());
  EXPECT_TRUE(manager.HasTimeTask("t-3"));
  EXPECT_EQ(targets(3).size(), 3u);
}

TEST_F(TimetaskManagerTest, InitDataFailsWhenTheQueryFails) {
  LogCapture log;
  rig.system.exec("DROP TABLE sys_time_task");
  EXPECT_FALSE(manager.InitData());
  EXPECT_TRUE(log.contains("TimetaskManager::InitData error "));
  EXPECT_FALSE(log.contains("TimetaskManager::InitData success"));
}

TEST_F(TimetaskManagerTest, PeriodsAreClampedInTheGroupButKeyedAsGiven) {
  setTimeTaskMinute(0ms);  // a real minute: nothing runs during the test
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 4}, {30, 30}, {1080, 1080}, {1081, 1080}, {5000, 1080}, {-5, 1080}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(manager.AddTimeTask("p" + std::to_string(c.first), c.first, http.url("/a"), "http"));
    const auto group = manager.GetTimeTaskItem(c.first);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->GetPeriod(), c.second);
  }
  // Periods 1 and 2 run alike but are two groups.
  EXPECT_NE(manager.GetTimeTaskItem(1), manager.GetTimeTaskItem(2));
  EXPECT_FALSE(manager.GetTimeTaskItem(5));
}

TEST_F(TimetaskManagerTest, TasksOfOnePeriodShareAGroupInOrderUntilTheLastLeaves) {
  ASSERT_TRUE(manager.AddTimeTask("first", 3, http.url("/a"), "http"));
  ASSERT_TRUE(manager.AddTimeTask("Second", 3, http.url("/b"), "http"));
  EXPECT_FALSE(manager.AddTimeTask("FIRST", 7, http.url("/b"), "http")) << "ids ignore case";
  EXPECT_FALSE(manager.GetTimeTaskItem(7));
  const std::weak_ptr<TimeTaskItem> group = manager.GetTimeTaskItem(3);
  EXPECT_EQ(targets(3), (std::vector<std::string>{"FIRST " + http.url("/a"), "SECOND " + http.url("/b")}));
  ASSERT_TRUE(http.waitForRequests(2, 20s));
  EXPECT_EQ(http.requests()[0].path, "/a");
  EXPECT_EQ(http.requests()[1].path, "/b");

  ASSERT_TRUE(manager.RemoveTimeTask("FiRsT"));
  EXPECT_FALSE(manager.HasTimeTask("first"));
  EXPECT_FALSE(manager.RemoveTimeTask("first"));
  EXPECT_EQ(targets(3), (std::vector<std::string>{"SECOND " + http.url("/b")}));
  // The other one keeps running.
  const std::size_t before = http.requestCount();
  ASSERT_TRUE(http.waitForRequests(before + 2, 20s));

  ASSERT_TRUE(manager.RemoveTimeTask("second"));
  EXPECT_FALSE(manager.GetTimeTaskItem(3));
  EXPECT_TRUE(wextest::waitUntil([&] { return group.expired(); })) << "the group stopped";
}

TEST_F(TimetaskManagerTest, UpdateTimeTaskByOperation) {
  setTimeTaskMinute(0ms);
  const std::string quoted = "o'k\\";
  task("active", 5, http.url("/a"));
  task("inactive", 5, http.url("/a"), "http", 0);
  task(quoted, 6, http.url("/b?t=[saas_id]"), "http", 1, "S'9");
  struct Step {
    const char* oper;
    std::string id;
    bool result;
    bool loadedAfter;
  };
  const std::vector<Step> steps = {
      {"0", "active", true, true},
      {"0", "ACTIVE", false, true},     // loaded already
      {"0", "inactive", false, false},  // row not active
      {"0", "missing", false, false},
      {"1", "missing", false, false},   // not loaded: nothing read
      {"1", "active", true, true},      // removed and read again
      {"2", "Active", true, false},
      {"2", "active", false, false},
      {"7", "active", false, false},
      {"-1", "active", false, false},
      {"abc", "active", true, true},    // no number reads as 0: add
      {"0", quoted, true, true},
      {"2", quoted, true, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.oper) + " " + s.id);
    EXPECT_EQ(manager.UpdateTimeTask(s.oper, s.id), s.result);
    EXPECT_EQ(manager.HasTimeTask(s.id), s.loadedAfter);
  }
  ASSERT_TRUE(manager.UpdateTimeTask("0", quoted));
  EXPECT_EQ(targets(6), (std::vector<std::string>{"O'K\\ " + http.url("/b?t=S'9")}));

  // A row no longer active is removed by an update and not added again.
  task("active", 5, http.url("/a"), "http", 0);
  EXPECT_FALSE(manager.UpdateTimeTask("1", "active"));
  EXPECT_FALSE(manager.HasTimeTask("active"));
  EXPECT_FALSE(manager.GetTimeTaskItem(5));

  LogCapture log;
  rig.system.exec("DROP TABLE sys_time_task");
  EXPECT_FALSE(manager.UpdateTimeTask("1", quoted));
  EXPECT_TRUE(log.contains("TimetaskManager::UpDateTimeTaskTargetItemFromDB error "));
}

TEST_F(TimetaskManagerTest, AChangedPeriodMovesTheTaskToAnotherGroup) {
  setTimeTaskMinute(0ms);
  task("mover", 10, http.url("/a"));
  task("stayer", 10, http.url("/b"));
  task("alone", 20, http.url("/b"));
  ASSERT_TRUE(manager.InitData());
  const auto ten = manager.GetTimeTaskItem(10);
  const std::weak_ptr<TimeTaskItem> twenty = manager.GetTimeTaskItem(20);

  task("mover", 20, http.url("/a"));
  ASSERT_TRUE(manager.UpdateTimeTask("1", "mover"));
  EXPECT_EQ(manager.GetTimeTaskItem(10), ten);
  EXPECT_EQ(targets(10), (std::vector<std::string>{"STAYER " + http.url("/b")}));
  EXPECT_EQ(targets(20), (std::vector<std::string>{"ALONE " + http.url("/b"), "MOVER " + http.url("/a")}));

  // The only task of a group moves: the old group stops, a new one starts.
  task("alone", 30, http.url("/b"));
  ASSERT_TRUE(manager.UpdateTimeTask("1", "alone"));
  task("mover", 30, http.url("/a"));
  ASSERT_TRUE(manager.UpdateTimeTask("1", "mover"));
  EXPECT_FALSE(manager.GetTimeTaskItem(20));
  EXPECT_TRUE(wextest::waitUntil([&] { return twenty.expired(); }));
  EXPECT_EQ(targets(30), (std::vector<std::string>{"ALONE " + http.url("/b"), "MOVER " + http.url("/a")}));
  EXPECT_EQ(manager.GetTimeTaskItem(30)->GetPeriod(), 30);
}

TEST_F(TimetaskManagerTest, ASlowTargetDoesNotHoldUpUpdateTimeTask) {
  wextest::Gate gate;
  http.post("/slow", [&](const wextest::HttpRequest&, wextest::HttpResponse&) { gate.wait(); });
  // Rows come back in id order: the slow target is posted first.
  task("a-slow", 3, http.url("/slow"));
  task("b-fast", 3, http.url("/a"));
  ASSERT_TRUE(manager.InitData());
  ASSERT_TRUE(http.waitForRequests(1, 20s));

  // The group is inside the slow POST now; changes to it and to the
  // manager go through at once.
  task("c-late", 3, http.url("/b"));
  auto changes = std::async(std::launch::async, [&] {
    return manager.UpdateTimeTask("2", "b-fast") && manager.UpdateTimeTask("0", "c-late") &&
           manager.HasTimeTask("c-late") && !manager.HasTimeTask("b-fast");
  });
  ASSERT_EQ(changes.wait_for(20s), std::future_status::ready) << "held up by the slow target";
  EXPECT_TRUE(changes.get());
  EXPECT_EQ(targets(3), (std::vector<std::string>{"A-SLOW " + http.url("/slow"), "C-LATE " + http.url("/b")}));
  gate.open();

  // The next run posts the slow target and the late one; the fast one,
  // removed during the first run, is not posted.
  ASSERT_TRUE(http.waitForRequests(3, 20s));
  const auto seen = http.requests();
  EXPECT_EQ(seen[1].path, "/slow");
  EXPECT_EQ(seen[2].path, "/b");
}

TEST_F(TimetaskManagerTest, HttpsTargetsUseTheConfiguredCaFile) {
  FakeHttp::Options tls;
  tls.tls = true;
  FakeHttp https(tls);
  https.post("/s", ok);
  LogCapture log;

  // A group made before the setting gets it too.
  setTimeTaskMinute(0ms);
  task("before", 3, https.url("/s"));
  ASSERT_TRUE(manager.InitData());
  manager.SetCaFile(https.caFile());
  const auto before = manager.GetTimeTaskItem(3);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->DoTask(before->GetTargets().front()));

  // A group made after it posts on its own timer.
  setTimeTaskMinute(10ms);
  task("after", 4, https.url("/s?after"));
  ASSERT_TRUE(manager.UpdateTimeTask("0", "after"));
  ASSERT_TRUE(https.waitForRequests(2, 20s));
  EXPECT_EQ(https.requests()[1].query, "after");
  EXPECT_FALSE(log.contains("DoTask httpPost error"));

  // Without the setting the test CA is trusted by nothing.
  setTimeTaskMinute(0ms);
  TimetaskManager untrusting(&rig.db);
  ASSERT_TRUE(untrusting.UpdateTimeTask("0", "before"));
  const auto group = untrusting.GetTimeTaskItem(3);
  EXPECT_FALSE(group->DoTask(group->GetTargets().front()));
  EXPECT_TRUE(log.contains("TimeTaskItem::DoTask httpPost error:  strUrl=" + https.url("/s") + ","));
}
