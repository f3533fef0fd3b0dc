/*
 * Checks the report that a crashing program leaves beside itself. Each test starts a copy of the
 * crash program as a child, names the kind of crash on its command line, waits for it to die and
 * reads the .RPT file next to the copy. Tests have a folder of their own, but crashes inside one
 * test share the copy and so its report.
 */
#include "common/CrashReport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/TempDir.h"
#include "support/ChildProcess.h"

namespace {

// The program runs from a copy in a temporary folder, so its report lands
// there and not in the build tree.
class CrashReportTest : public ::testing::Test {
 protected:
  CrashReportTest() {
    program_ = tmp_.path() + "/vocrashserver";
    std::ifstream in(CRASH_TEST_PROGRAM, std::ios::binary);
    std::ofstream out(program_, std::ios::binary);
    out << in.rdbuf();
    // Closed before the first start: the bytes must be on file, and Linux refuses to run a file
    // that is still open for writing.
    out.close();
    ::chmod(program_.c_str(), 0755);
  }

  // Returns the raw wait status, to be read with WIFSIGNALED and WTERMSIG. The library folders are
  // passed along because the copy no longer lies where it was built.
  int crash(const std::string& how) {
    wextest::ChildProcess p({program_, how}, tmp_.path() + "/" + how,
                            {std::string("LD_LIBRARY_PATH=") + FRAMEWORK_LIB_DIR + ":" +
                             SERVICECONTROL_LIB_DIR});
    return p.wait();
  }

  std::string report() const { return wextest::readFile(program_ + ".RPT"); }

  wextest::TempDir tmp_{"crash"};
  std::string program_;
};

TEST_F(CrashReportTest, AccessViolationLeavesAReportWithTheStackAndStillEndsByTheSignal) {
  const int status = crash("segv");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  const std::string r = report();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(0u, r.find("//=====================================================\n"));
  EXPECT_TRUE(std::regex_search(r, std::regex("\nException code: C0000005 ACCESS_VIOLATION Time: -?[0-9]+ \n")))
      << r;
  // The fault lies in the program itself: module path, segment and offset.
  EXPECT_TRUE(std::regex_search(
      r, std::regex("\nFault address:  [0-9A-F]{16} [0-9A-F]{2}:[0-9A-F]{8} " + program_ + "\n")))
      << r;
  EXPECT_NE(std::string::npos,
            r.find("\nCall stack:\nAddress \t\t\t Frame   \t\t  Logical addr  \t Module\n"));
  const std::regex frame("[0-9A-F]{16} \t [0-9A-F]{16}  [0-9A-F]{4}:[0-9A-F]{8} \t " + program_ + "\n");
  // At least two frames must lie in the program itself, which fits the two functions looked for
  // below.
  EXPECT_GE(std::distance(std::sregex_iterator(r.begin(), r.end(), frame), std::sregex_iterator()), 2)
      << r;
  EXPECT_NE(std::string::npos, r.find("crashTestNullWrite+0x")) << r;
  EXPECT_NE(std::string::npos, r.find("main+0x")) << r;
  EXPECT_EQ("\n\n", r.substr(r.size() - 2));
}

TEST_F(CrashReportTest, EachSignalGetsItsExceptionCodeAndReportsAccumulate) {
  // The stack and jump cases both end by SIGSEGV yet need different codes, so the signal number
  // alone cannot choose the code.
  const struct {
    const char* how;
    int sig;
    const char* line;
  } cases[] = {
      {"fpe", SIGFPE, "Exception code: C0000094 INT_DIVIDE_BY_ZERO Time: "},
      {"abort", SIGABRT, "Exception code: 40000015 FATAL_APP_EXIT Time: "},
      {"stack", SIGSEGV, "Exception code: C00000FD STACK_OVERFLOW Time: "},
      {"jump", SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION Time: "},
  };
  std::size_t reports = 0;
  for (const auto& c : cases) {
    const int status = crash(c.how);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.how;
    EXPECT_EQ(c.sig, WTERMSIG(status)) << c.how;
    const std::string r = report();
    ++reports;
    // The separator line holds the two slashes once, so counting its beginning counts the reports:
    // 1 after the first crash, 4 after the last.
    EXPECT_EQ(reports, wextest::occurrences(r, "//====")) << "each crash appends one report";
    EXPECT_NE(std::string::npos, r.rfind(c.line)) << c.how << "\n" << r;
  }
  // An address outside every module has no module, segment or offset.
  EXPECT_NE(std::string::npos,
            report().find("Fault address:  0000000000000010 00:00000000 \n"));
}

}  // namespace
