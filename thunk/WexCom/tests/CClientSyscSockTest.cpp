/*
 * Drives CClientSyscSock through its sender against a scripted local peer, covering connecting,
 * commands, replies and file transfers. The fixture points the link at the peer, each test scripts
 * the answer to a command word, and the checks look both at the sender's result and at the bytes
 * the peer counted. Before bytes are counted the link is closed and waitLinksClosed() awaited, so
 * that the count is final. Most failures must come back as 0 or false within bounded time.
 */
#include "CClientSyscSock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "CLinkLoginInfo.h"
#include "CSyscCmderBase.h"
#include "Command/CXDTPRequest.h"
#include "Command/CXDTPResponse.h"
#include "WexComSettings.h"
#include "core/TempDir.h"
#include "net/TextPeer.h"

namespace TorvikServer {
namespace WexCom {
namespace {

using wextest::TextPeer;

// The 500 ms I/O time-out makes a silent peer fail fast. The time-outs are process-wide, so
// TearDown() puts the defaults back even after a failed test.
class CClientSyscSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTimeouts(2000, 500);
    link_.server = "127.0.0.1";
    link_.serverPort = peer_.port();
  }
  void TearDown() override { setTimeouts(10000, 60000); }

  TextPeer peer_;
  CLinkLoginInfo link_;
};

// The declared length is set beside the body and must equal its size.
void bodyCommand(CXDTPResponse& c, const std::string& word, std::size_t bytes) {
  c.SetCmdWord(word);
  c.SetBody(std::string(bytes, 'b'));
  c.SetContentLength(static_cast<int64_t>(bytes));
}

TEST_F(CClientSyscSockTest, AnUnresolvableServerOpensNoSocket) {
  // The .invalid domain is reserved and never resolves, so no real server can answer by chance.
  link_.server = "no-such-host.invalid";
  AtRef<CSyscCmderBase> sender = makeSender<CSyscCmderBase>(&link_);
  CXDTPResponse c;
  c.SetCmdWord("CUS");
  CXDTPRequest reply;
  EXPECT_EQ(0, sender->Execute(c, reply));
  EXPECT_EQ(0, sender->m_nErrorCode);
  link_.server = "127.0.0.1";
  // A valid address with port 0 must fail as well, and the peer must have seen no link from either
  // attempt.
  link_.serverPort = 0;
  EXPECT_EQ(0, sender->Execute(c, reply)) << "no port";
  EXPECT_EQ(0u, peer_.acceptedLinks());
}

TEST_F(CClientSyscSockTest, ACheckedCommandStopsAtAnErrAnswerToItsFirstPiece) {
  // Answers as soon as the headers are in, while the 20000-byte body is still under way.
  peer_.on("DUPF", TextPeer::answerAtHeaders([](const TextPeer::Request&) {
    return TextPeer::reply("ERR", {"0", "55"});
  }));
  AtRef<CSyscCmderBase> sender = makeSender<CSyscCmderBase>(&link_);
  ASSERT_TRUE(sender->ConnectServer());
  CXDTPResponse checked;
  bodyCommand(checked, "DUPF", 20000);
  // The check needs both the sender as base handle and the SendCheck property.
  checked.SetBaseHandle(sender.get());
  checked.SetProperty("SendCheck", "1");
  EXPECT_FALSE(sender->m_socket.SendCommand(checked));
  checked.SetBaseHandle(nullptr);
  sender->m_socket.Close();
  ASSERT_TRUE(peer_.waitLinksClosed());
  // The 5000 bytes are everything that came over the link, headers included, so the rest of the
  // body was held back until the answer.
  EXPECT_EQ(5000u, peer_.rawCount(0)) << "nothing after the first piece";

  // Any other answer lets the rest follow on the same link.
  peer_.on("DUPF", TextPeer::answerAtHeaders([](const TextPeer::Request&) {
    return TextPeer::reply("OK");
  }));
  ASSERT_TRUE(sender->ConnectServer());
  CXDTPResponse again;
  bodyCommand(again, "DUPF", 20000);
  again.SetBaseHandle(sender.get());
  again.SetProperty("SendCheck", "1");
  EXPECT_TRUE(sender->m_socket.SendCommand(again));

  again.SetBaseHandle(nullptr);
  auto got = peer_.take("DUPF");
  // The first take() fetches the DUPF that was stopped by ERR; this one fetches the complete
  // command.
  got = peer_.take("DUPF");
  ASSERT_TRUE(got);
  EXPECT_EQ(20000u, got->bodySize);
}

TEST_F(CClientSyscSockTest, TwoRepliesInOneWriteAreReadOneAfterTheOther) {
  // Both replies arrive together, so reading the first must keep the bytes of the second for the
  // next call.
  peer_.on("A", TextPeer::raw("A 1\n\nB 2\n\n"));
  AtRef<CSyscCmderBase> sender = makeSender<CSyscCmderBase>(&link_);
  CXDTPResponse c;
  c.SetCmdWord("A");
  CXDTPRequest first;
  ASSERT_EQ(1, sender->Execute(c, first));
  EXPECT_EQ("1", first.GetParam(0));
  // The peer stays silent: the second reply comes from what was read.
  CXDTPRequest second;
  ASSERT_EQ(1, sender->m_socket.ReceiveCommand(second));
  EXPECT_EQ("B", second.GetCmdWord());
}

TEST_F(CClientSyscSockTest, FailuresOfThePeer) {
  struct Case {
    const char* name;
    TextPeer::Action action;
  };
  // The replies break off at different points: before any byte, inside a body of 10 bytes with 3
  // sent, and inside the headers.
  const std::vector<Case> cases = {
      {"silent", TextPeer::silent()},
      {"closed at once", TextPeer::close()},
      {"closed mid-reply", TextPeer::raw("X 1\ncontent-length:10\n\nabc", 0, true)},
      {"closed before the empty line", TextPeer::raw("X 1\nname:v\n", 0, true)},
  };
  for (const Case& c : cases) {
    peer_.on("X", c.action);
    AtRef<CSyscCmderBase> sender = makeSender<CSyscCmderBase>(&link_);
    CXDTPResponse command;
    command.SetCmdWord("X");
    CXDTPRequest reply;
    // The 5 second bound lies well above the 2 s connect and 500 ms I/O time-outs, yet catches an
    // endless wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, sender->Execute(command, reply)) << c.name;
    EXPECT_EQ(CXDTPRequest::kFailed, reply.GetState()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
  // A stopped peer leaves a port number on which nobody listens, so the connection itself is
  // refused.
  TextPeer nobody;
  nobody.stop();
  link_.serverPort = nobody.port();
  AtRef<CSyscCmderBase> sender = makeSender<CSyscCmderBase>(&link_);
  CXDTPResponse command;
  command.SetCmdWord("X");
  CXDTPRequest reply;
  EXPECT_EQ(0, sender->Execute(command, reply)) << "nothing listening";
}

TEST_F(CClientSyscSockTest, AWordTooLongForAnyBufferIsRefusedWithNothingSent) {
  // The longer I/O time-out exceeds the 5 second bound below; with the fixture's 500 ms a wait for
  // a reply would go unnoticed.
  setTimeouts(2000, 10000);  // waiting for any reply would show
  AtRef<CSyscCmderBase> sender = makeSender<CSyscCmderBase>(&link_);
  CXDTPResponse c;
  c.SetCmdWord(std::string(6000, 'W'));
  CXDTPRequest reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, sender->Execute(c, reply));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  sender->m_socket.Close();
  ASSERT_TRUE(peer_.waitLinksClosed());
  // The link was made, but not one byte of the 6000-letter word went over it.
  EXPECT_EQ(0u, peer_.rawCount(0));
}

TEST_F(CClientSyscSockTest, AFileSentToAClosedLinkRaisesNoSignal) {
  wextest::TempDir dir("wexcom-sock");
  const std::string file = dir.write("f", std::string(8 << 20, 'f'));
  peer_.on("UPF", TextPeer::close());
  AtRef<CSyscCmderBase> sender = makeSender<CSyscCmderBase>(&link_);
  ASSERT_TRUE(sender->ConnectServer());
  CXDTPResponse c;
  c.SetCmdWord("UPF");
  ASSERT_TRUE(sender->m_socket.SendCommand(c));
  // The peer must have closed before the file is sent, or the first sends could succeed for a good
  // reason.
  ASSERT_TRUE(peer_.waitLinksClosed());
  const int fd = ::open(file.c_str(), O_RDONLY);
  // Enough bytes to meet the closed link whatever the buffers hold.
  bool sent = true;
  // The system may still accept early sends into its buffers, so up to 8 x 8 MB = 64 MB are tried.
  // The file is rewound each time because sending starts at the descriptor's position.
  for (int i = 0; i < 8 && sent; ++i) {
    ::lseek(fd, 0, SEEK_SET);
    sent = sender->m_socket.SendFile(fd, 8 << 20);
  }
  ::close(fd);
  EXPECT_FALSE(sent);
  sigset_t pending;
  sigpending(&pending);
  // An unblocked SIGPIPE would by default have ended the process already; this finds one that was
  // blocked and left pending.
  EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
}

TEST_F(CClientSyscSockTest, AFileThatEndsEarlyFailsTheTransfer) {
  wextest::TempDir dir("wexcom-sock");
  const std::string file = dir.write("f", "12345");
  peer_.on("UPF", TextPeer::silent());
  AtRef<CSyscCmderBase> sender = makeSender<CSyscCmderBase>(&link_);
  ASSERT_TRUE(sender->ConnectServer());
  const int fd = ::open(file.c_str(), O_RDONLY);
  // Ten bytes are asked of a five-byte file: the transfer must report failure rather than wait or
  // count the short file as sent.
  EXPECT_FALSE(sender->m_socket.SendFile(fd, 10));
  ::lseek(fd, 0, SEEK_SET);
  // The same descriptor and link work again with the true length, so the early end did not close
  // the link.
  EXPECT_TRUE(sender->m_socket.SendFile(fd, 5));
  ::close(fd);
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
