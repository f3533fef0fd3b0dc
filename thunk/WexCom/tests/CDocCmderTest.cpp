/*
 * Checks document uploads, downloads and logins by running a real sender against a scripted peer
 * on 127.0.0.1. A test tells the peer how to answer a command with peer_.on, calls a sender bound
 * to link_, then takes the recorded request from peer_ and compares its parameters, headers and
 * body. Progress notices go through a sink into one static list. Timeouts, the sink and the
 * open-file hook outlast a test, so the fixture puts them back after each one.
 */
#include "CDocCmder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CLinkLoginInfo.h"
#include "WexComSettings.h"
#include "core/TempDir.h"
#include "net/TextPeer.h"

namespace TorvikServer {
namespace WexCom {
namespace {

using wextest::TextPeer;

// Holds copies of what the sink was given, so that a test can compare them after the sender has
// returned.
struct Notice {
  uint64_t owner;
  std::string name, user;
  uint64_t total, done;
};

// One list serves the whole program, because the sink is a plain function with no fixture to write
// to. SetUp empties it, so indexes start at 0 in each test.
std::vector<Notice>& notices() {
  static std::vector<Notice> n;
  return n;
}

// ASSERT_EQ returns from this function alone: a wrong message number fails the test and keeps the
// notice out of the list, but the upload goes on.
void record(uint64_t owner, uint32_t message, const CmdProgressInfo* info, void*) {
  ASSERT_EQ(8896u, message);
  notices().push_back({owner, info->name, info->userParam, info->total, info->done});
}

class CDocCmderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTimeouts(2000, 2000);
    setProgressSink(record, nullptr);
    notices().clear();
    link_.server = "127.0.0.1";
    link_.serverPort = peer_.port();
    link_.userId = 7;
    link_.userName = "Li";
    // UploadFileTo and UploadFileOver return this file id, 31; UploadDataFile returns 1 for the
    // same reply.
    peer_.on("DUPF", TextPeer::answer([](const TextPeer::Request&) {
      return TextPeer::reply("DUPF", {"OK"}, {{"fileid", "31"}});
    }));
  }
  void TearDown() override {
    setProgressSink(nullptr, nullptr);
    // A test's hook may capture its locals by reference, so it must not stay installed once the
    // test body has ended.
    CDocCmder::setOpenFile(nullptr);
    setTimeouts(10000, 60000);
  }

  // The sender gets a pointer to link_, so a test's changes to link_ reach the next sender, and a
  // login writes its results back there.
  AtRef<CDocCmder> sender() { return makeSender<CDocCmder>(&link_); }

  wextest::TempDir dir_{"wexcom-doc"};
  TextPeer peer_;
  CLinkLoginInfo link_;
};

TEST_F(CDocCmderTest, UploadsStreamTheFileWithNoticesAt1024Bytes) {
  const std::string file = dir_.write("two.bin", std::string(2048, 'x'));
  // Owner 77 and bit 4 together turn the notices on, and "up" comes back in them as the user
  // parameter. For 2048 bytes the sink is called at 1024 and at 2048.
  EXPECT_EQ(31, sender()->UploadFileTo(1, 105, 9, 0, 77, 4, "up", file, "", 0));
  auto got = peer_.take("DUPF");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(2048, 'x'), got->body);
  EXPECT_EQ("16", got->param(0)) << "bit 16 set";
  EXPECT_EQ("two.bin", got->header("filename"));
  EXPECT_EQ("Appliction/Download", got->header("content-type"));
  EXPECT_EQ("105", got->header("pclassid"));
  EXPECT_EQ("7", got->header("userid"));
  // The value depends on when the file was written, so just its length is checked: 19 characters,
  // as in 2024-05-06 07:08:09.
  EXPECT_EQ(19u, got->header("modified").size());
  ASSERT_EQ(2u, notices().size());
  EXPECT_EQ(1024u, notices()[0].done);
  EXPECT_EQ(2048u, notices()[1].done);
  EXPECT_EQ(2048u, notices()[1].total);
  EXPECT_EQ(77u, notices()[1].owner);
  EXPECT_EQ("two.bin", notices()[1].name);
  EXPECT_EQ("up", notices()[1].user);

  // An empty file: no body, no notice; no owner or no bit 4: no notice.
  const std::string empty = dir_.write("empty.bin", "");
  EXPECT_EQ(31, sender()->UploadFileTo(1, 105, 9, 0, 77, 4, "", empty, "", 0));
  got = peer_.take("DUPF");
  EXPECT_EQ("0", got->header("content-length"));
  // These are still the two notices of the first upload, as the list is not cleared in between.
  EXPECT_EQ(2u, notices().size());
  EXPECT_EQ(31, sender()->UploadFileTo(1, 105, 9, 0, 0, 4, "", file, "", 0));
  EXPECT_EQ(31, sender()->UploadFileTo(1, 105, 9, 0, 77, 0, "", file, "", 0));
  EXPECT_EQ(2u, notices().size());
}

