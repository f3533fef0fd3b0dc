// A file past 4 GiB goes out whole and no more: as a document upload (the
// library's own pieces) and as a message attachment (sendfile).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "WexComPeers.h"
#include "WexComRig.h"
#include "core/TempDir.h"

namespace wextest {
namespace {

using wd::DispatchPtr;
using wd::Variant;

// This is 2^32 + 5, so a length cut to 32 bits would come out as 5 and fail every check below.
constexpr uint64_t kSize = 4294967301ULL;  // 4 GiB and 5 bytes

class WexComLargeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rig is one object for the whole process, so its time-outs outlive a test and each
    // fixture here sets its own.
    WexComRig::instance().setTimeouts(5000, 20000);
    file_ = dir_.file("sparse.bin");
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The file grows to 4294967296 bytes as a hole, and the five bytes written at that offset
    // bring it to kSize. Sending it reads the full length without a full-size file having to be
    // written first.
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(kSize - 5)));
    ASSERT_EQ(5, ::pwrite(fd, "tail!", 5, static_cast<off_t>(kSize - 5)));
    ::close(fd);
  }
  static TextPeer::Options counting() {
    TextPeer::Options o;
    // These tests compare headers and bodySize and never read the content back, so the peer is
    // asked not to store 4 GiB.
    o.storeBodies = false;
    o.memoryBodyBytes = 16;
    return o;
  }

  TempDir dir_{"wexcom-e2e-large"};
  std::string file_;
};

TEST_F(WexComLargeFileTest, ADocumentUploadSendsExactlyItsLength) {
  DocumentPeer peer(counting());
  const DispatchPtr session = WexComRig::instance().create("WexCom.ADSyncSession");
  call(session, u"Login", {Variant(loginInfo(peer.port()))});
  EXPECT_GT(call(session, u"UploadFile", {1, 105, 1, 0, u16(file_), u"", 0, 0, u""}).asLong(), 0);
  const auto uploads = peer.peer().requests("DUPF");
  ASSERT_EQ(1u, uploads.size());
  EXPECT_EQ("4294967301", uploads[0].header("content-length"));
  EXPECT_EQ(kSize, uploads[0].bodySize);
  EXPECT_TRUE(uploads[0].complete);
  // One login and one upload give 2 - 1 = 1, and a further request with any word but DUSE would
  // raise it.
  EXPECT_EQ(1u, peer.peer().requests().size() - peer.peer().count("DUSE")) << "nothing after the body";
}

TEST_F(WexComLargeFileTest, AnAttachmentGoesOutWholeBySendfile) {
  // No user is added, so the peer accepts MSG under the empty login name that loginInfo() sets by
  // default.
  MessagingPeer peer(dir_.file("store"), counting());
  const DispatchPtr session = WexComRig::instance().create("WexCom.WexSyncSession");
  call(session, u"Login", {Variant(loginInfo(peer.port()))});
  const DispatchPtr msg = WexComRig::instance().create("WexCom.WexMsg");
  call(msg, u"AddAttach", {u16(file_), u""});
  EXPECT_EQ(4294967301LL, call(msg, u"GetAttachCount").asLong() == 1 ? 4294967301LL : 0);
  EXPECT_EQ(1, call(session, u"SendMsg", {Variant(msg)}).asLong());
  const auto messages = peer.messages();
  ASSERT_EQ(1u, messages.size());
  ASSERT_EQ(1u, messages[0].uploads.size());
  EXPECT_EQ("4294967301", messages[0].uploads[0].header("content-length"));
  EXPECT_EQ(kSize, messages[0].uploads[0].bodySize);
  // The size stands between slashes after the name, so the match needs the whole number and not
  // just part of it.
  EXPECT_NE(std::string::npos, messages[0].msg.header("attachment").find("/4294967301/"));
}

}  // namespace
}  // namespace wextest
