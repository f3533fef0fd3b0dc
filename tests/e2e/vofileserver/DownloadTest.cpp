// Downloads through the login server: the first block answers FSTART, the
// rest is pushed block by block; FGET describes a file.
#include <gtest/gtest.h>

#include "SuiteFixture.h"

namespace e2e {
namespace files {
namespace {

class FileDownload : public FileSuiteTest {
 protected:
  // The login server's own cancel of a client that reads slowly stays out
  // of the way.
  void SetUp() override {
    FrontOptions front;
    front.loginSettings = {{"FileClientQueueLimit", std::to_string(1u << 30)}};
    startSuite({}, front);
  }
};

TEST_F(FileDownload, BlocksFromAnOffsetUntilTheEnd) {
  auto c = suite().client("U1");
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
  auto c = suite().client("U2");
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
  auto other = suite().client("V1", "T2");
  other->send(fcommand(626, "G-I1", 91));
  r = next(*other);
  ASSERT_TRUE(r);
  EXPECT_EQ("-1", header(*r, "ferror"));
  other->send(frame(627, {}, {{"fguid", "G-I1"}, {"fpointer", "0"}}, {}, 92));
  r = next(*other);
  ASSERT_TRUE(r);
  EXPECT_EQ(629, r->command_);
}

// Stores a file of the size through the client and starts its download
// from offset 0; the file's bytes.
std::string storeAndStart(FileSuite& suite, FrameClient& c, const std::string& guid, std::size_t size,
                          uint32_t seed, uint32_t& seq) {
  const std::string data = content(size, seed);
  RequestPtr r = uploadFile(c, guid + ".bin", guid, data, seq);
  EXPECT_TRUE(r && r->command_ == 628) << suite.report();
  c.send(frame(627, {}, {{"fguid", guid}, {"fpointer", "0"}}, {}, seq++));
  return data;
}

// The client's cancel (629) ends the download at the file server: after
// the blocks under way, a new start from what the client has is served to
// the end, not refused as a download that still runs.
TEST_F(FileDownload, AClientsCancelEndsItsDownload) {
  auto c = suite().client("U3");
  uint32_t seq = 1;
  const std::string data = storeAndStart(suite(), *c, "G-CANCEL", 48u << 20, 14, seq);
  RequestPtr r = next(*c);
  ASSERT_TRUE(r && r->command_ == 625);
  std::string got = r->content_;
  const uint32_t cancel = seq++;
  c->send(fcommand(629, "G-CANCEL", cancel));
  // What had left the login server still comes, in order; then its answer
  // to the cancel, after which nothing of the download comes.
  while ((r = next(*c)) && r->command_ == 625) {
    ASSERT_EQ(std::to_string(got.size()), header(*r, "fpointer"));
    got += r->content_;
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(629, r->command_);
  EXPECT_EQ(cancel, r->sequence_);
  EXPECT_TRUE(quiet(*c));
  ASSERT_LT(got.size(), data.size()) << "the push went on to the end";
  const std::size_t at = got.size();
  c->send(frame(627, {}, {{"fguid", "G-CANCEL"}, {"fpointer", std::to_string(at)}}, {}, seq++));
  EXPECT_TRUE(readBlocks(*c, "G-CANCEL", at, data.size(), got));
  c->send(fcommand(628, "G-CANCEL", seq++));
  EXPECT_TRUE(got == data);
}

class FileDownloadAtTheQueueLimit : public FileSuiteTest {
 protected:
  void SetUp() override {
    FrontOptions front;
    front.loginSettings = {{"FileClientQueueLimit", "300000"}};
    startSuite({}, front);
  }
};

// A client that does not read has its download cancelled by the login
// server once its unsent bytes pass the limit: the file server ends the
// download too, so a new start from what the client has goes to the end.
TEST_F(FileDownloadAtTheQueueLimit, TheLoginServersCancelEndsTheDownloadAtTheFileServer) {
  auto c = suite().client("U4");
  uint32_t seq = 1;
  const std::string data = storeAndStart(suite(), *c, "G-SLOW", 24u << 20, 15, seq);
  ASSERT_TRUE(suite().loginLogged("does not read; download G-SLOW cancelled")) << suite().report();
  std::string got;
  RequestPtr end;
  ASSERT_FALSE(readBlocks(*c, "G-SLOW", 0, data.size(), got, &end)) << "all of it came";
  ASSERT_TRUE(end);
  EXPECT_EQ(629, end->command_);
  EXPECT_EQ("0", header(*end, "ferror"));
  EXPECT_TRUE(quiet(*c)) << "no block after the end";
  // Each start from what the client has is served again (a download the
  // file server still ran would be refused at once); one that reads slowly
  // may be cancelled again, further on.
  for (int start = 0; start < 50 && got.size() < data.size(); ++start) {
    const std::size_t at = got.size();
    c->send(frame(627, {}, {{"fguid", "G-SLOW"}, {"fpointer", std::to_string(at)}}, {}, seq++));
    RequestPtr again;
    if (readBlocks(*c, "G-SLOW", at, data.size(), got, &again)) break;
    ASSERT_TRUE(again);
    ASSERT_EQ(629, again->command_);
    ASSERT_GT(got.size(), at) << "the start at " << at << " was refused";
    // The blocks the file server sent before it had the cancel are gone
    // before the next start.
    EXPECT_TRUE(quiet(*c));
  }
  c->send(fcommand(628, "G-SLOW", seq++));
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace files
}  // namespace e2e
