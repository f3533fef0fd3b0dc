// The store the message and group servers share. One id authority over
// it: a send whose id names another message there (of the day, of the
// other server) is refused with 201, and nothing of that message is
// touched: its message file, its pending notices and its rows stay as they
// were, and its receivers still fetch it (600) once. And a group message
// is fetched only once it is kept.
#include <gtest/gtest.h>

#ifdef VOGROUPSERVER_EXE

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "SharedStoreRig.h"
#include "core/TempDir.h"

namespace msge2e {
namespace {

namespace fs = boost::filesystem;

class MsgSharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      shared = std::make_unique<SharedStoreRig>();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    shared->addGroup("G1", {"alice", "bob", "carol"});
  }

  // Every file of the message, by path, with its bytes ("" for none).
  std::map<std::string, std::string> filesOf(const std::string& id) const {
    std::map<std::string, std::string> files;
    auto add = [&](const std::string& path) { files[path] = fs::exists(path) ? wextest::readFile(path) : ""; };
    add(shared->messagePath(id));
    for (const char* user : {"alice", "bob", "carol"})
      for (const char* platform : {"pc", "mob"}) add(shared->noticePath(user, platform, id));
    return files;
  }

  std::string code(const RequestPtr& r) const {
    if (!r) return "no answer";
    return r->flag_ == 0 ? "0" : r->params_.empty() ? "?" : r->params_.back();
  }

  std::unique_ptr<SharedStoreRig> shared;
};

TEST_F(MsgSharedStoreTest, AnIdOfTheOtherServersMessageIsRefusedAndThatMessageKeptWhole) {
  auto alice = shared->client("alice");
  alice->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", "ONE-1"}}, "one to one", 1));
  ASSERT_EQ("0", code(alice->next(601)));
  alice->send(frame(419, {"G1"}, {{"MsgType", "0"}, {"MsgID", "GRP-1"}}, "to the group", 2));
  ASSERT_EQ("0", code(alice->next(419)));
  const auto one = filesOf("ONE-1"), grp = filesOf("GRP-1");
  ASSERT_FALSE(one.at(shared->noticePath("bob", "pc", "ONE-1")).empty());
  ASSERT_FALSE(grp.at(shared->noticePath("carol", "mob", "GRP-1")).empty());

  // Each server's send under the other's id, by the same sender and by
  // another.
  auto bob = shared->client("bob", "5");
  alice->send(frame(419, {"G1"}, {{"MsgType", "0"}, {"MsgID", "ONE-1"}}, "not yours", 3));
  EXPECT_EQ("201", code(alice->next(419)));
  bob->send(frame(419, {"G1"}, {{"MsgType", "0"}, {"MsgID", "ONE-1"}}, "not yours", 4));
  EXPECT_EQ("201", code(bob->next(419)));
  alice->send(frame(601, {"carol@T1", "Name carol"}, {{"MsgType", "0"}, {"MsgID", "GRP-1"}}, "not yours", 5));
  EXPECT_EQ("201", code(alice->next(601)));
  bob->send(frame(605, {"alice;carol"}, {{"MsgType", "0"}, {"MsgID", "GRP-1"}}, "not yours", 6));
  EXPECT_EQ("201", code(bob->next(605)));

  EXPECT_EQ(one, filesOf("ONE-1")) << "the message file and every pending notice as they were";
  EXPECT_EQ(grp, filesOf("GRP-1"));
  EXPECT_TRUE(shared->messages.tenant.query("SELECT GID FROM im_group_msg WHERE GID = 'ONE-1'").empty());
  EXPECT_TRUE(shared->messages.tenant.query("SELECT GID FROM im_msg_" + FlowRig::thisMonth() +
                                            " WHERE GID = 'GRP-1'").empty());

  // The receivers fetch both, each once, as first sent.
  auto carol = shared->client("carol");
  for (auto* c : {bob.get(), carol.get()}) {
    c->send(frame(600, {}, {}, {}, 7));
    auto count = c->next(600);
    ASSERT_TRUE(count);
    std::multiset<std::string> fetched;
    for (int i = 0; i < std::stoi(count->params_.at(0)); ++i) {
      auto n = c->read(Millis(5000));
      ASSERT_TRUE(n);
      fetched.insert(std::to_string(n->command_) + ":" + (n->command_ == 804 ? n->params_.at(2) : n->params_.at(0)));
    }
    if (c == bob.get())
      EXPECT_EQ((std::multiset<std::string>{"800:ONE-1", "804:GRP-1"}), fetched);
    else
      EXPECT_EQ((std::multiset<std::string>{"804:GRP-1"}), fetched);
  }
}

