/*
 * Exercises DiskIO against real files in a temporary folder and against text held in memory. The
 * INI calls work on the tree that IniParse::instance() exposes, while XML data is held per thread.
 * The round trips load a file, save it elsewhere and load the result again, so reading and writing
 * are checked against one another. Failed loads are followed by a look at the tree held before.
 */
#include "wexdiskio/DiskIO.h"

#include <future>

#include <gtest/gtest.h>

#include "core/TempDir.h"
#include "wexdiskio/IniParse.h"

using TorvikServer::WexDiskIO::DiskIO;
using TorvikServer::WexDiskIO::IniParse;
namespace pt = boost::property_tree;

namespace {

DiskIO& io() { return DiskIO::instance(); }

TEST(DiskIOTest, IniFunctionsUseTheProcessWideTree) {
  wextest::TempDir dir("diskio");
  const auto path = dir.write("s.ini", "DBType=mysql\n[Db]\nPort=3306\n");
  ASSERT_TRUE(io().loadIniFile(path));
  EXPECT_EQ(IniParse::instance().get<std::string>("DBType"), "mysql");
  // Changes the value through the singleton, not through DiskIO; the saved text shows the change
  // only if both use one tree. The key also keeps its place ahead of the section.
  IniParse::instance().put("DBType", "mariadb");
  io().saveIniFile(path);
  EXPECT_EQ(wextest::readFile(path), "DBType=mariadb\n[Db]\nPort=3306\n");
}

// Blanks around a text go, and a run of blanks or newlines inside it shrinks to one blank.
TEST(DiskIOTest, XmlDataIsTrimmedAndFailedParseKeepsPreviousTree) {
  ASSERT_TRUE(io().loadXmlData(
      "<?xml version=\"1.0\"?><result>\n  <err_code> 0 </err_code>"
      "<err_msg>  all   went\n well </err_msg><status>1</status></result>"));
  ASSERT_TRUE(io().haveNode("result"));
  const auto& result = io().xmlNode("result");
  EXPECT_EQ(result.get<int>("err_code"), 0);
  EXPECT_EQ(result.get<std::string>("err_msg"), "all went well");
  EXPECT_EQ(result.get<int>("status"), 1);

  EXPECT_FALSE(io().loadXmlData("this is not xml <"));
  // The nodes of the earlier document must still answer after the failed parse.
  EXPECT_TRUE(io().haveNode("result.status"));
  EXPECT_FALSE(io().haveNode("result.nothing"));
  // xmlNode() throws on an absent path, so haveNode() is the way to ask first.
  EXPECT_THROW(io().xmlNode("result.nothing"), pt::ptree_bad_path);
}

TEST(DiskIOTest, XmlTreeIsPerThread) {
  ASSERT_TRUE(io().loadXmlData("<a><b>main</b></a>"));
  // The async policy forces a second thread; a deferred task would run inside get() on this thread
  // and see its tree.
  auto other = std::async(std::launch::async, [] {
    const bool sawMain = io().haveNode("a.b");
    io().loadXmlData("<a><b>other</b></a>");
    // make_pair copies the text, so the result does not depend on the other thread's tree once
    // that thread has ended.
    return std::make_pair(sawMain, io().xmlNode("a.b").data());
  });
  const auto seen = other.get();
  EXPECT_FALSE(seen.first);
  EXPECT_EQ(seen.second, "other");
  EXPECT_EQ(io().xmlNode("a.b").data(), "main");
}

TEST(DiskIOTest, XmlFileRoundTripWithoutComments) {
  wextest::TempDir dir("diskio");
  const auto in = dir.write("in.xml",
                            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                            "<!-- drop me -->\n<edges><edge id=\"1\">it's a\\'b\\</edge></edges>\n");
  ASSERT_TRUE(io().loadXmlFile(in));
  EXPECT_EQ(io().xmlNode("edges.edge.<xmlattr>.id").data(), "1");
  const auto out = dir.file("out.xml");
  io().saveXmlFile(out);
  const auto text = wextest::readFile(out);
  // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
  // test.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << text;
  EXPECT_EQ(text.find("drop me"), std::string::npos);
  EXPECT_NE(text.find("\n    <edge"), std::string::npos) << text;  // 4-blank indent
  ASSERT_TRUE(io().loadXmlFile(out));
  EXPECT_EQ(io().xmlNode("edges.edge").data(), "it's a\\'b\\");

  EXPECT_FALSE(io().loadXmlFile(dir.file("missing.xml")));
  EXPECT_TRUE(io().haveNode("edges.edge"));
}

TEST(DiskIOTest, JsonFileRoundTripAndFailures) {
  wextest::TempDir dir("diskio");
  const auto in = dir.write("in.json", "{\"name\":\"it's a\\\\'b\\\\\",\"list\":{\"n\":\"3\"}}");
  ASSERT_TRUE(io().loadJsonFile(in));
  const auto out = dir.file("out.json");
  io().saveJsonFile(out);
  const auto text = wextest::readFile(out);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  ASSERT_TRUE(io().loadJsonFile(out));
  EXPECT_EQ(wextest::readFile(out), text);

  EXPECT_FALSE(io().loadJsonFile(dir.write("bad.json", "{ not json")));
  EXPECT_FALSE(io().loadJsonFile(dir.file("missing.json")));
  ASSERT_TRUE(io().loadJsonFile(out));  // still the tree written above

  testing::internal::CaptureStderr();
  io().saveJsonFile(dir.file("no/dir/x.json"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ConfigManager::saveConfigs(): Open file"),
            std::string::npos);
}

TEST(DiskIOTest, WholeFileReadWriteAppend) {
  wextest::TempDir dir("diskio");
  const auto path = dir.file("f.bin");
  EXPECT_EQ(io().readFile(path), "");
  // The length is given because the text holds a zero byte: a, zero, b, backslash, quote and
  // newline make 6. Without it the string would end after "a".
  const std::string binary("a\0b\\'\n", 6);
  EXPECT_TRUE(io().writeFile(path, binary));
  EXPECT_TRUE(io().writeAppendFile(path, "tail"));
  EXPECT_EQ(io().readFile(path), binary + "tail");
  EXPECT_TRUE(io().writeFile(path, "new"));
  EXPECT_EQ(io().readFile(path), "new");
  EXPECT_FALSE(io().writeFile(dir.file("no/dir/f"), "x"));
  EXPECT_FALSE(io().writeAppendFile(dir.file("no/dir/f"), "x"));
}

}  // namespace
