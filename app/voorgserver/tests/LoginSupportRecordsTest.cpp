// The login path's small stores on the directory clock: scan codes, SMS
// codes, the monthly login log, the single-column writes to hs_user and the
// device of a cached user.
#include <atomic>
#include <cctype>
#include <thread>

#include "core/Gate.h"
#include "core/IoPools.h"
#include "support/LoadedTenant.h"

using namespace directorytest;

namespace {

const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

class LoginSupportRecordsTest : public LoadedTenant {
 protected:
  void SetUp() override {
    // The tenant keeps a login log: server_config bit 0x2.
    BackendRig::addImConfig(db, "server_config", "3");
    // The base set-up comes after the row is written, so the tenant is loaded with flags 3, which
    // include bit 0x2.
    LoadedTenant::SetUp();
  }
  // Replaces the configuration of the live tenant object and leaves the stored row alone, so the
  // change counts at once without a reload.
  void setServerConfig(const std::string& flags) {
    TorvikServer::WexCommon::SysSaasConfigItem config;
    config.SetConfigValue("server_config", flags, "system");
    d.rig.sys.GetSysSaasItem("T1")->SetSaasConfig(config);
  }
  std::size_t logTables() { return db.query("SHOW TABLES LIKE 'im_log_%'").size(); }
};

TEST_F(LoginSupportRecordsTest, ScanCodesAreConfirmedOnceWithinTheirAge) {
  users.AddScanCode("c1", 1000);
  users.AddScanCode("c1", 1005);
  EXPECT_EQ(1000, users.GetScanCodeTime("c1")) << "a code keeps its first time";
  users.AddScanCode("c2", 1000);
  // Moving this variable moves the directory clock, so ages are exact and no test has to sleep.
  // The limit is inclusive: 1120 - 1000 = 120 still passes.
  now = 1120;
  EXPECT_TRUE(users.ConfirmScanCode("c1")) << "120 seconds old";
  EXPECT_FALSE(users.ConfirmScanCode("c1")) << "a code confirms once";
  now = 1121;
  EXPECT_FALSE(users.ConfirmScanCode("c2")) << "121 seconds old";
  // Confirming takes the code out before or besides judging its age, so a late code cannot be
  // tried again. A time of 0 is the answer for a code that is not there.
  EXPECT_EQ(0, users.GetScanCodeTime("c2")) << "a refused code is gone too";
  EXPECT_FALSE(users.ConfirmScanCode("never"));
  users.AddScanCode("c3", 7);
  users.RemoveScanCode("c3");
  EXPECT_EQ(0, users.TakeScanCode("c3"));

  // The sweep at T keeps T-120 and drops T-121.
  now = 5000;
  users.AddScanCode("kept", 4880);
  users.AddScanCode("dropped", 4879);
  // The sweep has the same limit as ConfirmScanCode, so it does not take away a code that could
  // still be confirmed: 5000 - 4880 = 120 stays, 5000 - 4879 = 121 goes.
  users.CheckScanCodeTimeout();
  EXPECT_EQ(4880, users.GetScanCodeTime("kept"));
  EXPECT_EQ(0, users.GetScanCodeTime("dropped"));
  users.RemoveScanCode("kept");
}

TEST_F(LoginSupportRecordsTest, TheSweepDropsExpiredSmsCodesOnTheDirectoryClock) {
  now = 1000;
  // The two calls take their time in different units: this one as text in microseconds, 1000 *
  // 1000000 = 1000000000, the next one as a number in seconds.
  tenant()->AddSMSCode("g1", "139", "111111", 120, "1000000000");
  tenant()->AddSMSLoginCode("140", "222222", 1000);
  now = 1120;
  users.CheckSMSCodeTimeout(120);
  EXPECT_EQ(1u, tenant()->SMSCodeCount());
  EXPECT_EQ(1u, tenant()->SMSLoginCodeCount());
  now = 1121;
  users.CheckSMSCodeTimeout(120);
  EXPECT_EQ(0u, tenant()->SMSCodeCount());
  EXPECT_EQ(0u, tenant()->SMSLoginCodeCount());
}

TEST_F(LoginSupportRecordsTest, OfTwoThreadsTakingOneCodeOneWins) {
  for (int round = 0; round < 200; ++round) {
    const std::string code = "race" + std::to_string(round);
    users.AddScanCode(code, 1700000000);
    wextest::Gate gate;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        gate.wait();
        // Finding and removing the code must be one step; if they were two, both threads could
        // find it before either removed it. The counter is atomic because both threads may reach
        // it.
        if (users.ConfirmScanCode(code)) ++winners;
      });
    gate.open();
    for (auto& t : threads) t.join();
    ASSERT_EQ(1, winners.load()) << code;
  }
}

