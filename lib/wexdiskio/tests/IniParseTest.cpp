#include "wexdiskio/IniParse.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/TempDir.h"

using TorvikServer::WexDiskIO::IniParse;
namespace pt = boost::property_tree;

namespace {

class IniParseTest : public ::testing::Test {
 protected:
  void SetUp() override { pt::ptree().swap(ini()); }
  static IniParse& ini() { return IniParse::instance(); }
  wextest::TempDir dir_{"iniparse"};
};

TEST_F(IniParseTest, RootKeysAndSectionKeysReadByPath) {
  const auto path = dir_.write("a.conf",
                               "; leading comment\n"
                               "LogLevel = 2\n"
                               "ServerName=  login one  \n"
                               "# another comment\n"
                               "\n"
                               "[Database]\n"
                               "DBPort=3306\n"
                               "DBName = im_system\n");
  ASSERT_TRUE(ini().loadFile(path));
  EXPECT_EQ(ini().get<int>("LogLevel", 0), 2);
  EXPECT_EQ(ini().get<std::string>("ServerName", ""), "login one");
  EXPECT_EQ(ini().get<int>("Database.DBPort", 0), 3306);
  EXPECT_EQ(ini().get<std::string>("Database.DBName", ""), "im_system");
  // Absent keys and texts that are not numbers take the caller's default and
  // leave the tree as it was.
  EXPECT_EQ(ini().get<int>("ThreadNumber", 8), 8);
  EXPECT_EQ(ini().get<int>("ServerName", 7), 7);
  EXPECT_FALSE(ini().get_child_optional("ThreadNumber"));
  EXPECT_EQ(ini().getChild("Database").size(), 2u);
  EXPECT_THROW(ini().getChild("Nowhere"), pt::ptree_bad_path);
}

TEST_F(IniParseTest, MissingFileLoadsEmptyAndSavesEmpty) {
  const auto seed = dir_.write("seed.conf", "A=1\n");
  ASSERT_TRUE(ini().loadFile(seed));
  const auto path = dir_.file("absent.conf");
  EXPECT_TRUE(ini().loadFile(path));
  EXPECT_TRUE(ini().empty());
  ini().saveFile(path.c_str());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(IniParseTest, FileThatExistsButCannotBeReadFailsAndKeepsTree) {
  // A settings file the process cannot read must not be mistaken for an
  // absent one: the write-back that follows a load would wipe it. A folder
  // in the file's place stands for it here (the tests may run as root, for
  // whom permission bits do not stop reading).
  const auto seed = dir_.write("seed.conf", "A=1\n");
  ASSERT_TRUE(ini().loadFile(seed));
  const auto folder = dir_.file("taken.conf");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_FALSE(ini().loadFile(folder));
  EXPECT_EQ(ini().get<int>("A", 0), 1);

  if (::geteuid() != 0) {
    const auto locked = dir_.write("locked.conf", "B=2\n");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_FALSE(ini().loadFile(locked));
    EXPECT_EQ(ini().get<int>("A", 0), 1);
  }
}

TEST_F(IniParseTest, MalformedFilesFailAndKeepTheTreeLoadedBefore) {
  const auto good = dir_.write("good.conf", "Keep=yes\n");
  const char* bad[] = {
      "[S]\nk=1\nk=2\n",       // same key twice in one section
      "k=1\nk=2\n",            // same key twice at the root
      "[S]\na=1\n[S]\nb=2\n",  // repeated section
      "[S\na=1\n",             // unmatched bracket
      "novalue\n",             // no "="
      "=value\n",              // empty key
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(ini().loadFile(good));
    EXPECT_FALSE(ini().loadFile(dir_.write("bad.conf", text)));
    EXPECT_EQ(ini().get<std::string>("Keep", ""), "yes");
  }
}

TEST_F(IniParseTest, SaveDropsCommentsAndWritesValueRightAfterEquals) {
  const auto path = dir_.write("c.conf",
                               "; a comment\nLogLevel = 3\nServerPort=  9000\n"
                               "[Sec]\n# note\n  Key =  v w \n");
  ASSERT_TRUE(ini().loadFile(path));
  ini().saveFile(path.c_str());
  EXPECT_EQ(wextest::readFile(path), "LogLevel=3\nServerPort=9000\n[Sec]\nKey=v w\n");
  ASSERT_TRUE(ini().loadFile(path));
  EXPECT_EQ(ini().get<std::string>("Sec.Key", ""), "v w");
}

TEST_F(IniParseTest, ValuesWithQuotesAndBackslashesRoundTrip) {
  const std::string values[] = {"it's", "a\\'b", "ends\\", "C:\\dir\\"};
  int i = 0;
  for (const auto& v : values) ini().put(pt::ptree::path_type("K" + std::to_string(i++), '/'), v);
  const auto path = dir_.file("q.conf");
  ini().saveFile(path.c_str());
  pt::ptree().swap(ini());
  ASSERT_TRUE(ini().loadFile(path));
  i = 0;
  for (const auto& v : values) EXPECT_EQ(ini().get<std::string>("K" + std::to_string(i++)), v);
}

TEST_F(IniParseTest, SaveIntoMissingFolderReportsOnErrorStream) {
  ini().put("A", "1");
  const auto path = dir_.file("no/such/dir/x.conf");
  testing::internal::CaptureStderr();
  ini().saveFile(path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ConfigManager::saveConfigs(): Open file \"" + path + "\" failed.\n");
}

TEST_F(IniParseTest, UnwritableTreeKeepsTheOldFile) {
  // Three levels cannot be written as INI. Composing first keeps what the
  // file held instead of leaving it half written.
  const auto path = dir_.write("deep.conf", "Old=1\n");
  ini().put("a.b.c", "x");
  testing::internal::CaptureStderr();
  ini().saveFile(path.c_str());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed."), std::string::npos);
  EXPECT_EQ(wextest::readFile(path), "Old=1\n");
}

TEST_F(IniParseTest, RemoveTakesEveryRootChildOfThatExactKey) {
  ini().add_child(pt::ptree::path_type("dup", '/'), pt::ptree("1"));
  ini().add_child(pt::ptree::path_type("dup", '/'), pt::ptree("2"));
  ini().put("other", "3");
  ini().put("sec.dup", "4");
  EXPECT_EQ(ini().remove("dup"), 2u);
  EXPECT_EQ(ini().remove("sec.dup"), 0u);  // not split at "."
  EXPECT_EQ(ini().remove("missing"), 0u);
  EXPECT_EQ(ini().get<std::string>("sec.dup"), "4");
  EXPECT_EQ(ini().size(), 2u);
}

TEST_F(IniParseTest, CopiesAndMovesLeaveTheSourceIntact) {
  ini().put("A", "1");
  IniParse copy(ini());
  IniParse moved(std::move(ini()));
  EXPECT_EQ(ini().get<std::string>("A"), "1");
  EXPECT_EQ(moved.get<std::string>("A"), "1");
  copy.put("B", "2");
  ini() = std::move(copy);
  EXPECT_EQ(copy.get<std::string>("B"), "2");
  EXPECT_EQ(ini().get<std::string>("B"), "2");
}

}  // namespace
