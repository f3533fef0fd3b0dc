// Command 1040 of the API server: the group is stored already; the group
// server tells the users concerned through a login server and answers with
// the tenant, the group and the operation.
#include <functional>

#include <gtest/gtest.h>

#include "GroupServerRig.h"

namespace groupe2e {
namespace {

using Headers = std::map<std::string, std::string>;
using Params = std::vector<std::string>;

// One notice as the login server receives it.
struct Notice {
  std::string receiver;
  Params params;  // after the event word
  Headers headers;
};

const Params kCreated = {"T1", "G9", "4", "New team", "100", "owner", "T1", "Owner Name", "777", "200", "3"};

class GroupApiOperNtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startOrFail(rig));
    rig.addGroup("G1", "Team");
    rig.addMembers("G1", {"owner", "u1", "U2"});
    rig.addGroup("G0", "Dormant", "0");
    rig.addMembers("G0", {"owner", "u1"});
    rig.addGroup("GE", "Empty");
    // Ids that SQL must take as values.
    rig.addGroup("G'q\\", "Quoted");
    rig.addMembers("G'q\\", {"O'Neil"});
    api = rig.api();
    login = rig.link("2", "LoginE2E");
  }

  // Sends the operation; the frames that come back to the API server up to
  // its 1040 answer.
  std::vector<RequestPtr> send(Params params, Headers headers = {}) {
    api->send(frame(1040, std::move(params), std::move(headers), {}, ++sequence));
    std::vector<RequestPtr> back;
    for (;;) {
      auto r = api->read();
      if (!r) break;
      back.push_back(r);
      if (r->command_ == 1040 && r->flag_ == 0) break;
      if (r->command_ == 1040 && r->params_ != Params{"501"}) break;  // 201 comes alone
    }
    return back;
  }

  // The notices of one word that reach the login link.
  std::vector<Notice> notices(const std::string& word, std::size_t n) {
    std::vector<Notice> out;
    while (out.size() < n) {
      auto r = next(*login, 803, Millis(3000));
      if (!r) break;
      EXPECT_EQ(word, r->params_.at(0));
      EXPECT_EQ(0, r->flag_);
      EXPECT_EQ("T1", header(*r, "_ssid_"));
      EXPECT_EQ("3", header(*r, "_resource_type_"));
      out.push_back(Notice{header(*r, "_userid_"), Params(r->params_.begin() + 1, r->params_.end()),
                           Headers(r->headers_.begin(), r->headers_.end())});
    }
    return out;
  }

  static std::vector<std::string> receiversOf(const std::vector<Notice>& ns) {
    std::vector<std::string> out;
    for (const auto& n : ns) out.push_back(n.receiver);
    return out;
  }

  void expectReply(const std::vector<RequestPtr>& back, const Params& params, bool withError = false) {
    ASSERT_EQ(withError ? 2u : 1u, back.size());
    if (withError) {
      EXPECT_EQ(1, back[0]->flag_);
      EXPECT_EQ(Params{"501"}, back[0]->params_);
    }
    EXPECT_EQ(1040, back.back()->command_);
    EXPECT_EQ(sequence, back.back()->sequence_);
    EXPECT_EQ(0, back.back()->flag_);
    EXPECT_EQ(params, back.back()->params_);
  }

  GroupServerRig rig;
  std::unique_ptr<FrameClient> api, login;
  uint32_t sequence = 0;
};

