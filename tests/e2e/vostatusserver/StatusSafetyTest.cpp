// Who may ask what: commands meant for one kind of server from that kind
// only, a user's tenant as its login server gives it, one tenant's users
// apart from another's, texts escaped in lists, and pushes that wait for a
// slow service without holding the server up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "StatusRigFixture.h"
#include "core/Gate.h"

namespace e2e {
namespace {

RequestPtr exchange(Client& c, nio::ResponseBuffer f, Millis time = Millis(5000)) {
  const uint16_t command = f.command_;
  c.send(f);
  return readCommand(c, command, time);
}

std::map<std::string, std::string> user(const std::string& id, const std::string& tenant = "T1",
                                        const std::string& device = "1") {
  return {{"_ssid_", tenant}, {"_userid_", id}, {"_platform_", device}};
}

TEST_F(StatusTest, CommandsOfOneKindOfServerFromThatKindOnly) {
  StatusRigOptions o;
  o.loginServers = false;
  START_RIG(o);
  auto login = rig().peer("LF", "2");
  auto message = rig().peer("MF", "5");
  auto api = rig().peer("AF", "10");
  const struct {
    Client* from;
    uint16_t command;
    std::vector<std::string> params;
  } refused[] = {
      {message.get(), 771, {"1"}}, {api.get(), 11, {}},       {message.get(), 769, {"1"}},
      {api.get(), 768, {}},        {message.get(), 773, {"0"}}, {api.get(), 12, {"x"}},
      {login.get(), 257, {"Wex_Online"}}, {login.get(), 774, {"T1", "1", "2", "3", "4", "5", "6", "7", "u"}},
      {message.get(), 776, {"T1"}},
  };
  for (const auto& c : refused) {
    auto r = exchange(*c.from, frame(c.command, c.params, user("U"), {}, 7));
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(1, r->flag_) << c.command;
    EXPECT_EQ(std::vector<std::string>{"912"}, r->params_) << c.command;
  }
  EXPECT_EQ((std::vector<std::string>{"0", "0"}), rig().count(102)) << "nothing was recorded";

  login->send(frame(771, {"1"}, user("U1"), {}, 8));
  ASSERT_TRUE(readCommand(*login, 771));
  login->send(frame(771, {"1"}, user("U2", "T2"), {}, 9));
  ASSERT_TRUE(readCommand(*login, 771));
  auto list = exchange(*message, frame(257, {"wex_online"}, user("X"), {}, 10));
  ASSERT_TRUE(list);
  EXPECT_EQ(0, list->flag_);
  EXPECT_EQ(std::vector<std::string>{"wex_online"}, list->params_);
  EXPECT_EQ("U1;", list->content_) << "the tenant's users, id and name";
  auto other = exchange(*message, frame(257, {"everybody"}, user("X"), {}, 11));
  ASSERT_TRUE(other);
  EXPECT_EQ(std::vector<std::string>{"201"}, other->params_);
  auto none = exchange(*message, frame(257, {}, user("X"), {}, 12));
  ASSERT_TRUE(none);
  EXPECT_EQ(std::vector<std::string>{"220"}, none->params_);
  auto token = exchange(*api, frame(1221, {"whatever"}, {}, {}, 13));
  ASSERT_TRUE(token);
  EXPECT_EQ(std::vector<std::string>{"2"}, token->params_);
}

// The users-status answer on the asking link is the API server's form; a
// login server that asks for it gets the notice 817 for its user's own
// tenant, whatever it names.
TEST_F(StatusTest, TheUsersStatusFormOfTheApiServerIsTheApiServersOnly) {
  StatusRigOptions o;
  o.loginServers = false;
  START_RIG(o);
  auto login = rig().peer("LF", "2");
  login->send(frame(771, {"1"}, user("ASKER"), {}, 1));
  ASSERT_TRUE(readCommand(*login, 771));
  login->send(frame(771, {"1"}, user("SECRET", "T2"), {}, 2));
  ASSERT_TRUE(readCommand(*login, 771));
  std::map<std::string, std::string> h = user("ASKER");
  h["wex_server_type"] = "3";
  login->send(frame(772, {"T2"}, h, "SECRET;ASKER", 3));
  auto r = readCommand(*login, 817);
  ASSERT_TRUE(r) << "the notice form, sent to the asker's login server";
  EXPECT_EQ("T1", header(*r, "_ssid_"));
  EXPECT_EQ("<l><u s1 =\"ASKER\" s2=\"1\" s3=\"1\"></u></l>", r->content_)
      << "the asker's own tenant; T2's user stays unseen";
  EXPECT_TRUE(noCommand(*login, 772));
  // An entry naming a tenant names a user of the tenant asked about.
  EXPECT_EQ("<l><u s1 =\"ASKER\" s2=\"1\" s3=\"1\"></u></l>", rig().usersStatus("T1", "SECRET@T2;ASKER@T2"));
}

TEST_F(StatusTest, AUserAsksAboutItsOwnTenantAndListsAreEscaped) {
  START_RIG();
  auto lf = rig().peer("LF", "2");
  lf->send(frame(771, {"1"},
                 {{"_ssid_", "T1"}, {"_userid_", "Q\"X"}, {"_platform_", "1"},
                  {"_username_", "Na\"me\\\t"}, {"_clientver_", "5.0 \"beta\""}, {"_mac_", "m<>"}},
                 {}, 1));
  ASSERT_TRUE(readCommand(*lf, 771));
  rig().addUsers("T1", {"asker"});
  auto c = rig().client(rig().l1, "asker", "T1");
  ASSERT_TRUE(rig().waitStatuses("ASKER", "T1", "1\" s3=\"1"));

  auto all = exchange(*c, frame(121, {"T1", "0", "10"}, {}, {}, 20));
  ASSERT_TRUE(all);
  ASSERT_EQ(4u, all->params_.size());
  EXPECT_EQ("2", all->params_[2]);
  EXPECT_EQ("1", all->params_[3]);
  const auto json = nlohmann::json::parse(all->content_);
  ASSERT_EQ(2u, json.size());
  EXPECT_EQ("Na\"me\\\t", json[1]["s1"]);
  EXPECT_EQ("Q\"X", json[1]["s2"]);
  EXPECT_EQ("m<>", json[1]["s3"]);
  EXPECT_EQ("5.0 \"beta\"", json[1]["s5"]);
  auto range = exchange(*c, frame(122, {"t1", "0", "1", "10"}, {}, {}, 21));
  ASSERT_TRUE(range);
  EXPECT_EQ((std::vector<std::string>{"t1", "0", "1", "1"}), range->params_);
  EXPECT_EQ(1u, nlohmann::json::parse(range->content_).size());
  for (const uint16_t command : {121, 122, 100}) {
    auto r = exchange(*c, frame(command, {"T2", "0", "0", "10"}, {}, {}, 22));
    ASSERT_TRUE(r) << command;
    EXPECT_EQ(std::vector<std::string>{"201"}, r->params_) << command;
  }
  EXPECT_EQ("<l><u s1 =\"Q&quot;X\" s2=\"1\" s3=\"1\"></u></l>", rig().usersStatus("T1", "Q\"X"));
}

// A push id someone else registered is a device in another hand: a user of
// the same tenant is signed off and announced; a user of another tenant only
// loses the registration, so no alert of his reaches the device.
TEST_F(StatusTest, APushIdTakenOverSignsOffOnlyUsersOfTheSameTenant) {
  START_RIG();
  rig().addUsers("T1", {"watcher", "a", "b", "c"});
  rig().addUsers("T2", {"z"});
  auto watcher = rig().client(rig().l2, "watcher", "T1");
  auto a = rig().client(rig().l1, "a", "T1", "5", {{"ipushid", "dev-1"}, {"ibundleid", "b"}});
  ASSERT_TRUE(rig().waitStatuses("A", "T1", "5\" s3=\"1"));
  watcher->send(frame(768, {}, {}, "a", 1));
  ASSERT_TRUE(readCommand(*watcher, 802));

  auto stranger = rig().client(rig().l2, "z", "T2", "5", {{"ipushid", "dev-1"}, {"ibundleid", "b"}});
  ASSERT_TRUE(rig().waitStatuses("Z", "T2", "5\" s3=\"1"));
  EXPECT_TRUE(noCommand(*a, 810)) << "another tenant's login signs nobody off";
  EXPECT_EQ("5\" s3=\"1", rig().statusesOf("A", "T1"));
  a.reset();
  ASSERT_TRUE(rig().waitStatuses("A", "T1", ""));
  ASSERT_TRUE(readCommand(*watcher, 802));  // a's "0"
  ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1",
                             frame(800, {"m", "x", "x", "p3"},
                                   {{"_ssid_", "T1"}, {"_userid_", "A"}, {"_resource_type_", "2"}})));
  auto b = rig().client(rig().l1, "b", "T1", "5", {{"ipushid", "dev-2"}, {"ibundleid", "b"}});
  ASSERT_TRUE(rig().waitStatuses("B", "T1", "5\" s3=\"1"));
  EXPECT_TRUE(noCommand(*watcher, 802, Millis(300)));
  EXPECT_EQ(0u, rig().huawei->requestCount() + rig().jpush->requestCount())
      << "a's alert does not reach the device z uses now";