TEST_F(LoginSupportRecordsTest, SmsCodesAreSixDigitsAndRowsBelongToOneTenant) {
  std::set<std::string> seen;
  bool leadingZero = false;
  // With evenly spread codes one in ten starts with 0, so 2000 draws without any are practically
  // impossible. About two repeats are expected, 2000 * 1999 / 2 pairs over 1000000 codes, which
  // leaves the bound of 1900 far away from chance failures.
  for (int i = 0; i < 2000; ++i) {
    const std::string code = UserMgr::GenSMSCode();
    ASSERT_EQ(6u, code.size()) << code;
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold.
    for (char c : code) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << code;
    leadingZero = leadingZero || code[0] == '0';
    seen.insert(code);
  }
  EXPECT_TRUE(leadingZero) << "codes below 100000 keep their zeros";
  EXPECT_GT(seen.size(), 1900u);

  // The number has a row under another tenant: this tenant gets its own.
  exec("INSERT INTO IM_SMSCode (GID, USER_SAASID, VERY_CODE, USER_MOBILE, VERY_TIMESPAN, CREATE_DATE) VALUES "
       "('old','OTHER','111111','139',60,'1')");
  ASSERT_TRUE(users.SaveSMSCodeDB("T1", "g1", "139", "222222", 120, "1700000000000000"));
  EXPECT_EQ("111111", column("SELECT VERY_CODE FROM IM_SMSCode WHERE GID = 'old'"));
  EXPECT_EQ("222222", column("SELECT VERY_CODE FROM IM_SMSCode WHERE USER_SAASID = 'T1' AND USER_MOBILE = '139'"));
  EXPECT_EQ("g1", column("SELECT GID FROM IM_SMSCode WHERE USER_SAASID = 'T1'"));
  // Saved again: the same row, with its GID.
  ASSERT_TRUE(users.SaveSMSCodeDB("T1", "g2", "139", "333333", 90, "1700000001000000"));
  // The row is found by tenant and number, so the offered g2 is ignored while code, lifetime and
  // date are overwritten. The two rows are this one and the other tenant's.
  EXPECT_EQ(2u, count("IM_SMSCode"));
  EXPECT_EQ("g1", column("SELECT GID FROM IM_SMSCode WHERE USER_SAASID = 'T1'"));
  EXPECT_EQ("333333", column("SELECT VERY_CODE FROM IM_SMSCode WHERE GID = 'g1'"));
  EXPECT_EQ("90", column("SELECT VERY_TIMESPAN FROM IM_SMSCode WHERE GID = 'g1'"));
  EXPECT_EQ("1700000001000000", column("SELECT CREATE_DATE FROM IM_SMSCode WHERE GID = 'g1'"));
  EXPECT_FALSE(users.SaveSMSCodeDB("NOPE", "g3", "139", "1", 120, "1"));
}

TEST_F(LoginSupportRecordsTest, ALoginAndALogoutAcrossAMonthEndGoToTwoTables) {
  // Text without a number counts as time 0, January 1970. The time is in microseconds and the
  // month in UTC. For -1 the division has to round down: cutting towards zero would give second 0
  // and the wrong month, instead of December 1969.
  EXPECT_EQ("im_log_197001", UserMgr::GetLoginLogTableName("no digits"));
  EXPECT_EQ("im_log_202401", UserMgr::GetLoginLogTableName("1706745599999999"));
  EXPECT_EQ("im_log_202402", UserMgr::GetLoginLogTableName("1706745600000000"));
  EXPECT_EQ("im_log_196912", UserMgr::GetLoginLogTableName("-1"));

  now = 1706745599;  // 2024-01-31 23:59:59 UTC
  ASSERT_TRUE(users.AddLoginLogDB("T1", "U01", "Ann 'A'", 1, 1, "00-11", "10.0.0.1"));
  now = 1706745600;
  // One second later the same user's logout lands in February's table, so whoever pairs logins
  // with logouts has to read both months.
  ASSERT_TRUE(users.AddLoginLogDB("T1", "U01", "Ann 'A'", 1, 2, "00-11", "10.0.0.1"));
  ASSERT_TRUE(users.AddLoginLogDB("T1", "U02", "Bob", 4, 1, "", "10.0.0.2")) << "the month's table exists now";
  EXPECT_EQ(2u, logTables());
  const auto january = db.query("SELECT LOG_ID, USER_NAME, LOG_ACTION, LOG_CREATE_DATE, LOG_MAC, LOG_IP, LOG_STATUS "
                                "FROM im_log_202401");
  ASSERT_EQ(1u, january.size());
  // 36 characters is the length of a UUID written with hyphens. The id differs on each run, so
  // only its length and upper case are checked, and the comparison below starts at the second
  // column.
  EXPECT_EQ(36u, january[0][0].size());
  EXPECT_EQ(TorvikServer::WexCommon::ToUpperCopy(january[0][0]), january[0][0]);
  EXPECT_EQ((std::vector<std::string>{"Ann 'A'", "1", "1706745599000000", "00-11", "10.0.0.1", "1"}),
            std::vector<std::string>(january[0].begin() + 1, january[0].end()));
  const auto february = db.query("SELECT USER_ID, LOG_ACTION FROM im_log_202402 ORDER BY USER_ID");
  EXPECT_EQ((wextest::SqlRows{{"U01", "2"}, {"U02", "1"}}), february);

  // Without bit 0x2 no table is touched.
  exec("DROP TABLE im_log_202401, im_log_202402");
  // Flags 1 leave bit 0x2 clear. The tables were dropped first, so one found afterwards could only
  // come from the refused call.
  setServerConfig("1");
  EXPECT_FALSE(users.AddLoginLogDB("T1", "U01", "Ann", 1, 1, "", ""));
  EXPECT_EQ(0u, logTables());
  EXPECT_FALSE(users.AddLoginLogDB("NOPE", "U01", "Ann", 1, 1, "", ""));
}

