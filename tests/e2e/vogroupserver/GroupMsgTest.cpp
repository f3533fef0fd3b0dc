// Group messages on a login server's link: the send answered first, then
// the message file, the rows and a notice per member with its notice files;
// the fetch from cache, file and table; the read mark and the
// acknowledgement on the notice files; the revoke within 120 seconds.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "GroupServerRig.h"
#include "common/MessageStore.h"
#include "common/StorePaths.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "wexutils/Utils.h"

namespace groupe2e {
namespace {

namespace fs = std::filesystem;
using e2e::hasHeader;

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string storedMsgFile(const GroupServerRig& rig, const std::string& id) {
  return rig.dataPath() + "/" + TorvikServer::WexCommon::MessageFolderOfToday("T1") + "/" + id + ".msg";
}
std::string storedNoticeFile(const GroupServerRig& rig, const std::string& user, const char* platform,
                             const std::string& id) {
  return TorvikServer::WexCommon::NoticeFolder(rig.dataPath(), "T1", user, platform) + "/" + id + ".nte";
}

class GroupMsgTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(BackendRigOptions options = {}) {
    rig = std::make_unique<GroupServerRig>(std::move(options));
    ASSERT_NO_FATAL_FAILURE(startOrFail(*rig));
    login = std::make_unique<GroupLink>(rig->link("2", "LoginE2E"));
    rig->addGroup("G1", "Team");
    rig->addMembers("G1", {"snd", "m1", "m2", "m3", "off"});
    rig->addGroup("G2", "Other");
    rig->addMembers("G2", {"snd", "m1"});
  }

  std::string folder() const { return TorvikServer::WexCommon::MessageFolderOfToday("T1"); }
  std::string msgFile(const std::string& id) const { return storedMsgFile(*rig, id); }
  std::string noticeFile(const std::string& user, const char* platform, const std::string& id) const {
    return storedNoticeFile(*rig, user, platform, id);
  }
  // The message's row is in: the job got past its rows.
  bool stored(const std::string& id) const {
    return wextest::waitUntil([&] { return !rig->rows("SELECT GID FROM im_group_msg WHERE GID = " + SqlQuoted(id)).empty(); });
  }
  RequestPtr send(const std::string& id, Headers extra = {}, const std::string& user = "snd",
                  const std::string& group = "G1", const std::string& body = "it's a \\'body\\") {
    if (!id.empty()) extra.emplace("MsgID", id);
    return login->ask(419, {group}, std::move(extra), user, "1", body);
  }

