// Push requests of the status server and the user commands of the login
// servers: the replies, the badge each push carries, the pair each push
// goes through, and who may send what.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PushFixture.h"

namespace e2e {
namespace push {
namespace {

// The payload of the gateway's frame i as JSON.
nlohmann::json payload(const PushRig& rig, std::size_t i) {
  // Both at() and parse() throw, so a missing frame or broken JSON ends the test with an
  // exception. Wait for at least i + 1 frames before calling this.
  return nlohmann::json::parse(rig.gateway->frames().at(i).payload);
}

TEST_F(PushTest, APushIsAnsweredAtOnceAndReachesTheGatewayThroughItsPair) {
  PushRigOptions o;
  // Two of the folders differ only in the case of the bundle id. The checks below show that A2 and
  // a2 pick different pairs, while tenant t1 still finds the folder of T1.
  o.pairs = {{"T1/A1", "pair T1 A1"}, {"T1/A2", "pair T1 A2"}, {"T1/a2", "pair lower bundle"}};
  START_RIG(o);
  auto status = rig().status();

  status->send(push900({token(1), "A2", "+1"}, "hello", 71));
  auto r = status->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(900, r->command_);
  EXPECT_EQ(71u, r->sequence_);
  EXPECT_EQ(0, r->flag_);
  EXPECT_EQ(std::vector<std::string>{token(1)}, r->params_);
  // The immediate reply carries no identity headers. The error frame in the next test does, which
  // is one way to tell the two forms apart.
  EXPECT_EQ(0u, r->headers_.count("_ssid_"));
  EXPECT_TRUE(r->content_.empty());
  // This has to come before the next sends, because their replies would end the silence it checks
  // for.
  EXPECT_TRUE(quiet(*status)) << "one reply only";

  // Another tenant and another bundle id go through the root's pair; a
  // tenant in other letters through its own.
  status->send(push900({token(2), "A2", "0"}, "other tenant", 72, "T2"));
  status->send(push900({token(3), "A9", "0"}, "other bundle", 73));
  status->send(push900({token(4), "A2", "0"}, "lower tenant", 74, "t1"));
  status->send(push900({token(5), "a2", "0"}, "lower bundle", 75));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(status->read());
  // Having read the replies says nothing about delivery, since a push is answered before it
  // leaves. The gateway has to be waited for separately.
  ASSERT_TRUE(rig().gateway->waitForFrames(5, Millis(10000)));
  // Pushes that use different pairs travel on different connections, so the order of arrival is
  // not a usable key. Each push has its own token, which ties it to the subject of the client
  // certificate it came with.
  std::map<std::string, std::string> via;  // token -> subject
  for (const auto& c : rig().gateway->connections())
    for (const auto& f : c.frames) via[wextest::toHex(f.token)] = c.subject;
  EXPECT_EQ("pair T1 A2", via[token(1)]);
  EXPECT_EQ("root pair", via[token(2)]);
  EXPECT_EQ("root pair", via[token(3)]);
  EXPECT_EQ("pair T1 A2", via[token(4)]);
  EXPECT_EQ("pair lower bundle", via[token(5)]);
  for (const auto& f : rig().gateway->frames()) {
    if (wextest::toHex(f.token) != token(1)) continue;
    const auto json = nlohmann::json::parse(f.payload);
    EXPECT_EQ("hello", json["aps"]["alert"]["body"]);
    EXPECT_EQ("open", json["aps"]["alert"]["action-loc-key"]);
    EXPECT_EQ(1, json["aps"]["badge"]);
    EXPECT_EQ("default", json["aps"]["sound"]);
    EXPECT_EQ("d2040000", wextest::toHex(f.identifier));
  }
}

TEST_F(PushTest, BadRequestsGetTheImmediateReplyAndThenTheError) {
  START_RIG();
  auto status = rig().status();
  const struct {
    const char* name;
    std::vector<std::string> params;
    std::string body;
    const char* code;
  } cases[] = {
      {"two parameters", {token(1), "A"}, "text", "220"},
      {"an empty body", {token(1), "A", "+1"}, "", "201"},
  };
  // The sequence is raised inside the send, so during the checks seq still names the request just
  // made: 81 for the first case, 82 for the second.
  uint32_t seq = 80;
  for (const auto& c : cases) {
    status->send(push900(c.params, c.body, ++seq, "T1", "BAD"));
    // A bad push first gets the same reply as a good one, flag 0 and the token. The verdict
    // follows as a second frame with the same sequence, so two reads are needed per case.
    auto first = status->read();
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(0, first->flag_) << c.name;
    EXPECT_EQ(std::vector<std::string>{token(1)}, first->params_) << c.name;
    auto error = status->read();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(900, error->command_);
    EXPECT_EQ(seq, error->sequence_) << c.name;
    EXPECT_EQ(1, error->flag_) << c.name;
    EXPECT_EQ((std::vector<std::string>{token(1), c.code}), error->params_) << c.name;
    EXPECT_EQ("T1", header(*error, "_ssid_"));
    EXPECT_EQ("BAD", header(*error, "_userid_"));
    // push900 sends no _platform_ header, and the error frame reports it as "0".
    EXPECT_EQ("0", header(*error, "_platform_"));
  }
  // Neither was queued, nor did the badge move.
  status->send(push900({token(9), "A", "+1"}, "after", 91, "T1", "BAD"));
  ASSERT_TRUE(status->read());
  ASSERT_TRUE(rig().gateway->waitForFrames(1, Millis(10000)));
  EXPECT_EQ(1u, rig().gateway->frameCount());
  EXPECT_EQ(1, payload(rig(), 0)["aps"]["badge"]) << "the empty-body push counted nothing";

  // A frame with a code outside the table is dropped unanswered.
  status->send(frame(999, {"x"}, {}, {}, 92));
  status->send(frame(0, {"x"}, {}, {}, 93));
  // Only one reply was read for push 91, so an error frame following it would also break this
  // silence.
  EXPECT_TRUE(quiet(*status));
}

TEST_F(PushTest, BadgesFollowThePushesAndTheLoginServersCommands) {
  START_RIG();
  auto status = rig().status();
  auto login = rig().login();
  // The reply comes before the badge is worked out: each push waits for
  // the one before it to reach the gateway.
  auto pushWith = [&](const std::string& rule, const std::string& user, uint32_t seq) {
    // The count is taken before the send. Taken afterwards it could already include this push, and
    // the wait would then ask for a frame that never comes.
    const std::size_t before = rig().gateway->frameCount();
    // The sequence also makes the token, so the checks at the end find each push by the number
    // given here.
    status->send(push900({token(static_cast<int>(seq)), "A", rule}, "b" + rule, seq, "T1", user));
    ASSERT_TRUE(status->read());
    ASSERT_TRUE(rig().gateway->waitForFrames(before + 1, Millis(10000)));
  };
  login->send(userCommand(904, {"5"}, 1, "T1", "alice"));
  auto set = login->read();
  ASSERT_TRUE(set);
  EXPECT_EQ(904, set->command_);
  EXPECT_EQ(0, set->flag_);
  EXPECT_TRUE(set->params_.empty());
  pushWith("+1", "ALICE", 2);   // 6
  // Rule "0" leaves the stored count at 6, which is why the next "+1" gives 7.
  pushWith("0", "alice", 3);    // no badge
  pushWith("+1", "alice", 4);   // 7
  // A rule that is no number stores 0 in place of 7. The gateway cannot tell this from rule "0",
  // as both arrive without a badge; only the next push, with badge 1 and not 8, shows the
  // difference.
  pushWith("abc", "alice", 5);  // 0, stored
  pushWith("+1", "alice", 6);   // 1
  // A user without a stored count starts from 0, and a negative result is sent as it is.
  pushWith("-2", "bob", 7);     // -2
  // Tenant and user are written in other letters here and still reach alice's count. It stood at
  // 1, so without the reset the next "+1" would give 2.
  login->send(userCommand(904, {"x"}, 8, "t1", "ALICE"));
  ASSERT_TRUE(login->read());
  pushWith("+1", "alice", 9);  // 1: "x" stored 0
  // Seven frames are the pushes with sequences 2 to 7 and 9; 1 and 8 were user commands.
  ASSERT_TRUE(rig().gateway->waitForFrames(7, Millis(10000)));
  std::map<std::string, nlohmann::json> byToken;
  for (const auto& f : rig().gateway->frames()) byToken[wextest::toHex(f.token)] = nlohmann::json::parse(f.payload)["aps"];
  EXPECT_EQ(6, byToken[token(2)]["badge"]);
  EXPECT_FALSE(byToken[token(3)].contains("badge"));
  EXPECT_EQ(7, byToken[token(4)]["badge"]);
  EXPECT_FALSE(byToken[token(5)].contains("badge")) << "0 is sent without the member";
  EXPECT_EQ(1, byToken[token(6)]["badge"]);
  EXPECT_EQ(-2, byToken[token(7)]["badge"]);
  EXPECT_EQ(1, byToken[token(9)]["badge"]);
}

TEST_F(PushTest, PositionsAndTheOtherUserCommands) {
  START_RIG();
  auto login = rig().login();
  // 903 returns its own first parameter, then the two stored numbers, which are "0" and "0" for a
  // user who has stored none.
  login->send(userCommand(903, {"echo"}, 1, "T1", "carol"));
  auto none = login->read();
  ASSERT_TRUE(none);
  EXPECT_EQ((std::vector<std::string>{"echo", "0", "0"}), none->params_);
  // Stored for t1 and carol, read back below for T1 and CAROL: positions ignore case in both
  // names, as badges do.
  login->send(userCommand(902, {"1.5", "-3"}, 2, "t1", "carol"));
  auto stored = login->read();
  ASSERT_TRUE(stored);
  EXPECT_EQ(0, stored->flag_);
  EXPECT_TRUE(stored->params_.empty());
  login->send(userCommand(903, {"q"}, 3, "T1", "CAROL"));
  auto back = login->read();
  ASSERT_TRUE(back);
  EXPECT_EQ(3u, back->sequence_);
  EXPECT_EQ((std::vector<std::string>{"q", "1.5", "-3"}), back->params_);

  // Not a number: 201 with the identity headers, nothing stored, the
  // server goes on.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"1e", "2"}, {"0.5", "x"}}) {
    login->send(userCommand(902, bad, 4, "T1", "carol"));
    auto refused = login->read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(1, refused->flag_);
    EXPECT_EQ(std::vector<std::string>{"201"}, refused->params_);
    EXPECT_EQ("carol", header(*refused, "_userid_"));
    EXPECT_EQ("4", header(*refused, "_platform_"));
  }
  login->send(userCommand(902, {"0.1"}, 5, "T1", "carol"));
  auto few = login->read();
  ASSERT_TRUE(few);
  EXPECT_EQ(std::vector<std::string>{"220"}, few->params_);
  login->send(userCommand(903, {"q"}, 6, "T1", "carol"));
  back = login->read();
  ASSERT_TRUE(back);
  EXPECT_EQ((std::vector<std::string>{"q", "1.5", "-3"}), back->params_) << "unchanged";
  // 0.1 has no exact binary form, so it comes back with 17 significant digits. 1.5 and -3 are
  // exact and came back as they were sent.
  login->send(userCommand(902, {"0.1", "0"}, 7, "T1", "carol"));
  ASSERT_TRUE(login->read());
  login->send(userCommand(903, {"q"}, 8, "T1", "carol"));
  back = login->read();
  ASSERT_TRUE(back);
  EXPECT_EQ((std::vector<std::string>{"q", "0.10000000000000001", "0"}), back->params_);

