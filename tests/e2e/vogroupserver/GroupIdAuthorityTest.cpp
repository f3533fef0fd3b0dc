// One authority for the group messages' ids, on a group server whose cache
// keeps almost nothing (a byte budget of one byte) and whose commits wait at
// the storing stage's gate when a test closes it: a resend of a message
// still being stored waits for the first's outcome, is answered as the
// first when it is kept and is stored as a message of its own when it is
// not, never taking the first's files; ids of two tenants are apart, and a
// tenant's id in any case is one id.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "GroupServerRig.h"
#include "common/MessageStore.h"
#include "common/StorePaths.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/SystemRows.h"

namespace groupe2e {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSecond = "T2";

class GroupIdAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openGate();
    BackendRigOptions options;
    options.env = {"WEX_TEST_STORE_GATE=" + gate};
    options.extraSettings = {{"MsgCacheBytes", "1"}};
    rig = std::make_unique<GroupServerRig>(options);
    rig->system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES (" +
                     SqlQuoted(kSecond) + ", 'Tenant two', " + SqlQuoted(second.name()) + ", 1)");
    for (const wextest::TestDatabase* tenant : std::vector<const wextest::TestDatabase*>{&rig->tenant, &second}) {
      wextest::addGroupRow(*tenant, "G1", "Team", "1", "owner");
      wextest::addGroupMembers(*tenant, "G1", {"snd", "m1", "m2"});
    }
    ASSERT_NO_FATAL_FAILURE(startOrFail(*rig));
  }

  void openGate() const { std::ofstream(gate) << "open"; }
  void closeGate() const { fs::remove(gate); }

  std::string msgFile(const std::string& tenant, const std::string& id) const {
    return rig->dataPath() + "/" + TorvikServer::WexCommon::MessageFolderOfToday(tenant) + "/" + id + ".msg";
  }
  std::string noticeFile(const std::string& user, const char* platform, const std::string& id) const {
    return TorvikServer::WexCommon::NoticeFolder(rig->dataPath(), kTenant, user, platform) + "/" + id + ".nte";
  }
  // A send of the user on a link of its own, answered on a thread of its
  // own: the first of two that meet in the stage.
  std::thread sendApart(RequestPtr& answer, const std::string& id, const std::string& user, const std::string& body) {
    links.push_back(std::make_unique<GroupLink>(rig->link("2", "LoginE2E" + std::to_string(links.size()))));
    GroupLink* link = links.back().get();
    // Answered only once the gate opens.
    link->answerLimit = Millis(30000);
    return std::thread([&answer, link, id, user, body] {
      answer = link->ask(419, {"G1"}, {{"MsgID", id}}, user, "1", body);
    });
  }
  // The first send of snd's id held at its commit, another message pushing
  // its record out of the cache, then the resend of the id, which waits for
  // the first; the gate then opens. The answers to both.
  std::pair<RequestPtr, RequestPtr> resendWhileTheFirstIsHeld(const std::string& id, const std::string& firstBody,
                                                              const std::string& againBody) {
    closeGate();
    RequestPtr first, filler, again;
    std::thread a = sendApart(first, id, "snd", firstBody);
    EXPECT_TRUE(wextest::waitUntil([&] { return fs::exists(noticeFile("m1", "pc", id)); }));
    std::thread b = sendApart(filler, "FILL-" + id, "m2", "filler");
    EXPECT_TRUE(wextest::waitUntil([&] { return fs::exists(noticeFile("m1", "pc", "FILL-" + id)); }));
    std::thread c = sendApart(again, id, "snd", againBody);
    EXPECT_TRUE(rig->logged("message id " + id + " is being stored; this send waits for it"));
    openGate();
    a.join();
    b.join();
    c.join();
    return {first, again};
  }
  // The message answered sent, as stored: its row, its file and its
  // members' notices, of the send answered at sendDate.
  void expectKeptWhole(const std::string& id, const std::string& body, const std::string& sendDate) const {
    EXPECT_EQ((std::vector<std::string>{id + "|" + body}),
              rig->rows("SELECT GID, CONTENT FROM im_group_msg WHERE GID = " + SqlQuoted(id)));
    ASSERT_TRUE(fs::exists(msgFile(kTenant, id))) << "the message answered sent has its file";
    EXPECT_NE(std::string::npos, wextest::readFile(msgFile(kTenant, id)).find(body));
    EXPECT_EQ(sendDate, noticedSendDate("m1", id)) << "and its notices";
    EXPECT_TRUE(fs::exists(noticeFile("m1", "mob", id)));
  }
  // What the member's notice of the message holds: its send date.
  std::string noticedSendDate(const std::string& user, const std::string& id) const {
    TorvikServer::WexCommon::StoredNotice stored;
    if (!TorvikServer::WexCommon::MessageStore(rig->dataPath()).LoadNotifyMsg(noticeFile(user, "pc", id), stored) ||
        stored.params.size() < 7)
      return "no notice";
    return stored.params[6];
  }

  wextest::TempDir gateDir{"gid-gate"};
  const std::string gate = gateDir.file("open");
  wextest::TestDatabase second{"gids", true};
  std::unique_ptr<GroupServerRig> rig;
  std::vector<std::unique_ptr<GroupLink>> links;
};