  std::unique_ptr<GroupServerRig> rig;
  std::unique_ptr<GroupLink> login;
};

TEST_F(GroupMsgTest, ASendIsAnsweredFirstThenStoredAndAnnounced) {
  auto r = send("", {{"Attachments", "a.txt/12/100/GUID1/txt|broken"}, {"Subject", "Tom's"}});
  ASSERT_EQ("0", codeOf(r)) << rig->report();
  ASSERT_EQ(2u, r->params_.size());
  const std::string id = r->params_[0];
  EXPECT_EQ(TorvikServer::WexCommon::ToUpperCopy(id), id);
  EXPECT_TRUE(login->frames.empty()) << "nothing before the answer";
  // One notice per other member, then the sender's other platform.
  auto notices = login->take(804, 5);
  EXPECT_EQ((std::vector<std::string>{"m1:3", "m2:3", "m3:3", "off:3", "snd:2"}), GroupLink::receivers(notices));
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ((Params{"G1", "Team", id, "snd", "T1", "Name snd", r->params_[1]}), notices[0]->params_);
  EXPECT_EQ(folder(), header(*notices[0], "datapath"));
  EXPECT_EQ(id, header(*notices[0], "ack"));
  for (const char* m : {"m1", "m2", "m3", "off"}) {
    EXPECT_TRUE(fs::exists(noticeFile(m, "pc", id))) << m;
    EXPECT_TRUE(fs::exists(noticeFile(m, "mob", id))) << m;
  }
  EXPECT_TRUE(fs::exists(noticeFile("snd", "mob", id)));
  EXPECT_FALSE(fs::exists(noticeFile("snd", "pc", id)));
  // The files are the store's notices, as the message server hands them out.
  TorvikServer::WexCommon::StoredNotice stored;
  ASSERT_TRUE(TorvikServer::WexCommon::MessageStore(rig->dataPath()).LoadNotifyMsg(noticeFile("off", "mob", id), stored));
  EXPECT_EQ(804, stored.command);
  EXPECT_EQ(notices[0]->params_, stored.params);
  EXPECT_EQ(id, stored.headers["ack"]);
  EXPECT_EQ(0u, stored.headers.count("_resource_type_"));
  const std::string text = wextest::readFile(msgFile(id));
  EXPECT_NE(std::string::npos, text.find("it's a \\'body\\"));
  EXPECT_NE(std::string::npos, text.find("G1")) << "the file names its group";
  EXPECT_EQ((std::vector<std::string>{"G1|Tom's|snd|2|0|it's a \\'body\\|0|" + folder()}),
            rig->rows("SELECT GROUP_ID, SUBJECT, SEND_ID, ATTACHMENT_COUNT, MSGSTATUS, CONTENT, MSGTYPE, DATA_PATH "
                      "FROM im_group_msg"));
  EXPECT_EQ((std::vector<std::string>{"a.txt|12|100|GUID1|txt"}),
            rig->rows("SELECT FILENAME, FILESIZE, SEND_DATE, FILEGUID, FILETYPE FROM im_group_msg_attachment"));

  // Types 2 and 13 are relayed only.
  for (const char* type : {"2", "13"}) {
    SCOPED_TRACE(type);
    login->sync();
    r = send("", {{"MsgType", type}});
    ASSERT_EQ("0", codeOf(r));
    auto relayed = login->take(420, 5);
    EXPECT_EQ((std::vector<std::string>{"m1:3", "m2:3", "m3:3", "off:3", "snd:2"}), GroupLink::receivers(relayed));
    EXPECT_FALSE(fs::exists(msgFile(r->params_[0])));
    EXPECT_FALSE(fs::exists(noticeFile("m1", "pc", r->params_[0])));
  }
  EXPECT_EQ((std::vector<std::string>{"1"}), rig->rows("SELECT COUNT(*) FROM im_group_msg"));
}

TEST_F(GroupMsgTest, EveryMemberOfALargeGroupHasItsFilesAndItsNotice) {
  rig->addGroup("GL", "Large");
  std::vector<std::string> users;
  for (int i = 0; i < 150; ++i) users.push_back("w" + std::to_string(1000 + i));
  rig->addMembers("GL", users);
  auto r = login->ask(419, {"GL"}, {{"MsgID", "L1"}}, "w1000", "5");
  ASSERT_EQ("0", codeOf(r));
  auto notices = login->take(804, 150);
  ASSERT_EQ(150u, notices.size());
  std::set<std::string> receivers;
  for (const auto& n : notices) receivers.insert(header(*n, "_userid_") + ":" + header(*n, "_resource_type_"));
  EXPECT_EQ(150u, receivers.size()) << "each once";
  EXPECT_EQ(1u, receivers.count("w1000:1"));
  for (const auto& u : users) {
    if (u == "w1000") continue;
    EXPECT_EQ(1u, receivers.count(u + ":3")) << u;
    EXPECT_TRUE(fs::exists(noticeFile(u, "pc", "L1"))) << u;
    EXPECT_TRUE(fs::exists(noticeFile(u, "mob", "L1"))) << u;
  }
  EXPECT_TRUE(fs::exists(noticeFile("w1000", "pc", "L1")));
  EXPECT_FALSE(fs::exists(noticeFile("w1000", "mob", "L1")));
}

// A member whose notice cannot be filed would never get the message by a
// fetch: the message is not kept, and nothing of it stays.
TEST_F(GroupMsgTest, AMemberWhoseNoticeCannotBeFiledFailsTheMessage) {
  const std::string folder = fs::path(noticeFile("m2", "pc", "x")).parent_path().string();
  writeFile(folder, "a file where the member's notice folder belongs");
  EXPECT_EQ("501", codeOf(send("NF1")));
  login->sync();
  EXPECT_TRUE(login->take(804, 1, Millis(100)).empty()) << "announced to nobody";
  EXPECT_TRUE(rig->rows("SELECT GID FROM im_group_msg WHERE GID = 'NF1'").empty());
  EXPECT_FALSE(fs::exists(msgFile("NF1")));
  for (const char* m : {"m1", "m3", "off"})
    for (const char* platform : {"pc", "mob"}) EXPECT_FALSE(fs::exists(noticeFile(m, platform, "NF1"))) << m;
  // The id is free again once the folder can be made.
  fs::remove(folder);
  EXPECT_EQ("0", codeOf(send("NF1")));
  EXPECT_TRUE(fs::exists(noticeFile("m2", "pc", "NF1")));
}

// Three links of one login server: each member's notices leave on one of
// them, whatever batch stored the messages, in the order they were kept.
TEST_F(GroupMsgTest, AMembersNoticesLeaveOnOneLinkInTheirOrder) {
  std::vector<std::unique_ptr<GroupLink>> links;
  links.push_back(std::move(login));
  for (int i = 0; i < 2; ++i) links.push_back(std::make_unique<GroupLink>(rig->link("2", "LoginE2E")));
  std::vector<std::string> sent;
  for (int i = 0; i < 12; ++i) {
    auto r = links[0]->ask(419, {"G1"}, {{"MsgID", "ORD" + std::to_string(i)}}, "snd", "1", "x");
    ASSERT_EQ("0", codeOf(r));
    sent.push_back(r->params_.at(0));
  }
  // Every member has 12 notices, the sender's other platform too.
  std::map<std::string, std::map<std::size_t, std::vector<std::string>>> byMember;
  std::size_t seen = 0;
  ASSERT_TRUE(wextest::waitUntil([&] {
    for (std::size_t l = 0; l < links.size(); ++l)
      for (const auto& n : links[l]->take(804, 1000, Millis(50))) {
        byMember[header(*n, "_userid_")][l].push_back(n->params_.at(2));
        ++seen;
      }
    return seen >= 5 * sent.size();
  }, Millis(10000))) << seen << " notices";
  ASSERT_EQ(5u, byMember.size());
  for (const auto& [member, links] : byMember) {
    SCOPED_TRACE(member);
    ASSERT_EQ(1u, links.size()) << "on one link";
    EXPECT_EQ(sent, links.begin()->second);
  }
}

TEST_F(GroupMsgTest, RefusedSends) {
  auto first = send("M1");
  ASSERT_EQ("0", codeOf(first));
  ASSERT_TRUE(stored("M1"));
  const std::string file = wextest::readFile(msgFile("M1"));
  struct Case {
    const char* what;
    std::string id, user, group;
    const char* code;
  } cases[] = {
      {"a sender outside the group", "M2", "outsider", "G1", "912"},
      {"an id of another member's stored message", "M1", "m1", "G1", "201"},
      {"an id of the sender's message to another group", "M1", "snd", "G2", "201"},
      {"an id that is no plain name", "../x", "snd", "G1", "201"},
      {"a group without a row", "M3", "snd", "nogroup", "912"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, codeOf(send(c.id, {}, c.user, c.group)));
  }
  EXPECT_EQ((std::vector<std::string>{"M1"}), rig->rows("SELECT GID FROM im_group_msg"));
  // The sender's resend to the group (the first answer lost) is answered as
  // the first send was, and nothing is stored or announced again.
  login->sync();
  auto again = send("M1", {}, "snd", "G1", "the same once more");
  ASSERT_EQ("0", codeOf(again));
  EXPECT_EQ(first->params_, again->params_);
  EXPECT_TRUE(login->take(804, 1, Millis(300)).empty());
  // The API server sends as the tenant's administrator, no member needed.
  GroupLink api(rig->api());
  EXPECT_EQ("0", codeOf(api.ask(419, {"G1"}, {{"MsgID", "A1"}}, "admin")));
  EXPECT_TRUE(stored("A1"));
  EXPECT_EQ(file, wextest::readFile(msgFile("M1"))) << "the stored message's file is kept";
}

// A client's texts longer than their columns: the rows take them cut to the
// column (never inside a character) instead of the database refusing the
// message; the message itself keeps them whole.
TEST_F(GroupMsgTest, TextsLongerThanTheirColumnsAreCutNotRefused) {
  std::string subject;
  while (subject.size() < (1u << 20)) subject += "\xF0\x9F\x98\x80";  // four bytes each
  const Headers headers{{"Subject", subject},
                        {"ExtData", std::string(70000, 'x')},
                        {"Content-Type", std::string(100, 'c')},
                        {"MsgFlag", std::string(40, '1')},
                        {"Attachments", std::string(600, 'n') + "/12/100/GUID1/txt"}};
  ASSERT_EQ("0", codeOf(send("LONG1", headers))) << rig->report();
  ASSERT_TRUE(stored("LONG1"));
  EXPECT_EQ((std::vector<std::string>{subject.substr(0, 65532) + "|65535|64|32"}),
            rig->rows("SELECT SUBJECT, LENGTH(EXT_DATA), LENGTH(CONTENT_TYPE), LENGTH(MSGFLAG) FROM im_group_msg"));
  EXPECT_EQ((std::vector<std::string>{"512"}), rig->rows("SELECT CHAR_LENGTH(FILENAME) FROM im_group_msg_attachment"));
  auto r = login->ask(420, {"G1", "LONG1"}, {}, "m1");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ(subject, header(*r, "subject"));
}

TEST_F(GroupMsgTest, FetchFromCacheFileAndTable) {
  ASSERT_EQ("0", codeOf(send("M1", {{"Subject", "S"}})));
  ASSERT_TRUE(stored("M1"));
  const Headers path{{"DataPath", folder()}};
  auto r = login->ask(420, {"G1", "M1"}, {}, "m1");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("it's a \\'body\\", r->content_);
  EXPECT_EQ("snd", header(*r, "senderid"));
  EXPECT_EQ("T1", header(*r, "senderssid"));
  // Only for the group the message belongs to, and for its members.
  EXPECT_EQ("601", codeOf(login->ask(420, {"G2", "M1"}, path, "m1")));
  EXPECT_EQ("912", codeOf(login->ask(420, {"G1", "M1"}, path, "outsider")));
  EXPECT_EQ("201", codeOf(login->ask(420, {"G1", "../M1"}, path, "m1")));
  EXPECT_EQ("201", codeOf(login->ask(420, {"G1", ""}, path, "m1")));

  // After a restart the cache is empty: the file, then the table.
  rig->server->stop();
  rig->start();
  login = std::make_unique<GroupLink>(rig->link("2", "LoginE2E"));
  r = login->ask(420, {"G1", "M1"}, path, "m2");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("it's a \\'body\\", r->content_);
  EXPECT_EQ("S", header(*r, "subject"));
  EXPECT_FALSE(hasHeader(*r, "groupid")) << "the file's own header stays in the file";
  fs::remove(msgFile("M1"));
  for (const Headers& h : {Headers{}, path, Headers{{"DataPath", "T2/message/20260101"}}}) {
    r = login->ask(420, {"G1", "M1"}, h, "m2");
    ASSERT_EQ("0", codeOf(r));
    EXPECT_EQ("it's a \\'body\\", r->content_);
    EXPECT_EQ("snd", header(*r, "senderid"));
  }
  r = login->ask(420, {"G1", "nothing"}, {}, "m2");
  EXPECT_EQ("601", codeOf(r));
  EXPECT_EQ("nothing", header(*r, "msgid"));
  EXPECT_EQ("G1", header(*r, "groupid"));
}

TEST_F(GroupMsgTest, ReadMarkAndAcknowledgementOnTheNoticeFiles) {
  ASSERT_EQ("0", codeOf(send("M1")));
  ASSERT_TRUE(stored("M1"));
  ASSERT_EQ(5u, login->take(804, 5).size());
  // Read on pc: the mob notice is marked, twice over without harm.
  for (int i = 0; i < 2; ++i) {
    auto r = login->ask(448, {"x", "M1"}, {}, "m1", "1");
    ASSERT_EQ("0", codeOf(r));
    EXPECT_EQ((Params{"x", "M1", "OK"}), r->params_);
  }
  EXPECT_TRUE(wextest::waitUntil([&] { return wextest::readFile(noticeFile("m1", "mob", "M1")).find("isreaded") != std::string::npos; }));
  EXPECT_EQ(std::string::npos, wextest::readFile(noticeFile("m1", "pc", "M1")).find("isreaded"));
  EXPECT_EQ("201", codeOf(login->ask(448, {"x", "a/b"}, {}, "m1", "1")));

  // Acknowledged on mob: the mob file goes; from web nothing goes.
  auto r = login->ask(449, {"x", "M1", "y"}, {}, "m2", "5");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ((Params{"x", "M1", "y"}), r->params_);
  EXPECT_TRUE(wextest::waitUntil([&] { return !fs::exists(noticeFile("m2", "mob", "M1")); }));
  EXPECT_TRUE(fs::exists(noticeFile("m2", "pc", "M1")));
  ASSERT_EQ("0", codeOf(login->ask(449, {"x", "M1", "y"}, {}, "m3", "6")));
  login->sync();
  EXPECT_TRUE(fs::exists(noticeFile("m3", "pc", "M1")));
  EXPECT_TRUE(fs::exists(noticeFile("m3", "mob", "M1")));
}

TEST_F(GroupMsgTest, RevokeWithinTwoMinutesOfTheStoredSendDate) {
  const int64_t now = TorvikServer::WexUtils::Utils::instance().DateTimeMsecs();
  auto row = [&](const std::string& id, const std::string& group, int64_t secondsAgo) {
    rig->execPlain("INSERT INTO im_group_msg (GID, GROUP_ID, SEND_ID, SEND_DATE, DATA_PATH) VALUES (" + SqlQuoted(id) +
                   ", " + SqlQuoted(group) + ", 'snd', " + std::to_string(now - secondsAgo * 1000000) + ", " +
                   SqlQuoted(folder()) + ")");
  };
  row("R119", "G1", 119);
  row("R121", "G1", 121);
  row("RG2", "G2", 10);
  rig->addGroup("G0", "Empty");
  row("RG0", "G0", 10);
  rig->execPlain("INSERT INTO im_group_msg_attachment (GID, MSGID, FILEGUID) VALUES ('a1', 'R119', 'F1'), ('a2', 'R119', 'F2')");
  const auto revoke = [&](const std::string& id, const std::string& user, const std::string& group = "G1") {
    return login->ask(640, {}, {{"msgid", id}, {"groupid", group}, {"datapath", folder()}, {"senddate", "0"}}, user, "1");
  };
  struct Case {
    const char* what;
    std::string id, user, group;
    const char* status;
  } refused[] = {
      {"late", "R121", "snd", "G1", "912"},
      {"by another member", "R119", "m1", "G1", "-1"},
      {"by the sender in other case", "R119", "SND", "G1", "-1"},
      {"a group without members", "RG0", "snd", "G0", "-2"},
      {"naming another group", "RG2", "snd", "G1", "-2"},
      {"an unknown message", "none", "snd", "G1", "501"},
      {"no group", "R119", "snd", "", "201"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = revoke(c.id, c.user, c.group);
    ASSERT_TRUE(r);
    EXPECT_EQ(c.status, r->flag_ ? codeOf(r) : r->params_.at(0));
  }
  EXPECT_EQ((std::vector<std::string>{"R119|0", "R121|0", "RG0|0", "RG2|0"}),
            rig->rows("SELECT GID, MSGSTATUS FROM im_group_msg ORDER BY GID"));

  // The files of the message and its notices go, the row is marked, every
  // member hears of it with the revoke's sequence. A file of the same name
  // that is not the message's stays: another sender's message file of that
  // name, a command's notice.
  const TorvikServer::WexCommon::MessageStore store(rig->dataPath());
  ASSERT_TRUE(store.SaveMsgFile(folder(), "R119", {{"groupid", "G1"}, {"senderid", "snd"}}, "x"));
  auto notice = [&](uint16_t command, std::vector<std::string> params) {
    TorvikServer::WexNetIO::ResponseBuffer f;
    f.command_ = command;
    f.params_ = std::move(params);
    f.headers_ = {{"ack", "R119"}};
    return f;
  };
  for (const char* u : {"m1", "snd"}) {
    auto f = notice(804, {"G1", "Team", "R119", "snd", "T1", "Name snd", "0"});
    ASSERT_TRUE(store.SaveNotifyMsg(804, "T1", "snd", u, "mob", "R119", f));
  }
  auto command = notice(825, {"Cmd", "R119", "T1", "m2"});
  ASSERT_TRUE(store.SaveNotifyMsg(825, "T1", "m2", "m2", "pc", "R119", command));
  const std::string commandText = wextest::readFile(noticeFile("m2", "pc", "R119"));
  login->sync();
  auto r = revoke("R119", "snd");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("0", r->params_.at(0));
  EXPECT_EQ("F1,F2,", header(*r, "fguid"));
  auto notices = login->take(820, 5);
  EXPECT_EQ((std::vector<std::string>{"m1:3", "m2:3", "m3:3", "off:3", "snd:3"}), GroupLink::receivers(notices));
  for (const auto& n : notices) {
    EXPECT_EQ(r->sequence_, n->sequence_);
    EXPECT_EQ("F1,F2,", header(*n, "fguid"));
    EXPECT_EQ("R119", header(*n, "msgid"));
  }
  EXPECT_FALSE(fs::exists(msgFile("R119")));
  EXPECT_FALSE(fs::exists(noticeFile("m1", "mob", "R119")));
  EXPECT_FALSE(fs::exists(noticeFile("snd", "mob", "R119")));
  EXPECT_EQ(commandText, wextest::readFile(noticeFile("m2", "pc", "R119"))) << "a command's notice of the name stays";
  EXPECT_EQ((std::vector<std::string>{"1"}), rig->rows("SELECT MSGSTATUS FROM im_group_msg WHERE GID = 'R119'"));
  // The folder the revoke names holds another message's file of the name
  // (another day's, of another sender): it stays.
  row("RDAY", "G1", 10);
  const std::string otherDay = "T1/message/20000101";
  ASSERT_TRUE(store.SaveMsgFile(otherDay, "RDAY", {{"senderid", "m2"}}, "another message"));
  ASSERT_EQ("0", codeOf(login->ask(640, {}, {{"msgid", "RDAY"}, {"groupid", "G1"}, {"datapath", otherDay}}, "snd", "1")));
  TorvikServer::WexCommon::MsgHeaders kept;
  std::string body;
  ASSERT_TRUE(store.LoadMsgFile(otherDay, "RDAY", kept, body));
  EXPECT_EQ("another message", body);
  EXPECT_EQ("601", codeOf(login->ask(420, {"G1", "R119"}, {}, "m1")));
}

// The job tests start their own server, with a test seam named by its
// environment; a gate file holds the server at a seam until it is written.
class GroupMsgJobTest : public ::testing::Test {
 protected:
  void start(const std::string& seam) {
    BackendRigOptions options;
    options.env = {seam};
    rig = std::make_unique<GroupServerRig>(options);
    ASSERT_NO_FATAL_FAILURE(startOrFail(*rig));
    rig->addGroup("G1", "Team");
    rig->addMembers("G1", {"snd", "m1"});
  }

  wextest::TempDir gateDir{"gate"};
  const std::string gate = gateDir.file("open");
  std::unique_ptr<GroupServerRig> rig;
};

// The stage holds the commit until the gate opens: the message file and the
// notice files are written, the answer not yet given.
TEST_F(GroupMsgJobTest, ARevokeWhileTheMessageIsStoredLeavesNothingOfIt) {
  ASSERT_NO_FATAL_FAILURE(start("WEX_TEST_STORE_GATE=" + gate));
  GroupLink login(rig->link("2", "LoginE2E"));
  GroupLink other(rig->link("2", "LoginE2F"));
  RequestPtr sent, revoked;
  std::thread sender([&] { sent = login.ask(419, {"G1"}, {{"MsgID", "J1"}}, "snd", "1", "body"); });
  const std::string file = storedMsgFile(*rig, "J1");
  const std::string notice = storedNoticeFile(*rig, "m1", "pc", "J1");
  EXPECT_TRUE(wextest::waitUntil([&] { return fs::exists(file) && fs::exists(notice); }));
  std::thread revoker([&] { revoked = other.ask(640, {}, {{"msgid", "J1"}, {"groupid", "G1"}}, "snd", "1"); });
  EXPECT_TRUE(rig->logged("message J1 is withdrawn while it is stored"));
  writeFile(gate, "");
  sender.join();
  revoker.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ("0", codeOf(sent)) << "kept, as revoked";
  ASSERT_TRUE(revoked);
  ASSERT_EQ("0", codeOf(revoked));
  EXPECT_EQ("0", revoked->params_.at(0));
  EXPECT_EQ((std::vector<std::string>{"J1|1"}), rig->rows("SELECT GID, MSGSTATUS FROM im_group_msg"));
  login.sync();
  other.sync();
  EXPECT_TRUE(login.take(804, 1, Millis(100)).empty());
  EXPECT_TRUE(other.take(804, 1, Millis(100)).empty());
  EXPECT_FALSE(fs::exists(notice));
  EXPECT_FALSE(fs::exists(file));
}

// A fault between the id's claim and the storing stage (the test seam
// throws there once): the send is refused, and the id is free again for
// the same send.
TEST_F(GroupMsgJobTest, AFaultBeforeTheStageLeavesNoClaimBehind) {
  ASSERT_NO_FATAL_FAILURE(start("WEX_TEST_THROW_BEFORE_SUBMIT=THROWN1"));
  GroupLink login(rig->link("2", "LoginE2E"));
  EXPECT_EQ("501", codeOf(login.ask(419, {"G1"}, {{"MsgID", "THROWN1"}}, "snd", "1", "x")));
  EXPECT_EQ("0", codeOf(login.ask(419, {"G1"}, {{"MsgID", "THROWN1"}}, "snd", "1", "x")));
  EXPECT_EQ((std::vector<std::string>{"THROWN1"}), rig->rows("SELECT GID FROM im_group_msg"));
  EXPECT_EQ(2u, login.take(804, 2).size());
}

// The server killed between a message's files and its commit: the sender
// never had an answer, and the same send after the restart is stored over
// the files the cut-off attempt left, not refused for them.
TEST_F(GroupMsgJobTest, ASendCutOffBeforeItsCommitIsStoredWhenSentAgain) {
  ASSERT_NO_FATAL_FAILURE(start("WEX_TEST_STORE_GATE=" + gate));
  const std::string file = storedMsgFile(*rig, "CUT1");
  const std::string notice = storedNoticeFile(*rig, "m1", "pc", "CUT1");
  {
    GroupLink login(rig->link("2", "LoginE2E"));
    RequestPtr cut;
    std::thread sender([&] { cut = login.ask(419, {"G1"}, {{"MsgID", "CUT1"}}, "snd", "1", "cut off"); });
    EXPECT_TRUE(wextest::waitUntil([&] { return fs::exists(file) && fs::exists(notice); }));
    rig->server->signal(SIGKILL);
    sender.join();
    EXPECT_FALSE(cut) << "never answered";
  }
  writeFile(gate, "");
  rig->launch();
  ASSERT_TRUE(rig->server->waitPort(rig->port) && rig->waitOutput("start OK")) << rig->report();
  GroupLink login(rig->link("2", "LoginE2E"));
  auto again = login.ask(419, {"G1"}, {{"MsgID", "CUT1"}}, "snd", "1", "sent again");
  ASSERT_EQ("0", codeOf(again));
  EXPECT_EQ((std::vector<std::string>{"CUT1|0|sent again"}),
            rig->rows("SELECT GID, MSGSTATUS, CONTENT FROM im_group_msg"));
  EXPECT_NE(std::string::npos, wextest::readFile(file).find("sent again"));
  TorvikServer::WexCommon::StoredNotice stored;
  ASSERT_TRUE(TorvikServer::WexCommon::MessageStore(rig->dataPath()).LoadNotifyMsg(notice, stored));
  EXPECT_EQ(again->params_.at(1), stored.params.at(6)) << "the notice of the send that was kept";
  auto live = login.take(804, 2);
  EXPECT_EQ((std::vector<std::string>{"m1:3", "snd:2"}), GroupLink::receivers(live));
}

// The send is held after its checks, before the stage takes it: a revoke
// then finds the cached message, answers 0 and announces 820; the message
// that follows is kept as revoked, and no 804 of it goes out after the 820s.
TEST_F(GroupMsgJobTest, ARevokeBeforeTheMessageEntersTheStageLeavesItRevoked) {
  ASSERT_NO_FATAL_FAILURE(start("WEX_TEST_SUBMIT_GATE=" + gate));
  GroupLink login(rig->link("2", "LoginE2E"));
  GroupLink other(rig->link("2", "LoginE2F"));
  RequestPtr sent;
  std::thread sender([&] { sent = login.ask(419, {"G1"}, {{"MsgID", "W1"}}, "snd", "1", "body"); });
  EXPECT_TRUE(rig->logged("a message handed in waits at the test gate"));
  auto revoked = other.ask(640, {}, {{"msgid", "W1"}, {"groupid", "G1"}}, "snd", "1");
  ASSERT_TRUE(revoked);
  ASSERT_EQ("0", codeOf(revoked));
  EXPECT_EQ("0", revoked->params_.at(0));
  EXPECT_EQ(2u, other.take(820, 2).size());
  writeFile(gate, "");
  sender.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ("0", codeOf(sent)) << "kept, as revoked";
  EXPECT_EQ((std::vector<std::string>{"W1|1"}), rig->rows("SELECT GID, MSGSTATUS FROM im_group_msg"));
  for (GroupLink* link : {&login, &other}) {
    // What was sent before the keep-alive's answer is kept in frames.
    link->ask(113, {}, {}, "sync");
    EXPECT_TRUE(link->take(804, 1, Millis(100)).empty());
  }
  EXPECT_FALSE(fs::exists(storedMsgFile(*rig, "W1")));
  EXPECT_FALSE(fs::exists(storedNoticeFile(*rig, "m1", "pc", "W1")));
}

}  // namespace
}  // namespace groupe2e

