/*
 * Checks the clock, date and file system helpers of the shared Utils object. Zone tests set TZ for
 * a scope through a guard, and file tests work inside temporary folders. Readings of the current
 * time are checked by shape or by bracketing, since their values change from run to run.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "core/TempDir.h"
#include "wexutils/Utils.h"

using TorvikServer::WexUtils::Utils;

namespace {

Utils& u() { return Utils::instance(); }

// Sets TZ for the life of the object and restores the previous value.
class ZoneGuard {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // makes the C library take up the new zone.
  explicit ZoneGuard(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An unset TZ must become unset again: an empty value would mean UTC instead of the system's
      // zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(TimeAndFilesTest, MonthSuffixes) {
  // This is 30 November 2018, 05:57:51 UTC, given in microseconds.
  EXPECT_EQ(u().GetAllDateTimeFromMicroSeconds(1543557471000000LL), "201811");
  // Second 0 is the first instant of January 1970 in UTC; a zone west of it would still give
  // December 1969.
  EXPECT_EQ(u().GetAllDateTimeFromSeconds(0), "197001");
  EXPECT_EQ(u().GetAllDateTimeFromMicroSeconds(0), "197001");
  // Past 2038: times are 64-bit all the way.
  EXPECT_EQ(u().GetAllDateTimeFromSeconds(4102444800LL), "210001");
  EXPECT_EQ(u().GetAllDateTimeFromMicroSeconds(4102444800LL * 1000000), "210001");
}

TEST(TimeAndFilesTest, ClockReadingsAgree) {
  // Reading whole seconds before and after keeps the check valid when a second ends between the
  // calls.
  const int32_t before = u().DateTimeSeconds();
  const int64_t micros = u().DateTimeMsecs();
  const int32_t after = u().DateTimeSeconds();
  EXPECT_GE(micros / 1000000, before);
  EXPECT_LE(micros / 1000000, after);
  // Microseconds, not milliseconds: well beyond 2001 in microseconds.
  EXPECT_GT(micros, 1000000000LL * 1000000);
  EXPECT_LE(micros, u().DateTimeMsecs());
}

TEST(TimeAndFilesTest, FormatsOfNow) {
  const std::regex date("\\d{4}-\\d{2}-\\d{2}");
  const std::regex time("\\d{2}:\\d{2}:\\d{2}");
  const std::regex dateTime("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
  EXPECT_TRUE(std::regex_match(u().gmtDate(), date)) << u().gmtDate();
  EXPECT_TRUE(std::regex_match(u().gmtTime(), time)) << u().gmtTime();
  EXPECT_TRUE(std::regex_match(u().gmtDateTime(), dateTime)) << u().gmtDateTime();
  EXPECT_TRUE(std::regex_match(u().localDate(), date));
  EXPECT_TRUE(std::regex_match(u().localTime(), time));
  EXPECT_TRUE(std::regex_match(u().localDateTime(), dateTime));
  EXPECT_TRUE(std::regex_match(u().localAllDateTime(), dateTime));
  // Either name for the zone is accepted at the end.
  EXPECT_TRUE(std::regex_match(u().gmtAllDateTime(), std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} (GMT|UTC)")))
      << u().gmtAllDateTime();
}

TEST(TimeAndFilesTest, LocalDateFollowsTheZone) {
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(u().localDate(0), "1970-01-01");
    EXPECT_EQ(u().localDate(), u().gmtDate());
  }
  {
    // In a TZ value a positive number lies west of UTC. Second 0 is therefore 19:00 on the day
    // before, and local midnight comes five hours later.
    ZoneGuard zone("EST5");
    EXPECT_EQ(u().localDate(0), "1969-12-31");
    EXPECT_EQ(u().localDate(5 * 3600), "1970-01-01");
  }
  {
    // Nine hours east, local midnight falls at 15:00 UTC, so one second earlier is still the old
    // date.
    ZoneGuard zone("JST-9");
    EXPECT_EQ(u().localDate(15 * 3600 - 1), "1970-01-01");
    EXPECT_EQ(u().localDate(15 * 3600), "1970-01-02");
  }
}

TEST(TimeAndFilesTest, KindsOfPaths) {
  wextest::TempDir dir("utilcore");
  const std::string file = dir.write("f.txt", "x");
  const std::string missing = dir.file("nope");

  // Despite its name, isExistsDir answers whether anything exists at the path, a plain file
  // included.
  EXPECT_TRUE(u().isExistsDir(file));
  EXPECT_FALSE(u().isDir(file));
  EXPECT_TRUE(u().isFile(file));

  EXPECT_TRUE(u().isExistsDir(dir.path()));
  EXPECT_TRUE(u().isDir(dir.path()));
  EXPECT_FALSE(u().isFile(dir.path()));

  EXPECT_FALSE(u().isExistsDir(missing));
  EXPECT_FALSE(u().isDir(missing));
  EXPECT_FALSE(u().isFile(missing));
  EXPECT_FALSE(u().isExistsDir(""));
}

TEST(TimeAndFilesTest, CreateRemoveAndRename) {
  wextest::TempDir dir("utilcore");
  const std::string deep = dir.file("a/b/c");
  // All three missing levels are made in one call.
  EXPECT_TRUE(u().createPathDirs(deep));
  EXPECT_TRUE(u().isDir(deep));
  EXPECT_TRUE(u().createPathDirs(deep));  // already there

  // A file where a folder should be is a failure.
  const std::string file = dir.write("a/file", "data");
  EXPECT_FALSE(u().createPathDirs(file));
  EXPECT_FALSE(u().createPathDirs(file + "/sub"));

  // One empty folder or one file goes; a folder with content stays.
  EXPECT_FALSE(u().removeDirOrFile(dir.file("a")));
  EXPECT_TRUE(u().isDir(dir.file("a")));
  EXPECT_TRUE(u().isFile(file));
  // The innermost folder is empty and can go; its parents stay.
  EXPECT_TRUE(u().removeDirOrFile(deep));
  EXPECT_FALSE(u().isExistsDir(deep));
  EXPECT_TRUE(u().removeDirOrFile(file));
  EXPECT_FALSE(u().isExistsDir(file));
  // Removing what is not there succeeds, whereas renaming it, further down, fails.
  EXPECT_TRUE(u().removeDirOrFile(dir.file("never-was")));

  // Rename a file and a folder.
  const std::string src = dir.write("x/one.txt", "1");
  EXPECT_TRUE(u().renameDirOrFile(src, dir.file("x/two.txt")));
  EXPECT_FALSE(u().isExistsDir(src));
  EXPECT_EQ(wextest::readFile(dir.file("x/two.txt")), "1");
  EXPECT_TRUE(u().renameDirOrFile(dir.file("x"), dir.file("y")));
  EXPECT_TRUE(u().isFile(dir.file("y/two.txt")));
  EXPECT_FALSE(u().renameDirOrFile(dir.file("never-was"), dir.file("z")));

  // Whole trees go at once; a missing path counts as removed.
  dir.write("tree/1/2/3.txt", "3");
  dir.write("tree/4.txt", "4");
  EXPECT_TRUE(u().removeDirAndFiles(dir.file("tree")));
  EXPECT_FALSE(u().isExistsDir(dir.file("tree")));
  EXPECT_TRUE(u().removeDirAndFiles(dir.file("tree")));
}

TEST(TimeAndFilesTest, CurrentPathIsTheExecutablesFolder) {
  char exe[PATH_MAX + 1] = {};
  // readlink adds no closing zero byte. The zeroed array with one spare byte supplies it, even for
  // a path of PATH_MAX bytes.
  ASSERT_GT(readlink("/proc/self/exe", exe, PATH_MAX), 0);
  std::string expected(exe);
  // The slash is cut too, which matches the last check of this test.
  expected.erase(expected.rfind('/'));

  char cwd[PATH_MAX + 1] = {};
  ASSERT_NE(getcwd(cwd, PATH_MAX), nullptr);
  wextest::TempDir elsewhere("utilcore-cwd");
  // Moving the working folder away tells the executable's folder from the current one. It is moved
  // back straight after the call so that later relative paths still work.
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  const std::string got = u().currentPath();
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(got, expected);
  EXPECT_NE(got.back(), '/');
}

}  // namespace
