/*
 * Checks web downloads by giving a scripted peer one raw reply per case and comparing the sender's
 * result, the file it leaves and the request line it sent.
 */
#include "CWebCmder.h"

#include <gtest/gtest.h>

#include "CLinkLoginInfo.h"
#include "WexComSettings.h"
#include "core/TempDir.h"
#include "net/TextPeer.h"

namespace TorvikServer {
namespace WexCom {
namespace {

using wextest::TextPeer;

TEST(CWebCmder, FetchesByPathAndKeepsOnlyAWholeSuccessfulBody) {
  setTimeouts(2000, 2000);
  TextPeer peer;
  wextest::TempDir dir("wexcom-web");
  CLinkLoginInfo link;
  link.server = "127.0.0.1";
  link.serverPort = peer.port();
  struct Case {
    std::string reply;
    int result;
  };
  // Success needs a good status and a body as long as announced: 200 without a length fails, and
  // so does a length of 8 with four bytes. The status text is escaped with %20 so that it stays
  // one parameter.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\ncontent-length:4\n\nbody", 1},
      {"HTTP/1.0 204 No%20Content\ncontent-length:0\n\n", 1},
      {"HTTP/1.1 404 Not%20Found\ncontent-length:4\n\nnone", 0},
      {"HTTP/1.1 200 OK\n\n", 0},
      {"ERR 0 5\n\n", 0},
      {"GET OK\ncontent-length:4\n\nbody", 1},
      {"HTTP/1.1 200 OK\ncontent-length:8\n\nbody", 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    peer.on("GET", TextPeer::raw(cases[i].reply, 0, true));
    // Each case has its own target, so a file left by an earlier success cannot hide a failure.
    const std::string target = dir.file("out" + std::to_string(i));
    AtRef<CWebCmder> sender = makeSender<CWebCmder>(&link);
    EXPECT_EQ(cases[i].result, sender->DownloadWebFile("/m 1/a%b.txt", target, 0, 0)) << cases[i].reply;
    // The 204 case succeeds with an empty body, so it is exempt from the rule that success leaves
    // content.
    EXPECT_EQ(cases[i].result == 1, !wextest::readFile(target).empty() || cases[i].reply.find("204") != std::string::npos)
        << cases[i].reply;
    auto got = peer.take("GET");
    ASSERT_TRUE(got);
    EXPECT_EQ((std::vector<std::string>{"/m 1/a%b.txt", "HTTP/1.1"}), got->params);
  }
  EXPECT_EQ("GET /m%201/a%%b.txt HTTP/1.1\n\n", peer.rawBytes(0)) << "blank and percent escaped";
  setTimeouts(10000, 60000);
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
