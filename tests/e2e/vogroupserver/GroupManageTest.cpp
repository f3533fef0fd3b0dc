// Groups made, handed over, dissolved and filled (401, 407, 404, 417), on a
// login server's link: what is stored, the answers, and the notices; an
// error leaves the tables as they were.
#include <gtest/gtest.h>

#include "GroupServerRig.h"

namespace groupe2e {
namespace {

// Each test gets its own server with a logged-in login server link, so the row counts and the
// silence checks see only what that test caused.
class GroupManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startOrFail(rig));
    login = std::make_unique<GroupLink>(rig.link("2", "LoginE2E"));
  }

  GroupServerRig rig;
  // Declared after rig, so it is destroyed first and the link is gone before the server it talks
  // to.
  std::unique_ptr<GroupLink> login;
};

TEST_F(GroupManageTest, CreationAddsTheListedUsersOnceAndAnnouncesTheGroup) {
  // Of the seven entries only u1 and u3 are added: u2 has no name part, ;Bob no id, REQ is the
  // requester in another case, U1 repeats u1, and ../x is no plain name. The quotes and trailing
  // backslashes would break an SQL literal that was not escaped.
  auto r = login->ask(401, {"1", "Team 'A' \\"},
                      {{"ssids", "T1"},
                       {"ssid1_userinfos", "u1;Ann|u2|;Bob|REQ;Me|u3;Cid|U1;Again|../x;Bad"},
                       {"Desc", "it's \\'ours\\"},
                       {"usercount", "200"}},
                      "req", "1");
  ASSERT_EQ("0", codeOf(r)) << rig.report();
  ASSERT_EQ(4u, r->params_.size());
  EXPECT_EQ("1", r->params_[0]);
  EXPECT_EQ("Team 'A' \\", r->params_[1]);
  const std::string gid = r->params_[2];
  EXPECT_EQ((std::vector<std::string>{"req|Name req", "u1|Ann", "u3|Cid"}),
            rig.rows("SELECT USER_ID, USER_NICK FROM hs_group_member WHERE GROUP_ID = " + SqlQuoted(gid) +
                     " ORDER BY USER_ID"));
  EXPECT_EQ((std::vector<std::string>{"Team 'A' \\|it's \\'ours\\|1|req|1"}),
            rig.rows("SELECT GROUP_NAME, GROUP_DESC, GROUP_TYPE, GROUP_CREATE_ID, GROUP_STATUS FROM hs_group"));
  const auto notices = login->take(803, 3);
  // The number after the colon is a platform mask: 1 pc, 2 mob, 3 both. The requester asked from
  // platform 1 (pc), so only its mob side is told.
  EXPECT_EQ((std::vector<std::string>{"req:2", "u1:3", "u3:3"}), GroupLink::receivers(notices));
  for (const auto& n : notices) {
    EXPECT_EQ("EGC", n->params_.at(0));
    EXPECT_EQ(gid, n->params_.at(1));
    EXPECT_EQ("3", n->params_.back()) << "the member count";
  }
}

TEST_F(GroupManageTest, RefusedCreationsStoreNothing) {
  struct Case {
    const char* what;
    Params params;
    Headers headers;
    const char* code;
  } cases[] = {
      {"a name of 101 bytes", {"1", std::string(101, 'n')}, {{"ssids", "T1"}}, "201"},
      {"no ssids", {"1", "Team"}, {}, "201"},
      {"a type that is no number", {"x1", "Team"}, {{"ssids", "T1"}}, "201"},
      {"an access value that is no number", {"1", "Team"}, {{"ssids", "T1"}, {"vistace", "1 OR 1"}}, "201"},
      {"one parameter", {"1"}, {{"ssids", "T1"}}, "220"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, codeOf(login->ask(401, c.params, c.headers, "req")));
  }
  EXPECT_TRUE(rig.groupTables().empty());
  // Must come before the creation below, which succeeds and announces a group of its own.
  EXPECT_TRUE(login->take(803, 1, Millis(200)).empty());
  // A name of exactly 100 bytes is taken.
  EXPECT_EQ("0", codeOf(login->ask(401, {"1", std::string(100, 'n')}, {{"ssids", "T1"}}, "req")));
}

TEST_F(GroupManageTest, ATenantHoldsAtMostFiftyThousandGroups) {
  // Seeds 49999 rows through MariaDB's sequence table, so the next creation is number 50000 and
  // still fits, and the one after it gets 720.
  rig.execPlain("INSERT INTO hs_group (GROUP_ID) SELECT CONCAT('seed', seq) FROM seq_1_to_49999");
  EXPECT_EQ("0", codeOf(login->ask(401, {"1", "Last"}, {{"ssids", "T1"}}, "req")));
  EXPECT_EQ("720", codeOf(login->ask(401, {"1", "One more"}, {{"ssids", "T1"}}, "req")));
  EXPECT_EQ((std::vector<std::string>{"50000"}), rig.rows("SELECT COUNT(*) FROM hs_group"));
}