TEST_F(GroupApiOperNtyTest, GroupChanged) {
  // The group's status or the request's: either "1" sends.
  const struct {
    const char* group;
    const char* status;
    std::vector<std::string> receivers;
    const char* groupStatus;
  } cases[] = {
      {"G1", "", {"owner", "u1", "U2"}, "1"},
      {"G1", "0", {"owner", "u1", "U2"}, "1"},
      {"G0", "1", {"owner", "u1"}, "0"},
      {"G0", "0", {}, nullptr},
      {"G0", "", {}, nullptr},
      {"missing", "1", {}, nullptr},
      {"G'q\\", "", {"O'Neil"}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " status " + c.status);
    expectReply(send({"T1", c.group, "0"}, {{"status", c.status}}), {"T1", c.group, "0"});
    auto got = notices("EGM", c.receivers.size());
    auto sorted = receiversOf(got);
    std::sort(sorted.begin(), sorted.end());
    auto expected = c.receivers;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, sorted);
    for (const auto& n : got) {
      EXPECT_EQ(c.group, n.params.at(0));
      EXPECT_EQ(3u, n.params.size());
      EXPECT_EQ(c.groupStatus, n.headers.at("status"));
      EXPECT_EQ("200", n.headers.at("usercount"));
      EXPECT_EQ("about", n.headers.at("desc"));
      EXPECT_EQ("pic.png", n.headers.at("pic"));
      EXPECT_TRUE(n.headers.count("_opertime_"));
    }
    EXPECT_TRUE(none(*login, 803));
  }
  // A live group without members: 501, then the answer.
  expectReply(send({"T1", "GE", "0"}), {"T1", "GE", "0"}, true);
  EXPECT_TRUE(none(*login, 803));
}

TEST_F(GroupApiOperNtyTest, DissolvedAndCreated) {
  expectReply(send({"T1", "G1", "1"}, {{"Name", "Team"}, {"UserIDS", "u1;;U2;"}, {"Status", "1"}}),
              {"T1", "G1", "1"});
  auto dissolved = notices("EGF", 2);
  EXPECT_EQ((std::vector<std::string>{"u1", "U2"}), receiversOf(dissolved)) << "empty receivers are skipped";
  EXPECT_EQ("Team", dissolved.at(0).params.at(1));
  EXPECT_TRUE(none(*login, 803));
  expectReply(send({"T1", "G1", "1"}, {{"Name", "Team"}, {"UserIDS", "u1"}, {"Status", "0"}}), {"T1", "G1", "1"});
  EXPECT_TRUE(none(*login, 803)) << "Status 0 sends nothing";

  expectReply(send(kCreated, {{"Users", "a,,b"}, {"type", "1"}, {"Desc", "d"}, {"Pic", "p"}, {"Note", "n"},
                              {"Flag", "ignored"}}),
              {"T1", "G9", "4"});
  auto created = notices("EGC", 2);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), receiversOf(created));
  EXPECT_EQ((Params{"G9", "New team", "100", "owner", "T1", "Owner Name", "777", "200", "3"}), created.at(0).params);
  // The empty Flag does not travel: a header without a value is not sent.
  EXPECT_EQ((Headers{{"type", "1"}, {"desc", "d"}, {"pic", "p"}, {"note", "n"}, {"_opertime_", "777"},
                     {"_ssid_", "T1"}, {"_userid_", "a"}, {"_resource_type_", "3"}}),
            created.at(0).headers);
  EXPECT_TRUE(rig.logged("HandleCreateNewGroup Notify User:[b]"));
  // Ten parameters: logged, nothing sent, answered all the same.
  expectReply(send(Params(kCreated.begin(), kCreated.end() - 1), {{"Users", "a"}}), {"T1", "G9", "4"});
  EXPECT_TRUE(none(*login, 803));
  EXPECT_TRUE(rig.logged("HandleCreateNewGroup Request Error, Params Error Size < 11"));
}

