// The file server behind the real login server whose clients log in against
// the real organisation server: the tenant of an upload is the one that
// login gave, and the file comes back down whole.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "FileServerRig.h"
#include "rig/OrgLoginRig.h"

namespace e2e {
namespace files {
namespace {

TEST(FileRealOrg, UploadAndDownloadThroughARealLogin) {
  FileServerRig files;
  ASSERT_TRUE(files.start()) << files.report();

  orgrig::OrgRigOptions o;
  o.edgeKey = kEdgeKey;
  o.loginEdges = {{"8", "80", files.port, 1}};
  orgrig::OrgLoginRig rig(o);
  rig.addUser({"U1", "alice", "secret"});
  rig.start();
  auto c = rig.loggedIn("alice", "secret");

  // Until the login server's link to the file server passed its edge login.
  uint32_t seq = 1;
  ASSERT_TRUE(wextest::waitUntil(
      [&] {
        c->send(fcommand(626, "PROBE", seq++));
        RequestPtr r = next(*c, Millis(200));
        return r && r->command_ == 630;
      },
      Millis(20000)))
      << files.report();
  while (next(*c, Millis(300))) {
  }  // answers to earlier probes

  const std::string data = content(300000, 21);
  RequestPtr r = uploadFile(*c, "real.bin", "G-REAL-1", data, seq);
  ASSERT_TRUE(r) << files.report();
  EXPECT_EQ(628, r->command_);
  EXPECT_EQ("0", header(*r, "ferror"));

  const auto row = files.row(files.t1, "G-REAL-1");
  ASSERT_EQ(6u, row.size()) << "the row lies in the tenant the login gave";
  EXPECT_EQ(md5Hex(data), row[2]);
  EXPECT_EQ("0", row[5]);
  EXPECT_EQ(data, wextest::readFile(files.storedFile(row[4])));

  std::string down;
  EXPECT_TRUE(downloadFile(*c, "G-REAL-1", data.size(), seq, down));
  EXPECT_EQ(data, down);
}

}  // namespace
}  // namespace files
}  // namespace e2e
