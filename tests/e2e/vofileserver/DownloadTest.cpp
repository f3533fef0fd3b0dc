// Downloads through the login server: the first block answers FSTART, the
// rest is pushed block by block; FGET describes a file.
#include <gtest/gtest.h>

#include "SuiteFixture.h"

namespace e2e {
namespace files {
namespace {

class FileDownload : public FileSuiteTest {
 protected:
  void SetUp() override { startSuite(); }
};

TEST_F(FileDownload, BlocksFromAnOffsetUntilTheEnd) {
  auto c = suite().client("10010500");
  const std::string data = content(40000, 11);
  uint32_t seq = 1;
  RequestPtr r = uploadFile(*c, "d.bin", "G-D1", data, seq);
  ASSERT_TRUE(r && r->command_ == 628) << suite().report();

  c->send(frame(627, {}, {{"fguid", "G-D1"}, {"fpointer", "20000"}}, {}, 77));
  r = next(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(625, r->command_);
  EXPECT_EQ("20000", header(*r, "fpointer"));
  EXPECT_EQ(16384u, r->content_.size());
  EXPECT_EQ(data.substr(20000, 16384), r->content_);
  EXPECT_EQ("UTF-8", header(*r, "charset"));
  RequestPtr second = next(*c);
  ASSERT_TRUE(second);
  EXPECT_EQ(625, second->command_);
  EXPECT_EQ("36384", header(*second, "fpointer"));
  EXPECT_EQ(data.substr(36384), second->content_);
  EXPECT_TRUE(quiet(*c)) << "nothing after the file's end";
  c->send(fcommand(628, "G-D1", 78));
  EXPECT_TRUE(quiet(*c)) << "FOK is not answered";

  for (const std::string at : {"40000", "-1"}) {
    SCOPED_TRACE(at);
    c->send(frame(627, {}, {{"fguid", "G-D1"}, {"fpointer", at}}, {}, 79));
    r = next(*c);
    ASSERT_TRUE(r);
    EXPECT_EQ(629, r->command_);
    EXPECT_EQ("0", header(*r, "ferror"));
  }
  std::string all;
  EXPECT_TRUE(downloadFile(*c, "G-D1", data.size(), seq, all));
  EXPECT_EQ(data, all);

  // At the file server the first block answers FSTART with its sequence,
  // the pushed ones carry 0 (the login server relays both with 0).
  auto link = suite().files.link("2");
  link->send(frame(627, {}, with(viaLogin("{D}"), {{"fguid", "G-D1"}, {"fpointer", "20000"}}), {}, 77));
  r = next(*link);
  ASSERT_TRUE(r);
  EXPECT_EQ(77u, r->sequence_);
  EXPECT_EQ("{D}", header(*r, "_connect_id_"));
  r = next(*link);
  ASSERT_TRUE(r);
  EXPECT_EQ(0u, r->sequence_);
  EXPECT_EQ("36384", header(*r, "fpointer"));
}

TEST_F(FileDownload, FileInformation) {
  auto c = suite().client("10010501");
  const std::string data = content(30000, 12);
  uint32_t seq = 1;
  ASSERT_TRUE(uploadFile(*c, "info.txt", "G-I1", data, seq));
  // An upload that runs.
  c->send(fupload("running.bin", "G-I2", 1000000, "", seq++));
  ASSERT_TRUE(next(*c));
  // A revoked row, passed on by a direct login-server link.
  ASSERT_TRUE(uploadFile(*c, "gone.txt", "G-I3", content(100, 13), seq));
  auto link = suite().files.link("2");
  link->send(frame(640, {"msg"}, {{"fguid", "G-I3"}, {"_ssid_", "T1"}}, {}, 5));
  RequestPtr r = next(*link);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<std::string>{"0"}, r->params_);

  struct Case {
    std::string guid, ferror, fname, fsize;
  };
  for (const Case& k : {Case{"G-I1", "0", "info.txt", "30000"}, Case{"G-NONE", "-1", "", "0"},
                        Case{"G-I2", "-2", "running.bin", "1000000"},
                        Case{"G-I3", "-3", "gone.txt", "100"}}) {
    SCOPED_TRACE(k.guid);
    c->send(fcommand(626, k.guid, 90));
    r = next(*c);
    ASSERT_TRUE(r);
    EXPECT_EQ(630, r->command_);
    EXPECT_EQ(k.ferror, header(*r, "ferror"));
    EXPECT_EQ(k.fname, header(*r, "fname"));
    EXPECT_EQ(k.fsize, header(*r, "fsize"));
  }
  // Another tenant does not see the file.
  auto other = suite().client("10010502", "T2");
  other->send(fcommand(626, "G-I1", 91));
  r = next(*other);
  ASSERT_TRUE(r);
  EXPECT_EQ("-1", header(*r, "ferror"));
  other->send(frame(627, {}, {{"fguid", "G-I1"}, {"fpointer", "0"}}, {}, 92));
  r = next(*other);
  ASSERT_TRUE(r);
  EXPECT_EQ(629, r->command_);
}

}  // namespace
}  // namespace files
}  // namespace e2e