TEST_F(GroupManageTest, DissolvingAndHandingOverAreAllOrNothing) {
  rig.addGroup("G1", "Team", "1", "own");
  rig.addMembers("G1", {"own", "u1", "u2"});
  const auto before = rig.groupTables();
  // Only the owner may.
  EXPECT_EQ("912", codeOf(login->ask(404, {"G1", "Team"}, {}, "u1")));
  EXPECT_EQ("912", codeOf(login->ask(407, {"G1"}, {{"OwID", "u1"}}, "u1")));
  // The group row cannot go: the member rows deleted before it come back.
  rig.execPlain("CREATE TRIGGER keep_group BEFORE DELETE ON hs_group FOR EACH ROW "
                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'");
  EXPECT_EQ("501", codeOf(login->ask(404, {"G1", "Team"}, {}, "own")));
  rig.execPlain("CREATE TRIGGER keep_owner BEFORE UPDATE ON hs_group FOR EACH ROW "
                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'");
  EXPECT_EQ("501", codeOf(login->ask(407, {"G1"}, {{"OwID", "u1"}, {"OwName", "U one"}}, "own")));
  // Compares whole tables after both failures: a member row lost by the dissolving or an owner
  // changed by the handover would show here.
  EXPECT_EQ(before, rig.groupTables());
  EXPECT_TRUE(login->take(803, 1, Millis(200)).empty()) << "no notice of a change that did not happen";
  rig.execPlain("DROP TRIGGER keep_group; DROP TRIGGER keep_owner");

  // OWN passes as the owner own, so the owner check ignores case. Platform 5 is the mob side,
  // which leaves mask 1 for the requester.
  auto r = login->ask(407, {"G1"}, {{"OwID", "u1"}, {"OwName", "U one"}, {"OwSSID", "T1"}}, "OWN", "5");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ((Params{"G1", "u1"}), r->params_);
  auto egt = login->take(803, 3);
  EXPECT_EQ((std::vector<std::string>{"OWN:1", "u1:3", "u2:3"}), GroupLink::receivers(egt));
  EXPECT_EQ("EGT", egt.at(0)->params_.at(0));
  EXPECT_EQ((std::vector<std::string>{"u1|U one"}), rig.rows("SELECT GROUP_CREATE_ID, GROUP_CREATE_NAME FROM hs_group"));

  // u1 was refused this same request above and may make it now, as the handover stored it as
  // owner. The answer repeats the name given, not the stored Team.
  r = login->ask(404, {"G1", "Name given"}, {}, "u1", "6");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ((Params{"G1", "Name given"}), r->params_);
  auto egf = login->take(803, 3);
  // The members are told although their rows are gone, so the receivers have to be read before the
  // delete. Platform 6 is neither pc nor mob, so u1 gets the full mask 3.
  EXPECT_EQ((std::vector<std::string>{"u1:3", "own:3", "u2:3"}), GroupLink::receivers(egf));
  EXPECT_TRUE(rig.groupTables().empty());
}

TEST_F(GroupManageTest, InvitationKeepsTheGroupWithinItsCapacity) {
  rig.addGroup("G1", "Team", "1", "own");
  rig.execPlain("UPDATE hs_group SET GROUP_USERCOUNT = '10'");
  rig.addMembers("G1", {"own", "m1", "m2", "m3", "m4", "m5", "m6", "m7"});
  const auto before = rig.groupTables();
  // 8 members and 3 new ones make 11, over the capacity of 10: the whole invitation is refused,
  // not filled up to the limit.
  EXPECT_EQ("720", codeOf(login->ask(417, {"G1", "Team"}, {{"ssid1_userinfos", "n1;A|n2;B|n3;C"}}, "own")));
  EXPECT_EQ(before, rig.groupTables());
  // An existing member and a repeated entry do not count.
  auto r = login->ask(417, {"G1", "Team"}, {{"ssid1_userinfos", "n1;A|M1;Again|n2;B|N1;Twice|bad"}}, "own", "1");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ((std::vector<std::string>{"10"}), rig.rows("SELECT COUNT(*) FROM hs_group_member"));
  // Only n1 and n2 count, so 8 + 2 = 10 just fits. Their notices arrive before those of the 8
  // earlier members, and the two takes depend on that order.
  auto nua = login->take(803, 2);
  EXPECT_EQ((std::vector<std::string>{"n1:3", "n2:3"}), GroupLink::receivers(nua));
  EXPECT_EQ("NUA", nua.at(0)->params_.at(0));
  EXPECT_EQ("10", nua.at(0)->params_.back());
  auto eua = login->take(803, 8);
  ASSERT_EQ(8u, eua.size());
  EXPECT_EQ("own:2", GroupLink::receivers(eua).front());
  // The earlier members get the list as it was sent, with the skipped entries still in it.
  EXPECT_EQ("n1;A|M1;Again|n2;B|N1;Twice|bad", header(*eua.front(), "ssid1_userinfos"));

  // An empty capacity does not mean unlimited: the invitation is refused as for a full group.
  rig.execPlain("UPDATE hs_group SET GROUP_USERCOUNT = ''");
  EXPECT_EQ("720", codeOf(login->ask(417, {"G1", "Team"}, {{"ssid1_userinfos", "n9;Z"}}, "own")));
}

}  // namespace
}  // namespace groupe2e