TEST_F(CDocCmderTest, ThreeFormsOfUpload) {
  const std::string file = dir_.write("f.txt", "abc");
  // Pairs are split at semicolons and blanks around names and values are dropped, so " Extra = 1"
  // arrives as header extra with value 1. The flag 2 joins bit 16: 16 | 2 = 18.
  EXPECT_EQ(31, sender()->UploadFileTo(1, 105, 9, 2, 0, 0, "", file, "FileName=given.txt; Extra = 1", 0));
  auto to = peer_.take("DUPF");
  EXPECT_EQ("given.txt", to->header("filename"));
  EXPECT_EQ("1", to->header("extra"));
  EXPECT_EQ("18", to->param(0));

  EXPECT_EQ(31, sender()->UploadFileOver(1, 100, 5, 0, 0, 0, "", file, "FileName=kept.txt", 0));
  auto over = peer_.take("DUPF");
  EXPECT_EQ("kept.txt", over->header("filename")) << "a pair's FileName stays";
  EXPECT_EQ("100", over->header("classid"));
  EXPECT_EQ("5", over->header("objid"));

  EXPECT_EQ(1, sender()->UploadDataFile(1, 0, 0, 0, "", file, "", "/data/x", 0));
  auto data = peer_.take("DUPF");
  EXPECT_EQ(std::to_string(4096 | 8192), data->param(0));
  EXPECT_EQ("f.txt", data->header("filename"));
  EXPECT_EQ("/data/x", data->header("datapath"));

  // An "ERR" answer fails every form and its code is kept.
  peer_.on("DUPF", TextPeer::answer([](const TextPeer::Request&) {
    // The code comes from parameter 1, so the sender ends with 409 and not 0.
    return TextPeer::reply("ERR", {"0", "409"});
  }));
  for (int form = 0; form < 3; ++form) {
    // The sender is kept in a variable because its error code is read after the call.
    AtRef<CDocCmder> s = sender();
    const int r = form == 0   ? s->UploadFileTo(1, 105, 9, 0, 0, 0, "", file, "", 0)
                  : form == 1 ? s->UploadFileOver(1, 100, 5, 0, 0, 0, "", file, "", 0)
                              : s->UploadDataFile(1, 0, 0, 0, "", file, "", "", 0);
    EXPECT_EQ(0, r) << form;
    EXPECT_EQ(409, s->m_nErrorCode) << form;
  }
  EXPECT_EQ(0, sender()->UploadFileTo(1, 105, 9, 0, 0, 0, "", dir_.file("missing"), "", 0));
}

TEST_F(CDocCmderTest, AFileThatCannotBeOpenedGoesFromAPrivateCopy) {
  const std::string file = dir_.write("held.txt", std::string(3000, 'h'));
  const std::string tmp = dir_.file("tmp");
  ::mkdir(tmp.c_str(), 0700);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  int opens = 0;
  mode_t folderMode = 0;
  CDocCmder::setOpenFile([&](const std::string& path) {
    // Failing the first open, the one of the file itself, forces the sender to make a copy; the
    // second open is then the one of the copy.
    if (++opens == 1) return -1;
    // The copy's folder exists now, owner-only.
    DIR* d = ::opendir(tmp.c_str());
    while (dirent* e = ::readdir(d)) {
      // rfind with position 0 matches only at the start of the name, so this is a prefix test.
      if (std::string(e->d_name).rfind("wexcom-", 0) == 0) {
        struct stat st {};
        ::stat((tmp + "/" + e->d_name).c_str(), &st);
        // The mask drops the file type bits and leaves the permissions to compare with 0700.
        folderMode = st.st_mode & 0777;
      }
    }
    ::closedir(d);
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  });
  EXPECT_EQ(31, sender()->UploadFileTo(1, 105, 9, 0, 0, 0, "", file, "", 0));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(2, opens);
  EXPECT_EQ(0700u, folderMode);
  auto got = peer_.take("DUPF");
  EXPECT_EQ(std::string(3000, 'h'), got->body);
  // The peer sees the original name, not that of the copy.
  EXPECT_EQ("held.txt", got->header("filename"));
  DIR* d = ::opendir(tmp.c_str());
  int left = 0;
  while (dirent* e = ::readdir(d)) left += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(0, left) << "the copy and its folder are removed";

  // Now the copy cannot be opened either, so the upload fails before connecting; the one accepted
  // link belongs to the upload above.
  CDocCmder::setOpenFile([](const std::string&) { return -1; });
  EXPECT_EQ(0, sender()->UploadFileTo(1, 105, 9, 0, 0, 0, "", file, "", 0));
  EXPECT_EQ(1u, peer_.acceptedLinks()) << "nothing sent when no copy can be made";
}