  // 905 is acknowledged with nothing; 904 and 903 without parameters: 220.
  login->send(userCommand(905, {"any", "thing"}, 9));
  auto bg = login->read();
  ASSERT_TRUE(bg);
  EXPECT_EQ(0, bg->flag_);
  EXPECT_TRUE(bg->params_.empty());
  for (const uint16_t command : {903, 904}) {
    login->send(userCommand(command, {}, 10));
    auto r = login->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::vector<std::string>{"220"}, r->params_) << command;
  }
  // 901 answers "0" to any verified server.
  auto status = rig().status();
  status->send(frame(901, {"a"}, {}, {}, 11));
  auto nte = status->read();
  ASSERT_TRUE(nte);
  EXPECT_EQ(std::vector<std::string>{"0"}, nte->params_);
  status->send(frame(901, {}, {}, {}, 12));
  nte = status->read();
  ASSERT_TRUE(nte);
  EXPECT_EQ(std::vector<std::string>{"220"}, nte->params_);
}

TEST_F(PushTest, EachCommandComesFromItsServerTypeOnly) {
  START_RIG();
  // This link must not pass an edge login during the test: code 302 is for a peer that has not
  // logged in, 912 for one logged in as the wrong type.
  FrameClient plain(rig().port);
  auto status = rig().status();
  auto login = rig().login();
  auto api = rig().api();
  const struct {
    uint16_t command;
    FrameClient* wrongPeer;
  } cases[] = {{900, login.get()}, {902, status.get()}, {903, api.get()}, {904, status.get()},
               {905, api.get()},   {1222, status.get()}, {1004, login.get()}, {1005, status.get()}};
  uint32_t seq = 100;
  for (const auto& c : cases) {
    // Four parameters and a body are enough for the commands whose counts are tested above, so the
    // refusal comes from who is sending. For 900 it is also the first frame back: the sender is
    // checked before the immediate reply is given.
    plain.send(frame(c.command, {"a", "b", "c", "d"}, {}, "x", ++seq));
    auto r = plain.read();
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(std::vector<std::string>{"302"}, r->params_) << c.command;
    c.wrongPeer->send(frame(c.command, {"a", "b", "c", "d"}, {}, "x", ++seq));
    r = c.wrongPeer->read();
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(std::vector<std::string>{"912"}, r->params_) << c.command;
    EXPECT_EQ(1, r->flag_);
  }
  // A client login is answered and grants nothing.
  plain.send(frame(8, {"u", "T1", "4", "x", "x", "0", "5.0"}, {}, {}, 200));
  auto answer = plain.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ((std::vector<std::string>{"u", "T1"}), answer->params_);
  plain.send(frame(8, {"u", "T1"}, {{"_ssid_", "T1"}, {"_platform_", "3"}}, {}, 201));
  answer = plain.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::vector<std::string>{"220"}, answer->params_);
  EXPECT_EQ("3", header(*answer, "_platform_"));
  plain.send(push900({token(1), "A", "+1"}, "x", 202));
  answer = plain.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::vector<std::string>{"302"}, answer->params_) << "8 granted nothing";
  // The keep-alive is answered before a login too.
  plain.send(frame(113, {}, {{"_ssid_", "T1"}, {"_userid_", "u"}, {"_platform_", "3x"}}, {}, 203));
  answer = plain.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(113, answer->command_);
  EXPECT_EQ(203u, answer->sequence_);
  EXPECT_EQ("3", header(*answer, "_platform_"));

  // An edge login with a wrong digest is refused without the sequence.
  FrameClient forger(rig().port);
  auto login16 = wextest::makeEdgeLogin("Forger", "3", "{F}", "another key");
  // The sequence is set to something other than 0, so that the 0 in the answer shows it was not
  // copied from the request.
  login16.sequence_ = 77;
  forger.send(login16);
  auto refused = forger.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ(0u, refused->sequence_);
  EXPECT_EQ(std::vector<std::string>{"912"}, refused->params_);
  // A good one is answered with sequence 0.
  FrameClient good(rig().port);
  auto ok16 = wextest::makeEdgeLogin("Good", "3", "{G}", kEdgeKey);
  ok16.sequence_ = 78;
  good.send(ok16);
  auto accepted = good.read();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(0, accepted->flag_);
  EXPECT_EQ(0u, accepted->sequence_);
  EXPECT_EQ("Good", accepted->params_.at(0));
}