TEST_F(GroupApiOperNtyTest, MembersAddedAndRemoved) {
  // u2 is a member already (in another case): no "EUA" for it, an "NUA".
  expectReply(send({"T1", "G1", "2"}, {{"UserIDS", "u2,Bob;u3,Cid"}}), {"T1", "G1", "2"});
  auto told = notices("EUA", 2);
  EXPECT_EQ((std::vector<std::string>{"owner", "u1"}), receiversOf(told));
  for (const auto& n : told) {
    EXPECT_EQ("G1", n.params.at(0));
    EXPECT_EQ("Team", n.params.at(1));
    EXPECT_EQ("T1", n.headers.at("ssids"));
    EXPECT_EQ("u2;Bob|u3;Cid", n.headers.at("ssid1_userinfos"));
  }
  auto added = notices("NUA", 2);
  EXPECT_EQ((std::vector<std::string>{"u2", "u3"}), receiversOf(added));
  const Params& p = added.at(0).params;
  ASSERT_EQ(9u, p.size());
  EXPECT_EQ((Params{"G1", "Team", "1700000000000000", "owner", "T1", "Owner Name"}), Params(p.begin(), p.begin() + 6));
  EXPECT_EQ("200", p[7]);
  EXPECT_EQ("3", p[8]) << "the member rows, the one already there among them";
  EXPECT_EQ("1", added.at(0).headers.at("type"));
  EXPECT_EQ("about", added.at(0).headers.at("desc"));
  EXPECT_EQ(0u, added.at(0).headers.count("note") + added.at(0).headers.count("flag")) << "both empty";
  EXPECT_TRUE(none(*login, 803));

  expectReply(send({"T1", "G1", "3"}, {{"UserIDS", "u8;;u9"}}), {"T1", "G1", "3"});
  EXPECT_EQ((std::vector<std::string>{"u8", "u9"}), receiversOf(notices("NRA", 2)));
  auto era = notices("ERA", 3);
  EXPECT_EQ((std::vector<std::string>{"owner", "u1", "U2"}), receiversOf(era));
  EXPECT_EQ("u8||u9", era.at(0).headers.at("ssid1_userinfos"));
  EXPECT_TRUE(none(*login, 803));

  // A group that is not live: nothing, and no error.
  for (const char* op : {"2", "3"}) {
    expectReply(send({"T1", "G0", op}, {{"UserIDS", "u5,Eve"}}), {"T1", "G0", op});
    EXPECT_TRUE(none(*login, 803)) << op;
  }
  // A group without members: 501, then the answer; removed users are told
  // before the members are read.
  expectReply(send({"T1", "GE", "2"}, {{"UserIDS", "u5,Eve"}}), {"T1", "GE", "2"}, true);
  EXPECT_TRUE(none(*login, 803));
  expectReply(send({"T1", "GE", "3"}, {{"UserIDS", "u5"}}), {"T1", "GE", "3"}, true);
  EXPECT_EQ(std::vector<std::string>{"u5"}, receiversOf(notices("NRA", 1)));
}

TEST_F(GroupApiOperNtyTest, RefusedAndUnlinked) {
  for (const Params& params : {Params{"T1", "G1", "7"}, Params{"T1", "G1"}, Params{}, Params{"T1", "G1", "-1"}}) {
    auto back = send(params);
    ASSERT_EQ(1u, back.size()) << "201 alone";
    EXPECT_EQ(1, back[0]->flag_);
    EXPECT_EQ(Params{"201"}, back[0]->params_);
  }
  // Text that is no number counts as operation 0.
  expectReply(send({"T1", "G1", "x"}), {"T1", "G1", "0"});
  EXPECT_EQ(3u, notices("EGM", 3).size());

  // No login server linked: nobody is told. Operations 2 and 3 answer 501
  // first, as when their members cannot be read; the others only answer.
  login->close();
  auto probe = rig.link("3", "StatusE2E");
  ASSERT_TRUE(wextest::waitUntil([&] {
    auto back = send({"T1", "GE", "0"});
    return back.size() == 1;  // no 501: the empty group is not even read
  }));
  for (const char* op : {"0", "1", "2", "3"}) {
    const bool refused = std::string(op) == "2" || std::string(op) == "3";
    expectReply(send({"T1", "G1", op}, {{"UserIDS", "u7,X"}, {"Status", "1"}}), {"T1", "G1", op}, refused);
  }
  expectReply(send(kCreated, {{"Users", "a"}}), {"T1", "G9", "4"});
  EXPECT_TRUE(none(*probe, 803));
}

}  // namespace
}  // namespace groupe2e