  // Same tenant: c takes b's device; b is signed off and announced.
  watcher->send(frame(768, {}, {}, "b", 2));
  ASSERT_TRUE(readCommand(*watcher, 802));
  auto c = rig().client(rig().l2, "c", "T1", "5", {{"ipushid", "dev-2"}, {"ibundleid", "b"}});
  auto out = readCommand(*b, 810);
  ASSERT_TRUE(out) << "b's device is c's now";
  auto left = readCommand(*watcher, 802);
  ASSERT_TRUE(left);
  EXPECT_EQ("0", left->params_.at(0));
  EXPECT_EQ("B", left->params_.at(1));
}

// HTTPS pushes run on workers of their own: a push service that does not
// answer holds no thread that serves the other servers.
TEST_F(StatusTest, ASlowPushServiceHoldsNothingElseUp) {
  START_RIG();
  wextest::Gate gate;
  rig().huawei->post("/pushsend.do", [&gate](const wextest::HttpRequest&, wextest::HttpResponse& res) {
    gate.wait();
    res.body = "{}";
  });
  auto lf = rig().peer("LF", "2");
  for (int i = 0; i < 12; ++i) {
    const std::string id = "P" + std::to_string(i);
    std::map<std::string, std::string> h = user(id, "T1", "5");
    h["_pushid_"] = "reg-" + id;
    lf->send(frame(771, {"1"}, h, {}, i));
    ASSERT_TRUE(readCommand(*lf, 771));
    lf->send(frame(769, {"0"}, user(id, "T1", "5"), {}, 100 + i));
    ASSERT_TRUE(readCommand(*lf, 769));
  }
  for (int i = 0; i < 12; ++i)
    lf->send(frame(800, {"m", "x", "x", "p3"},
                   {{"_ssid_", "T1"}, {"_userid_", "P" + std::to_string(i)}, {"_resource_type_", "2"}}));
  ASSERT_TRUE(wextest::waitUntil([&] { return rig().httpCalls(*rig().huawei, "/pushsend.do") >= 4; }));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ((std::vector<std::string>{"12", "0"}), rig().count(102)) << "answered while pushes wait";
  gate.open();
  EXPECT_TRUE(wextest::waitUntil([&] { return rig().httpCalls(*rig().huawei, "/pushsend.do") == 12; }));
}

}  // namespace
}  // namespace e2e
