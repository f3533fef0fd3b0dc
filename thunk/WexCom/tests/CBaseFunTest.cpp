/*
 * Tests CBaseFun's static helpers for path names, name-value texts, GUIDs, file masks and command
 * words. Most checks work on plain strings; the file mask checks use a temporary folder, and the
 * property checks a CXDTPResponse. Blank trimming, quotes and letter case are the points where the
 * helpers are lenient.
 */
#include "CBaseFun.h"

#include <gtest/gtest.h>

#include <regex>

#include "Command/CXDTPResponse.h"
#include "core/TempDir.h"

namespace TorvikServer {
namespace WexCom {
namespace {

TEST(CBaseFun, PathNamesSplitAtBothSeparators) {
  struct Case {
    std::string path, name;
    int folder;
  };
  // A trailing separator marks a folder, and the name then ends in one backslash whatever stood
  // there: "/tmp/dir//" gives "dir\".
  for (const Case& c : std::vector<Case>{{"C:\\docs\\a.txt", "a.txt", 0},
                                         {"/home/u/b c.txt", "b c.txt", 0},
                                         {"C:\\docs\\sub\\", "sub\\", 1},
                                         {"/tmp/dir//", "dir\\", 1},
                                         {"plain", "plain", 0},
                                         {"", "", 0}}) {
    // Starts at -1, so a call that left the flag unset would match neither 0 nor 1.
    int flag = -1;
    EXPECT_EQ(c.name, CBaseFun::GetPathName(c.path, flag)) << c.path;
    EXPECT_EQ(c.folder, flag) << c.path;
  }
}

TEST(CBaseFun, NameValueTexts) {
  std::string value = "kept";
  // The name matches without regard to case; blanks around the value go, then its quotes, but the
  // blank inside "x y" stays.
  EXPECT_TRUE(CBaseFun::GetValueByName("a=1; Name = \"x y\" ;=skip", "NAME", value, ";"));
  EXPECT_EQ("x y", value);
  EXPECT_FALSE(CBaseFun::GetValueByName("=1;b", "b", value, ";"));
  std::vector<std::string> names, values;
  // Both layers of quotes are peeled from "'1'", and the piece without a name adds nothing to
  // either list.
  CBaseFun::ParseNameValueList("a = \"'1'\";=x;b=2", names, values, ";");
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), values);
  EXPECT_TRUE(CBaseFun::LookupValue(names, values, "B", value));
  EXPECT_EQ("2", value);
  CXDTPResponse command;
  CBaseFun::SetPropsFromText(command, " FileName = x.txt ;Extra=1;=no;bad");
  EXPECT_EQ("x.txt", command.GetProperty("filename"));
  EXPECT_EQ("1", command.GetProperty("extra"));
  // Two of the four pieces count: "=no" has no name and "bad" has no equals sign.
  EXPECT_EQ(2, command.GetPropertyCount());
}

TEST(CBaseFun, GuidsFilesAndTheRest) {
  const std::string guid = CBaseFun::NewGuidString();
  // The third group is in lower-case hex while the others are in upper case.
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << guid;
  EXPECT_NE(guid, CBaseFun::NewGuidString());

  wextest::TempDir dir("wexcom-basefun");
  ::mkdir(dir.file("only-folder").c_str(), 0700);
  // The folder matches the mask but is no file, so the answer is false until a.txt is written.
  EXPECT_FALSE(CBaseFun::HasFile(dir.file("*")));
  dir.write("a.txt", "x");
  EXPECT_TRUE(CBaseFun::HasFile(dir.file("*.txt")));
  EXPECT_FALSE(CBaseFun::HasFile(dir.file("*.doc")));

  for (const char* w : {"MSG", "DUPF", "DDNF", "GET"}) EXPECT_TRUE(CBaseFun::IsFileCommand(w));
  EXPECT_FALSE(CBaseFun::IsFileCommand("msg"));
  EXPECT_FALSE(CBaseFun::WriteLog("anything", "C:\\Fileback.slg"));
  char bytes[] = {0x00, 0x5A, 0x7F};
  EXPECT_TRUE(CBaseFun::ScrambleBuffer(bytes, 3));
  // 0x00 becomes 0x5A and 0x5A becomes 0x00, so for these two a second pass would restore the
  // input.
  EXPECT_EQ(0x5A, bytes[0]);
  EXPECT_EQ(0x00, bytes[1]);
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