// The two servers' ids in another case are the same id to the tables: a
// send of one server under the other's id in another case is refused, and
// nothing of that message is touched.
TEST_F(MsgSharedStoreTest, AnIdInAnotherCaseIsTheSameIdAcrossTheServers) {
  auto alice = shared->client("alice");
  alice->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", "mixed-1"}}, "one to one", 1));
  ASSERT_EQ("0", code(alice->next(601)));
  alice->send(frame(419, {"G1"}, {{"MsgType", "0"}, {"MsgID", "grp-1"}}, "to the group", 2));
  ASSERT_EQ("0", code(alice->next(419)));
  const auto one = filesOf("mixed-1"), grp = filesOf("grp-1");

  alice->send(frame(419, {"G1"}, {{"MsgType", "0"}, {"MsgID", "MIXED-1"}}, "not yours", 3));
  EXPECT_EQ("201", code(alice->next(419)));
  alice->send(frame(601, {"carol@T1", "Name carol"}, {{"MsgType", "0"}, {"MsgID", "GRP-1"}}, "not yours", 4));
  EXPECT_EQ("201", code(alice->next(601)));

  EXPECT_EQ(one, filesOf("mixed-1"));
  EXPECT_EQ(grp, filesOf("grp-1"));
  for (const char* id : {"MIXED-1", "GRP-1"}) {
    EXPECT_FALSE(fs::exists(shared->messagePath(id))) << id;
    for (const char* user : {"bob", "carol"}) EXPECT_FALSE(fs::exists(shared->noticePath(user, "pc", id))) << id;
  }
  EXPECT_TRUE(shared->messages.tenant.query("SELECT GID FROM im_group_msg WHERE GID = 'MIXED-1'").empty());
  EXPECT_TRUE(shared->messages.tenant.query("SELECT GID FROM im_msg_" + FlowRig::thisMonth() +
                                            " WHERE GID = 'GRP-1'").empty());
}

// A command (609) named by the id of a group message that waits for a
// member: refused, the member's notice whole, and the member's fetch still
// hands out the group message.
TEST_F(MsgSharedStoreTest, ACommandNamingAGroupMessageThatWaitsIsRefused) {
  auto alice = shared->client("alice");
  alice->send(frame(419, {"G1"}, {{"MsgType", "0"}, {"MsgID", "GWAIT-1"}}, "to the group", 1));
  ASSERT_EQ("0", code(alice->next(419)));
  const std::string waiting = wextest::readFile(shared->noticePath("bob", "pc", "GWAIT-1"));
  auto carol = shared->client("carol");
  carol->send(frame(609, {"Cmd", "GWAIT-1", "T1", "bob", "Name bob"}, {{"DeviceType", "3"}}, "cmd", 2));
  EXPECT_EQ("201", code(carol->next(609)));
  EXPECT_EQ(waiting, wextest::readFile(shared->noticePath("bob", "pc", "GWAIT-1")));

  auto bob = shared->client("bob");
  bob->send(frame(600, {}, {}, {}, 3));
  auto count = bob->next(600);
  ASSERT_TRUE(count);
  ASSERT_EQ(std::vector<std::string>{"1"}, count->params_);
  auto notice = bob->next(804);
  ASSERT_TRUE(notice) << "the group message, not the command";
  EXPECT_EQ("GWAIT-1", notice->params_.at(2));
}

// The group server's commits wait for the gate: a member's fetch meanwhile
// (the message server's 600) does not hand out the group message whose
// notice files are written and whose row is not.
TEST(MsgSharedStoreGateTest, AGroupNoticeIsHandedOutOnlyOnceItsMessageIsKept) {
  wextest::TempDir gateDir("gate");
  SharedStoreOptions o;
  o.group.env = {"WEX_TEST_STORE_GATE=" + gateDir.file("open")};
  std::unique_ptr<SharedStoreRig> shared;
  try {
    shared = std::make_unique<SharedStoreRig>(o);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  shared->addGroup("G1", {"alice", "bob"});
  auto alice = shared->client("alice");
  auto bob = shared->client("bob");
  alice->send(frame(419, {"G1"}, {{"MsgType", "0"}, {"MsgID", "GHELD-1"}}, "held", 1));
  ASSERT_TRUE(wextest::waitUntil([&] { return fs::exists(shared->noticePath("bob", "pc", "GHELD-1")); }));
  auto fetch = [&](uint32_t sequence) {
    bob->send(frame(600, {}, {}, {}, sequence));
    auto count = bob->next(600);
    return count ? count->params_.at(0) : std::string("no answer");
  };
  EXPECT_EQ("0", fetch(2)) << "handed out before it was kept";
  std::ofstream(gateDir.file("open")) << "";
  auto reply = alice->next(419);
  ASSERT_TRUE(reply);
  EXPECT_EQ(0, reply->flag_);
  ASSERT_TRUE(bob->next(804)) << "the live notice";
  EXPECT_EQ("1", fetch(3));
  auto notice = bob->next(804);
  ASSERT_TRUE(notice);
  EXPECT_EQ("GHELD-1", notice->params_.at(2));
}

}  // namespace
}  // namespace msge2e

#endif