TEST_F(LoginSupportRecordsTest, SingleColumnsOfHsUserAndTheCachedDevice) {
  ASSERT_TRUE(users.UpdateUserStatusDB("T1", "U01", 1, 1234567));
  EXPECT_EQ("1", userColumn("USER_STATUS", "U01"));
  EXPECT_EQ("1234567", userColumn("USER_MODIFY_DATE", "U01"));
  const std::string pwd = "p'w\\'d\\";
  ASSERT_TRUE(users.UpdateUserPwdDB("T1", "U01", 2, pwd));
  EXPECT_EQ(pwd, userColumn("USER_PWD", "U01"));
  EXPECT_EQ("2", userColumn("USER_PWD_TYPE", "U01"));
  EXPECT_EQ("0", userColumn("CHANGE_PWD", "U01"));
  ASSERT_TRUE(users.UpdateUserModfiyDateDB("T1", "U01", 99));
  EXPECT_EQ("99", userColumn("USER_MODIFY_DATE", "U01"));
  EXPECT_FALSE(users.UpdateUserModfiyDateDB("T1", "", 99));
  EXPECT_TRUE(log.contains("UpdateUserModfiyDateDB: strSSID or strUserID empty,strSSID=T1,strUserID="));

  ASSERT_TRUE(users.UpdateUserDeviceDB("T1", "U01", "dev-'1'"));
  EXPECT_EQ("dev-'1'", userColumn("USER_DEVICE", "U01"));
  // The refresh reads the row again, which brings the stored device into the cached user.
  ASSERT_TRUE(users.UpdateCacheUserInfo("T1", "U01"));
  EXPECT_EQ("dev-'1'", user("U01")->GetDevice());
  // An empty device is a valid value that clears the cached one, whereas an empty user id is
  // refused below.
  ASSERT_TRUE(users.UpdateCacheUserDevice("T1", "u01", ""));
  EXPECT_EQ("", user("U01")->GetDevice());
  EXPECT_EQ("dev-'1'", userColumn("USER_DEVICE", "U01")) << "the cache only";
  EXPECT_FALSE(users.UpdateCacheUserDevice("T1", "U99", ""));
  EXPECT_FALSE(users.UpdateCacheUserDevice("T1", "", ""));
  EXPECT_FALSE(users.UpdateCacheUserDevice("NOPE", "U01", ""));
}

TEST_F(LoginSupportRecordsTest, NoPasswordOrCodeReachesTheLog) {
  const std::string pwd = "very-secret-pw";
  // Not six digits, which a log line's time could hold by chance.
  const std::string code = "sms-code-7e1f";
  users.UpdateUserPwdDB("T1", "U01", 1, pwd);
  users.UpdateUserPwdDB("NOPE", "U01", 1, pwd);
  users.SaveSMSCodeDB("T1", "g1", "138", code, 120, "1");
  users.SaveSMSCodeDB("NOPE", "g1", "138", code, 120, "1");
  // With the table renamed the statement itself fails, which covers error lines that might quote
  // the SQL text and the code within it. The unknown tenant above covers the failure before any
  // statement runs.
  exec("RENAME TABLE IM_SMSCode TO sms_gone");
  users.SaveSMSCodeDB("T1", "g2", "138", code, 120, "1");
  users.AddLoginLogDB("T1", "U01", "Ann", 1, 1, "", "");
  const std::string text = log.text();
  EXPECT_EQ(std::string::npos, text.find(pwd));
  EXPECT_EQ(std::string::npos, text.find(code));
}

}  // namespace