TEST_F(CDocCmderTest, AFileThatShrinksWhileSentFailsTheUpload) {
  const std::string file = dir_.write("shrinks.bin", std::string(300000, 's'));
  // Replaces the fixture's sink. The path travels as the context pointer because the lambda
  // captures nothing.
  setProgressSink(
      [](uint64_t, uint32_t, const CmdProgressInfo* info, void* path) {
        if (info->done == 1024) ::truncate(static_cast<const char*>(path), 1500);
      },
      const_cast<char*>(file.c_str()));
  // Owner 1 and bit 4 are needed here: without notices the sink would not run and the file would
  // keep its 300000 bytes.
  EXPECT_EQ(0, sender()->UploadFileTo(1, 105, 9, 0, 1, 4, "", file, "", 0));
  auto got = peer_.take("DUPF");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->complete);
  EXPECT_LT(got->bodySize, 300000u) << "what was read ahead went, no more";
}

TEST_F(CDocCmderTest, LoginAndRoots) {
  peer_.on("DUSE", TextPeer::answer([](const TextPeer::Request& r) {
    if (r.param(3) != "secret") return TextPeer::reply("ERR", {"0", "1001"});
    // Parameter 1 becomes the user id and parameter 3 the user name. The Roles header fills
    // link_.roles, and Level is stored in the properties under its lower-case name.
    return TextPeer::reply("DUSE", {"OK", "42", "x", "Li Lei"}, {{"Roles", "r1;r2"}, {"Level", "3"}});
  }));
  link_.loginName = "li";
  link_.password = "wrong";
  link_.loginFlag = 2;
  AtRef<CDocCmder> s = sender();
  EXPECT_EQ(0, s->DocLogin());
  EXPECT_EQ(1001, s->m_nErrorCode);
  auto duse = peer_.take("DUSE");
  EXPECT_EQ((std::vector<std::string>{"L", "NON", "li", "wrong"}), duse->params);
  EXPECT_EQ("2", duse->header("flag"));
  EXPECT_EQ(7, link_.userId) << "a refused login changes nothing";
  link_.password = "secret";
  EXPECT_EQ(1, sender()->DocLogin());
  EXPECT_EQ(42, link_.userId);
  EXPECT_EQ("Li Lei", link_.userName);
  EXPECT_EQ("r1;r2", link_.roles);
  EXPECT_EQ("3", link_.properties["level"]);

  // The peer returns the roots only if the roles stored by the login above come back as a header,
  // which ties the two calls together.
  peer_.on("DLRI", TextPeer::answer([](const TextPeer::Request& r) {
    return TextPeer::reply("DLRI", {}, {}, r.header("roles") == "r1;r2" ? "<roots/>" : "");
  }));
  std::string body = "x";
  EXPECT_EQ(1, sender()->ListMyRoots(body));
  EXPECT_EQ("<roots/>", body);
  // A reply without a body still counts as success, and it must clear the "<roots/>" left in the
  // string by the call before.
  peer_.on("DLRI", TextPeer::raw("DLRI\n\n"));
  EXPECT_EQ(1, sender()->ListMyRoots(body));
  EXPECT_EQ("", body);
}

TEST_F(CDocCmderTest, DownloadsLandWholeOrNotAtAll) {
  const std::string source = dir_.write("stored.bin", std::string(5000, 'd'));
  peer_.on("DDNF", TextPeer::answer([source](const TextPeer::Request&) {
    return TextPeer::fileReply("DDNF", {"OK"}, {}, source, 5000);
  }));
  const std::string target = dir_.file("out.bin");
  EXPECT_EQ(1, sender()->DownloadFile(1, 100, 3, target, 0, 5, 4, "dl"));
  EXPECT_EQ(std::string(5000, 'd'), wextest::readFile(target));
  auto ddnf = peer_.take("DDNF");
  EXPECT_EQ("16", ddnf->param(0));
  EXPECT_EQ("3", ddnf->header("objid"));
  // 5000 bytes give notices at 1024, 2048, 3072, 4096 and, for the remainder, 5000.
  ASSERT_EQ(5u, notices().size());
  EXPECT_EQ(1024u, notices()[0].done);
  EXPECT_EQ(5000u, notices()[4].done);
  EXPECT_EQ("out.bin", notices()[4].name);

  // Counts the visible names in the folder; a leftover cut.bin would make three.
  const auto onlyTarget = [&] {
    DIR* d = ::opendir(dir_.path().c_str());
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
    return names.size() == 2;  // stored.bin and out.bin
  };
  // A body cut short, an "ERR" answer, a broken length: nothing is left.
  for (const std::string& raw : {std::string("DDNF OK\ncontent-length:10\n\nabc"),
                                 std::string("ERR 0 404\n\n"),
                                 std::string("DDNF OK\ncontent-length:-1\n\n")}) {
    peer_.on("DDNF", TextPeer::raw(raw, 0, true));
    const std::string cut = dir_.file("cut.bin");
    AtRef<CDocCmder> s = sender();
    EXPECT_EQ(0, s->DownloadFile(1, 100, 3, cut, 0, 0, 0, "")) << raw;
    // Only the "ERR" reply carries a code. The other two downloads fail on this side, so the
    // sender's code stays 0.
    EXPECT_EQ(raw[0] == 'E' ? 404 : 0, s->m_nErrorCode);
    EXPECT_TRUE(onlyTarget()) << raw;
  }
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
