// The group server on an ODBC back end (the SQL Server kind, through
// unixODBC and the MariaDB driver): groups are made and dissolved all or
// nothing, and group messages are stored, their rows in one transaction.
#include <filesystem>

#include <gtest/gtest.h>

#include "GroupServerRig.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/OdbcDataSources.h"

namespace groupe2e {
namespace {

class GroupOdbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& db = wextest::MariaDbFixture::instance();
    // The SQL Server kind names its data source itself; this one reaches the
    // tests' MariaDB, where its schema statement ("use") chooses the database.
    odbc.write("odbcinst.ini", std::string("[SQL Server]\nDriver = ") +
                                   wextest::OdbcDataSources::mariaDbDriverPath() + "\n");
    odbc.write("odbc.ini", "[SQLDsn]\nDriver = SQL Server\nServer = " + db.host() + "\nPort = " +
                               std::to_string(db.port()) +
                               "\nINITSTMT = SET SESSION sql_mode=CONCAT(@@sql_mode,',NO_BACKSLASH_ESCAPES')\n");
    BackendRigOptions o;
    o.systemIniOverrides = {{"DBType", "sqlserver"}};
    o.env = {"ODBCSYSINI=" + odbc.path(), "ODBCINI=" + odbc.file("odbc.ini")};
    rig = std::make_unique<GroupServerRig>(o);
    ASSERT_NO_FATAL_FAILURE(startOrFail(*rig));
    login = std::make_unique<GroupLink>(rig->link("2", "LoginE2E"));
  }

  wextest::TempDir odbc{"group-odbc"};
  std::unique_ptr<GroupServerRig> rig;
  std::unique_ptr<GroupLink> login;
};

TEST_F(GroupOdbcTest, GroupsAndMessagesOnODBC) {
  auto r = login->ask(401, {"1", "Tom's"}, {{"ssids", "T1"}, {"ssid1_userinfos", "m1;M'1"}, {"vistace", ""}}, "snd");
  ASSERT_EQ("0", codeOf(r)) << rig->report();
  ASSERT_NE(std::string::npos, rig->server->out().find("OdbcConnectionPool::initConnection")) << "the ODBC pool";
  const std::string gid = r->params_.at(2);
  EXPECT_EQ((std::vector<std::string>{"Tom's|1|0"}),
            rig->rows("SELECT GROUP_NAME, GROUP_TYPE, GROUP_VISITER_ACE FROM hs_group"));

  r = login->ask(419, {gid}, {{"MsgID", "O1"}, {"Attachments", "a/1/2/GUID/t"}}, "snd", "1", "it's \\");
  ASSERT_EQ("0", codeOf(r));
  ASSERT_TRUE(wextest::waitUntil([&] { return !rig->rows("SELECT GID FROM im_group_msg").empty(); }))
      << rig->report();
  EXPECT_EQ((std::vector<std::string>{"O1|it's \\|1"}), rig->rows("SELECT GID, CONTENT, ATTACHMENT_COUNT FROM im_group_msg"));
  EXPECT_EQ((std::vector<std::string>{"GUID"}), rig->rows("SELECT FILEGUID FROM im_group_msg_attachment"));
  EXPECT_EQ(2u, login->take(804, 2).size());
  r = login->ask(640, {}, {{"msgid", "O1"}, {"groupid", gid}}, "snd");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("0", r->params_.at(0));
  EXPECT_EQ("GUID,", header(*r, "fguid"));

  // A failing later statement takes the earlier ones back.
  rig->execPlain("CREATE TRIGGER keep_group BEFORE DELETE ON hs_group FOR EACH ROW "
                 "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'");
  const auto before = rig->groupTables();
  EXPECT_EQ("501", codeOf(login->ask(404, {gid, "Tom's"}, {}, "snd")));
  EXPECT_EQ(before, rig->groupTables());
}

}  // namespace
}  // namespace groupe2e