namespace groupe2e {
namespace {

// With IsZipMsgNte the files are kept compressed: the fetch after a restart
// reads the message file, and the read mark keeps the notice compressed.
TEST(GroupMsgZipTest, CompressedFilesAreReadAndMarked) {
  BackendRigOptions options;
  options.extraSettings = {{"IsZipMsgNte", "1"}};
  GroupServerRig rig(options);
  ASSERT_NO_FATAL_FAILURE(startOrFail(rig));
  auto login = std::make_unique<GroupLink>(rig.link("2", "LoginE2E"));
  rig.addGroup("G1", "Team");
  rig.addMembers("G1", {"snd", "m1"});
  ASSERT_EQ("0", codeOf(login->ask(419, {"G1"}, {{"MsgID", "Z1"}, {"MsgFlag", "0"}}, "snd", "1", "zipped body")));
  ASSERT_EQ(2u, login->take(804, 2).size());
  const std::string folder = TorvikServer::WexCommon::MessageFolderOfToday("T1");
  const std::string mob = storedNoticeFile(rig, "m1", "mob", "Z1");
  EXPECT_EQ(std::string::npos, wextest::readFile(mob).find("Z1")) << "not plain text";
  for (int i = 0; i < 2; ++i) ASSERT_EQ("0", codeOf(login->ask(448, {"x", "Z1"}, {}, "m1", "1")));
  TorvikServer::WexCommon::MessageStore store(rig.dataPath());
  TorvikServer::WexCommon::StoredNotice notice;
  ASSERT_TRUE(wextest::waitUntil([&] { return store.LoadNotifyMsg(mob, notice) && notice.headers["isreaded"] == "1"; }));
  EXPECT_EQ(std::string::npos, wextest::readFile(mob).find("isreaded")) << "still compressed";

  rig.server->stop();
  rig.start();
  login = std::make_unique<GroupLink>(rig.link("2", "LoginE2E"));
  rig.execPlain("DELETE FROM im_group_msg");
  auto r = login->ask(420, {"G1", "Z1"}, {{"DataPath", folder}}, "m1");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("zipped body", r->content_);
  EXPECT_EQ("0", header(*r, "msgflag"));
}

}  // namespace
}  // namespace groupe2e