// The first send held at the commit, its record pushed out of the cache by
// another message: the resend waits, is answered as the first, and the
// files stay the first's.
TEST_F(GroupIdAuthorityTest, AResendWhileTheFirstIsStoredIsAnsweredAsTheFirst) {
  const auto [first, again] = resendWhileTheFirstIsHeld("RES1", "first", "again");
  ASSERT_EQ("0", codeOf(first));
  ASSERT_EQ("0", codeOf(again));
  EXPECT_EQ(first->params_, again->params_) << "the first reply again";
  expectKeptWhole("RES1", "first", first->params_.at(1));
}

// The first send held at the commit is not kept (its row refused): the
// resend is then stored whole, as a message of its own.
TEST_F(GroupIdAuthorityTest, WhenTheFirstIsNotKeptTheResendIsStoredWhole) {
  GroupLink login(rig->link("2", "LoginE2E"));
  ASSERT_EQ("0", codeOf(login.ask(419, {"G1"}, {{"MsgID", "WARM1"}}, "snd", "1", "x")));
  rig->execPlain("CREATE TRIGGER refuse_one BEFORE INSERT ON im_group_msg FOR EACH ROW BEGIN IF NEW.CONTENT = "
                 "'refused' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
  const auto [first, again] = resendWhileTheFirstIsHeld("LOST1", "refused", "kept");
  rig->execPlain("DROP TRIGGER refuse_one");
  EXPECT_EQ("501", codeOf(first));
  ASSERT_EQ("0", codeOf(again));
  expectKeptWhole("LOST1", "kept", again->params_.at(1));
}

TEST_F(GroupIdAuthorityTest, TenantsAreApartAndAnIdInAnyCaseIsOne) {
  GroupLink login(rig->link("2", "LoginE2E"));
  ASSERT_EQ("0", codeOf(login.ask(419, {"G1"}, {{"MsgID", "SAME1"}}, "snd", "1", "of T1")));
  EXPECT_EQ("0", codeOf(login.ask(419, {"G1"}, {{"MsgID", "SAME1"}, {"_ssid_", kSecond}}, "snd", "1", "of T2")))
      << "another tenant's id";
  EXPECT_EQ((std::vector<std::string>{"SAME1|of T1"}), rig->rows("SELECT GID, CONTENT FROM im_group_msg"));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"SAME1", "of T2"}}),
            second.query("SELECT GID, CONTENT FROM im_group_msg"));
  EXPECT_TRUE(fs::exists(msgFile(kSecond, "SAME1")));

  auto lower = login.ask(419, {"G1"}, {{"MsgID", "case1"}}, "snd", "1", "lower");
  ASSERT_EQ("0", codeOf(lower));
  auto upper = login.ask(419, {"G1"}, {{"MsgID", "CASE1"}}, "snd", "1", "upper");
  ASSERT_EQ("0", codeOf(upper));
  EXPECT_EQ(lower->params_, upper->params_) << "the sender's repeat in another case gets the first reply";
  EXPECT_EQ("201", codeOf(login.ask(419, {"G1"}, {{"MsgID", "Case1"}}, "m1", "1", "m1's")));
  EXPECT_EQ((std::vector<std::string>{"case1|lower"}),
            rig->rows("SELECT GID, CONTENT FROM im_group_msg WHERE GID = 'CASE1'"));
  EXPECT_FALSE(fs::exists(msgFile(kTenant, "CASE1")));
  EXPECT_FALSE(fs::exists(noticeFile("m2", "pc", "CASE1")));
}

}  // namespace
}  // namespace groupe2e