TEST_F(PushTest, TenantCacheCommandsOfTheApiServer) {
  START_RIG();
  auto api = rig().api();
  wextest::TestDatabase t3("pten", true);
  // The tenant's row is added while the server is already running, so the server cannot have read
  // it at its start.
  wextest::addSaasRow(rig().system, "T3", t3.name());
  api->send(frame(1004, {"T3"}, {}, {}, 1));
  auto r = api->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->flag_);
  EXPECT_EQ(1u, r->sequence_);
  EXPECT_TRUE(r->params_.empty());
  // T9 has no row in the system database, and the last case names no tenant at all. Both are
  // refused with 201.
  for (const auto& c : std::vector<std::pair<uint16_t, std::string>>{
           {1004, "T9"}, {1005, "T9"}, {1004, ""}}) {
    api->send(frame(c.first, {c.second}, {}, {}, 2));
    r = api->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(c.first, r->command_);
    EXPECT_EQ(1, r->flag_);
    EXPECT_EQ(std::vector<std::string>{"201"}, r->params_) << c.first << " " << c.second;
    EXPECT_TRUE(r->headers_.count("_ssid_") == 0) << "the plain form";
  }
  api->send(frame(1005, {"T3"}, {}, {}, 3));
  r = api->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->flag_);
}

// What an alert becomes at the gateway: cut at 90 bytes on a character
// boundary, escaped, the payload within 255 bytes.
TEST_F(PushTest, AlertsAreCutAndEscaped) {
  START_RIG();
  auto status = rig().status();
  // One character of three bytes in UTF-8. After 88 letters it would end at byte 91, so it is
  // dropped whole and 88 bytes remain; after 87 it ends exactly at byte 90 and stays, while "zz"
  // goes.
  const std::string comma = "\xef\xbc\x8c";
  const struct {
    std::string body;
    std::string alert;
  } cases[] = {
      {std::string(90, 'a'), std::string(90, 'a')},
      {std::string(91, 'b'), std::string(90, 'b')},
      {std::string(88, 'c') + comma, std::string(88, 'c')},
      {std::string(87, 'd') + comma + "zz", std::string(87, 'd') + comma},
      {"say \"hi\" \\ \n", "say \"hi\" \\ \n"},
  };
  uint32_t seq = 1;
  for (const auto& c : cases) {
    status->send(push900({token(static_cast<int>(seq)), "A", "0"}, c.body, seq));
    ASSERT_TRUE(status->read());
    ++seq;
  }
  // Control bytes escape to six bytes each: the alert gives some up.
  status->send(push900({token(99), "A", "0"}, std::string(90, '\x01'), 99));
  ASSERT_TRUE(status->read());
  ASSERT_TRUE(rig().gateway->waitForFrames(6, Millis(10000)));
  std::map<std::string, std::string> byToken;
  for (const auto& f : rig().gateway->frames()) byToken[wextest::toHex(f.token)] = f.payload;
  // seq has run one past the last case, so the tokens 1 to 5 belong to cases[0] to cases[4].
  for (uint32_t i = 1; i < seq; ++i) {
    const auto json = nlohmann::json::parse(byToken[token(static_cast<int>(i))]);
    EXPECT_EQ(cases[i - 1].alert, json["aps"]["alert"]["body"]) << i;
  }
  const std::string controls = byToken[token(99)];
  EXPECT_LE(controls.size(), 255u);
  // Parsing would throw if the payload had been cut inside an escape. How many characters stay is
  // left open; those that do must be unchanged.
  const std::string kept = nlohmann::json::parse(controls)["aps"]["alert"]["body"];
  EXPECT_EQ(std::string(kept.size(), '\x01'), kept);
}

