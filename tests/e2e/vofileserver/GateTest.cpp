// Who may send what: transfer commands and revokes from login servers, the
// tenant cache commands from the API server, everything else refused.
#include <gtest/gtest.h>

#include "FileServerRig.h"

namespace e2e {
namespace files {
namespace {

// Both tests share one server process, started once for the suite, so each test opens connections
// of its own and nothing but the server's state carries over between them. Deleting the rig stops
// the process through its destructor.
class FileGate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new FileServerRig();
    ASSERT_TRUE(rig_->start()) << rig_->report();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  static FileServerRig* rig_;
};
FileServerRig* FileGate::rig_ = nullptr;

// Checks the form every refusal takes here: the command and sequence number of the request come
// back, the flag is 1 and the code is the only parameter.
void expectError(const RequestPtr& r, uint16_t command, const std::string& code, uint32_t seq) {
  ASSERT_TRUE(r);
  EXPECT_EQ(command, r->command_);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ(seq, r->sequence_);
  EXPECT_EQ(std::vector<std::string>{code}, r->params_);
}

// All steps run on one connection that never sends command 16, so each later refusal also shows
// that the steps before it granted nothing.
TEST_F(FileGate, BeforeTheEdgeLoginOnlySessionCommandsAreServed) {
  FrameClient c(rig_->port);
  // The headers a login server would add are present, yet they do not replace the edge login.
  c.send(fupload("a.txt", "G-GATE", 3, "", 5, viaLogin("{C}")));
  expectError(next(c), 624, "302", 5);
  // A client login is answered with its first two parameters and grants nothing.
  c.send(frame(8, loginParams("u1", "T1", "1"), {}, {}, 6));
  RequestPtr r = next(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(8, r->command_);
  EXPECT_EQ(0, r->flag_);
  EXPECT_EQ((std::vector<std::string>{"u1", "T1"}), r->params_);
  // Even the refusal carries the session headers back, with the platform cut to its leading
  // number: "4x" returns as "4".
  c.send(frame(8, {"u1", "T1"}, {{"_ssid_", "T1"}, {"_userid_", "u1"}, {"_platform_", "4x"}}, {}, 7));
  r = next(c);
  expectError(r, 8, "220", 7);
  EXPECT_EQ("T1", header(*r, "_ssid_"));
  EXPECT_EQ("4", header(*r, "_platform_"));
  c.send(fupload("a.txt", "G-GATE", 3, "", 8, viaLogin("{C}")));
  expectError(next(c), 624, "302", 8);
  // The keep-alive echoes the session headers, the platform as a number.
  c.send(frame(113, {}, {{"_ssid_", "T1"}, {"_platform_", "3"}}, {}, 9));
  // Read directly, because next() skips frames of command 113 and would drop the very answer
  // expected here.
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(113, r->command_);
  EXPECT_EQ(9u, r->sequence_);
  EXPECT_EQ("3", header(*r, "_platform_"));
  EXPECT_EQ("", header(*r, "_userid_"));
  // An unknown command too waits for the edge login.
  c.send(frame(631, {}, {}, {}, 10));
  expectError(next(c), 631, "302", 10);
}

// Connects by hand, since link() returns null for a refused edge login and would hide the answer.
// The connection stays open afterwards but still counts as not logged in, hence 302.
TEST_F(FileGate, AnEdgeLoginWithAnotherKeyIsRefused) {
  FrameClient c(rig_->port);
  c.send(wextest::makeEdgeLogin("Intruder", "2", "{L}", "not-the-key"));
  RequestPtr r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(16, r->command_);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ(std::vector<std::string>{"912"}, r->params_);
  c.send(fcommand(626, "G1", 3, viaLogin("{C}")));
  expectError(next(c), 626, "302", 3);
}

struct GateCase {
  const char* type;
  uint16_t command;
  std::vector<std::string> params;
  std::map<std::string, std::string> headers;
  const char* code;  // "" for an answer of the command itself
};

TEST_F(FileGate, EachPeerTypeReachesItsOwnCommands) {
  // In these cases 912 means the peer's type may not send the command; the other codes come from a
  // type that may. So 626 gives 912 to type "10", but 201 to type "2" for the GUID "a/b".
  const std::vector<GateCase> cases = {
      {"10", 640, {}, with(viaLogin("{C}"), {{"fguid", "G1"}}), "912"},
      {"10", 626, {}, with(viaLogin("{C}"), {{"fguid", "G1"}}), "912"},
      {"2", 1004, {"T1"}, {}, "912"},
      {"2", 1005, {"T1"}, {}, "912"},
      {"3", 624, {}, with(viaLogin("{C}"), {{"fguid", "G1"}}), "912"},
      {"2", 631, {}, {}, "220"},
      {"2", 630, {}, with(viaLogin("{C}"), {{"fguid", "G1"}}), "402"},
      {"2", 626, {}, with(viaLogin("{C}"), {{"fguid", "a/b"}}), "201"},
      {"2", 625, {}, with(viaLogin("{NO-UPLOAD}"), {{"fguid", "G1"}}), "220"},
      {"10", 1004, {"T1"}, {}, ""},
      {"10", 1004, {"NO-SUCH"}, {}, "201"},
      {"10", 1004, {}, {}, "201"},
      {"10", 1005, {"T2"}, {}, ""},
      {"10", 1004, {"T2"}, {}, ""},
  };
  uint32_t seq = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " sends " + std::to_string(c.command));
    // A fresh link for each case keeps one case's answers out of the next.
    auto link = rig_->link(c.type, std::string("Peer") + c.type);
    ASSERT_TRUE(link);
    link->send(frame(c.command, c.params, c.headers, {}, ++seq));
    RequestPtr r = next(*link);
    ASSERT_TRUE(r);
    EXPECT_EQ(c.command, r->command_);
    EXPECT_EQ(seq, r->sequence_);
    if (std::string(c.code).empty()) {
      EXPECT_EQ(0, r->flag_);
      EXPECT_TRUE(r->params_.empty());
    } else {
      EXPECT_EQ(1, r->flag_);
      EXPECT_EQ(std::vector<std::string>{c.code}, r->params_);
    }
  }
  // After the reloads T2 still works.
  auto link = rig_->link("2");
  // No row has this GUID, so a description with "-1" shows that the tenant's database was reached.
  link->send(fcommand(626, "G-NONE", 7, viaLogin("{C}", "T2")));
  RequestPtr r = next(*link);
  ASSERT_TRUE(r);
  EXPECT_EQ(630, r->command_);
  EXPECT_EQ("-1", header(*r, "ferror"));
  EXPECT_EQ("{C}", header(*r, "_connect_id_"));
}

}  // namespace
}  // namespace files
}  // namespace e2e