// A token of the wrong length or with other characters than hexadecimal
// digits and blanks is refused; the others of the run still go out.
TEST_F(PushTest, BadTokensAreLostAndTheRunGoesOn) {
  START_RIG();
  auto status = rig().status();
  const std::string good = token(7);
  // In order: 63 digits, 71 digits, a prefix with other letters, 64 characters of which one is an
  // "x", and the good token with three blanks inside, which counts as 64 digits once they are
  // skipped.
  const std::vector<std::string> tokens = {good.substr(0, 63), good + "0000000", "tok-m" + good,
                                           "0x" + good.substr(2), good.substr(0, 8) + "   " + good.substr(8)};
  uint32_t seq = 1;
  for (const auto& t : tokens) {
    status->send(push900({t, "A", "0"}, "t", seq++));
    // A bad token still gets the immediate reply, since the push is answered before its token is
    // judged.
    ASSERT_TRUE(status->read());
  }
  ASSERT_TRUE(rig().gateway->waitForFrames(1, Millis(10000)));
  // No error frame follows for a lost token. The half second is also ten queue periods of 50 ms,
  // time for any further frame to reach the gateway before the count below.
  EXPECT_TRUE(quiet(*status, Millis(500)));
  ASSERT_EQ(1u, rig().gateway->frameCount()) << "only the token with blanks";
  EXPECT_EQ(good, wextest::toHex(rig().gateway->frames()[0].token));
}

}  // namespace
}  // namespace push
}  // namespace e2e
