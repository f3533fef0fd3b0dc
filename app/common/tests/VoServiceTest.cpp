/*
 * Drives the service kit from outside, as an operator would, and judges it by exit codes, captured
 * output, marker files and service records. Each command is a separate run of the test server on a
 * state folder that the fixture's ServiceControl reads too, so what one run installs or starts can
 * be queried in between. A service has to be installed before it is started or controlled, and it
 * is removed last. Exit statuses carry only eight bits, hence the 0xFF masks on expected error
 * codes.
 */
#include "common/VoService.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/ServiceControl.h"
#include "core/TempDir.h"
#include "support/ChildProcess.h"
#include "support/ServiceCleanup.h"

using namespace TorvikServer::WexService;

namespace {

// The kit test server run as a process: in the console, and installed,
// started, controlled and removed through its own command line on a state
// folder of the test's own.
class VoServiceTest : public ::testing::Test {
 protected:
  VoServiceTest() : sc_(tmp_.path() + "/services") {}

  // Runs before the members are destroyed, so sc_ can still find the records in the state folder.
  // It also covers a test that a failed ASSERT ended before its own stop or remove.
  ~VoServiceTest() override { wextest::killServiceProcesses(sc_); }

  // Points the child at the folder sc_ reads, and replaces any service name inherited from the
  // environment of the test run.
  std::vector<std::string> env() const {
    return {"WEX_SERVICE_STATE_DIR=" + sc_.stateFolder(), "WEX_SERVICE_NAME="};
  }

  // Runs one command to its end and returns its exit code, or -1 after a signal or time-out. The
  // counter gives each run its own output files, run1, run2 and so on.
  int kit(std::vector<std::string> words, std::string* out = nullptr, std::string* err = nullptr,
          const std::string& program = KIT_TEST_SERVER) {
    words.insert(words.begin(), program);
    return wextest::runProgram(words, tmp_.path() + "/run" + std::to_string(++runs_),
                               env(), out, err);
  }

  std::string marker(const std::string& name) const { return tmp_.path() + "/" + name + ".marker"; }
  bool markerHas(const std::string& name, const std::string& text) const {
    return wextest::readFile(marker(name)).find(text) != std::string::npos;
  }

  // Polls until the query succeeds and the state matches. The status last read is handed out even
  // on a time-out.
  bool waitState(const std::string& name, uint32_t state, ServiceStatus* last = nullptr) {
    ServiceStatus s;
    uint32_t e = 0;
    const bool ok = wextest::waitUntil(
        [&] { return sc_.queryStatus(name, s, e) && s.currentState == state; });
    if (last) *last = s;
    return ok;
  }

  // Must stay declared before sc_, whose state folder path is built from it; in reverse order of
  // destruction the folder also outlives sc_.
  wextest::TempDir tmp_{"voservice"};
  ServiceControl sc_;
  int runs_ = 0;
};

TEST_F(VoServiceTest, ConsoleRunServesUntilSigtermOrSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    // One marker per signal, because the server appends: a shared file would begin the second
    // round with the lines of the first.
    const std::string m = marker("console" + std::to_string(sig));
    wextest::ChildProcess p({KIT_TEST_SERVER, "-console", "--marker", m},
                            tmp_.path() + "/console" + std::to_string(sig), env());
    // Waits until the server is serving, so the signal does not reach a process that is still
    // starting up.
    ASSERT_TRUE(wextest::waitUntil([&] { return wextest::readFile(m) == "started\n"; }));
    p.signal(sig);
    EXPECT_EQ(0, p.exitCode());
    EXPECT_EQ("started\nstopped\n", wextest::readFile(m));
    EXPECT_EQ("ToyServer start\n", p.out());
    EXPECT_EQ("", p.err());
  }
}

TEST_F(VoServiceTest, AFailedStartEndsTheConsoleRunWithAFailureStatus) {
  std::string out;
  // The toy's start() prints its line and then returns 3, yet the exit status carries the general
  // service-specific code and not the 3.
  EXPECT_EQ(kErrorServiceSpecificError & 0xFF, kit({"/DEBUG", "--fail", "3"}, &out));
  EXPECT_EQ("ToyServer start\n", out);
}

TEST_F(VoServiceTest, WithoutSwitchesOutsideTheManagerTheDispatcherFailsSilently) {
  std::string out, err;
  EXPECT_EQ(kErrorFailedServiceControllerConnect & 0xFF, kit({}, &out, &err));
  EXPECT_EQ("", out);
  EXPECT_EQ("", err);
  EXPECT_EQ(kErrorFailedServiceControllerConnect & 0xFF, kit({"install"}, &out, &err))
      << "install without a switch character is ignored";
}

TEST_F(VoServiceTest, AnExceptionWhileProcessingPrintsItsTextAndFails) {
  std::string out;
  // Bypasses kit() to pass the variable that makes the ToyServer constructor throw; start() is
  // never reached, so its line is missing from the output.
  const int code = wextest::runProgram({KIT_TEST_SERVER, "-console"}, tmp_.path() + "/throw",
                                       {"KIT_TEST_THROW=1"}, &out);
  EXPECT_EQ("toy server cannot be built\n", out);
  EXPECT_NE(0, code);
}

TEST_F(VoServiceTest, InstallStartPauseContinueStopRemoveThroughTheKit) {
  const std::string m = marker("one");
  ASSERT_EQ(0, kit({"-install", "-SN:KitOne", "/SDN:Kit One", "-SD:what it is",
                    "-SCL:--marker " + m}));
  ServiceConfig config;
  uint32_t e = 0;
  ASSERT_TRUE(sc_.queryConfig("KitOne", config, e));
  // Name, display name and description are written back as quoted switches for the started process
  // to read, while the -SCL text follows unquoted and splits into separate words.
  EXPECT_EQ(std::string(KIT_TEST_SERVER) + " \"/SN:KitOne\" \"/SDN:Kit One\" \"/SD:what it is\" --marker " + m,
            config.commandLine);
  EXPECT_EQ("Kit One", config.displayName);
  EXPECT_EQ("what it is", config.description);
  EXPECT_EQ(uint32_t{kStartDemand}, config.startType);

  ASSERT_EQ(0, kit({"-start", "-SN:KitOne"}));
  ServiceStatus s;
  ASSERT_TRUE(sc_.queryStatus("KitOne", s, e));
  EXPECT_EQ(uint32_t{kServiceRunning}, s.currentState);
  EXPECT_EQ(3u, s.controlsAccepted);
  // Polled, since the running state may be reported before start() has written its line.
  ASSERT_TRUE(wextest::waitUntil([&] { return markerHas("one", "started"); }));

  ASSERT_EQ(0, kit({"-pause", "-SN:KitOne"}));
  ASSERT_TRUE(sc_.queryStatus("KitOne", s, e));
  EXPECT_EQ(uint32_t{kServicePaused}, s.currentState);
  EXPECT_FALSE(markerHas("one", "stopped")) << "a paused server keeps serving";
  ASSERT_EQ(0, kit({"-continue", "-SN:KitOne"}));
  ASSERT_TRUE(sc_.queryStatus("KitOne", s, e));
  EXPECT_EQ(uint32_t{kServiceRunning}, s.currentState);

  // No polling afterwards: the stop command is expected to return only once the service has
  // stopped.
  ASSERT_EQ(0, kit({"-T:10000", "-stop", "-SN:KitOne"}));
  ASSERT_TRUE(sc_.queryStatus("KitOne", s, e));
  EXPECT_EQ(uint32_t{kServiceStopped}, s.currentState);
  EXPECT_EQ(0u, s.win32ExitCode);
  EXPECT_TRUE(markerHas("one", "stopped"));
  EXPECT_EQ(0, kit({"-stop", "-SN:KitOne"})) << "stopping a stopped service succeeds";

  ASSERT_EQ(0, kit({"-remove", "-SN:KitOne"}));
  EXPECT_FALSE(sc_.queryConfig("KitOne", config, e));
  std::string err;
  // 1060 & 0xFF is 36, so the full number can be read only from the error text.
  EXPECT_EQ(kErrorServiceDoesNotExist & 0xFF, kit({"-start", "-SN:KitOne"}, nullptr, &err));
  // Without the record the display name is the built-in one.
  EXPECT_EQ("VoKitTestServer: 1060 " + systemErrorText(1060), err);
}

TEST_F(VoServiceTest, FailuresOfCommandLineActionsAreShownUnlessSilent) {
  ASSERT_EQ(0, kit({"-install"}));
  std::string err;
  EXPECT_EQ(kErrorServiceExists & 0xFF, kit({"-install"}, nullptr, &err));
  EXPECT_EQ("VoKitTestServer: 1073 " + systemErrorText(1073), err);
  // Silent drops the text but keeps the exit code, so scripts can still tell the failure.
  EXPECT_EQ(kErrorServiceExists & 0xFF, kit({"-install", "-silent"}, nullptr, &err));
  EXPECT_EQ("", err);
  EXPECT_EQ(0, kit({"-uninstall"}));
}

TEST_F(VoServiceTest, AServiceWhoseStartFailsStopsWithAFailureCode) {
  ASSERT_EQ(0, kit({"-install", "-SN:KitFail", "-SCL:--fail 4"}));
  uint32_t e = 0;
  // Only the start request has to succeed here; the failure of start() shows up later in the
  // status.
  ASSERT_TRUE(sc_.startService("KitFail", e)) << e;
  ServiceStatus s;
  ASSERT_TRUE(waitState("KitFail", kServiceStopped, &s));
  // The first code says that the service has a code of its own, and the second holds it: the 4
  // that start() returned.
  EXPECT_EQ(uint32_t{kErrorServiceSpecificError}, s.win32ExitCode);
  EXPECT_EQ(4u, s.serviceSpecificExitCode);
  EXPECT_EQ("ToyServer start\n", wextest::readFile(sc_.recordFolder("KitFail") + "/output.txt"));
}

TEST_F(VoServiceTest, RemovingARunningServiceStopsItFirstUnlessItWillNotStop) {
  ASSERT_EQ(0, kit({"-install", "-SN:KitBusy", "-SCL:--marker " + marker("busy")}));
  ASSERT_EQ(0, kit({"-start", "-SN:KitBusy"}));
  ASSERT_EQ(0, kit({"-remove", "-SN:KitBusy"}));
  EXPECT_TRUE(markerHas("busy", "stopped"));
  ServiceConfig config;
  uint32_t e = 0;
  EXPECT_FALSE(sc_.queryConfig("KitBusy", config, e));

  ASSERT_EQ(0, kit({"-install", "-SN:KitStuck", "-SCL:--ignore-stop"}));
  ASSERT_EQ(0, kit({"-start", "-SN:KitStuck"}));
  std::string err;
  // With --ignore-stop the toy's stop() returns without waking start(), so the 600 ms run out. The
  // process is still running after this, and the fixture's destructor ends it.
  EXPECT_EQ(kErrorTimeout & 0xFF, kit({"-T:600", "-remove", "-SN:KitStuck"}, nullptr, &err));
  EXPECT_EQ("VoKitTestServer: 1460 " + systemErrorText(1460), err);
  EXPECT_TRUE(sc_.queryConfig("KitStuck", config, e)) << "a service that did not stop stays";
}

TEST_F(VoServiceTest, TheProgramPathIsQuotedWhenItHoldsABlank) {
  const std::string dir = tmp_.path() + "/dir with blank";
  ::mkdir(dir.c_str(), 0755);
  const std::string copy = dir + "/vokitserver";
  {
    std::ifstream in(KIT_TEST_SERVER, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  ::chmod(copy.c_str(), 0755);
  std::vector<std::string> words{copy, "-install", "-SN:KitBlank", "-SDN:Blank \"quoted\""};
  // The copy lies outside the build's folders, so the loader is told where the shared libraries
  // are.
  ASSERT_EQ(0, wextest::runProgram(words, tmp_.path() + "/blank",
                                   {"WEX_SERVICE_STATE_DIR=" + sc_.stateFolder(),
                                    std::string("LD_LIBRARY_PATH=") + FRAMEWORK_LIB_DIR + ":" +
                                        SERVICECONTROL_LIB_DIR}));
  ServiceConfig config;
  uint32_t e = 0;
  ASSERT_TRUE(sc_.queryConfig("KitBlank", config, e));
  // The path gains quotes because of its blank, and the quotes inside the display name are escaped
  // with backslashes; splitCommandLine below has to undo both.
  EXPECT_EQ("\"" + copy + "\" \"/SN:KitBlank\" \"/SDN:Blank \\\"quoted\\\"\"", config.commandLine);
  const auto words2 = ServiceControl::splitCommandLine(config.commandLine);
  ASSERT_EQ(3u, words2.size());
  EXPECT_EQ("/SDN:Blank \"quoted\"", words2[2]) << "the started service reads the value whole";
}

TEST_F(VoServiceTest, APasswordStaysOutOfTheRecordAndIsReadableByItsOwnerOnly) {
  // Uses the account running the tests, which exists on the machine and needs no change of user
  // when the service starts.
  struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(nullptr, me);
  ASSERT_EQ(0, kit({"-install", "-SN:KitAccount", std::string("-U:") + me->pw_name,
                    "-P:s3cr3t-Pass", "-auto", "-EnableServiceLogonRight"}));
  const std::string folder = sc_.recordFolder("KitAccount");
  const std::string record = wextest::readFile(folder + "/service.ini");
  // Searching for the beginning alone also catches a shortened copy.
  EXPECT_EQ(std::string::npos, record.find("s3cr3t"));
  ServiceConfig config;
  uint32_t e = 0;
  ASSERT_TRUE(sc_.queryConfig("KitAccount", config, e));
  EXPECT_EQ(me->pw_name, config.account);
  EXPECT_EQ(std::string::npos, config.commandLine.find("s3cr3t"));
  EXPECT_EQ(uint32_t{kStartAuto}, config.startType);
  // Compared whole, so the file holds the bare password without even a line end.
  EXPECT_EQ("s3cr3t-Pass", wextest::readFile(folder + "/password"));
  struct stat st {};
  ASSERT_EQ(0, ::stat((folder + "/password").c_str(), &st));
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(::geteuid(), st.st_uid);
  // The service runs under that account.
  ASSERT_EQ(0, kit({"-start", "-SN:KitAccount"}));
  ASSERT_EQ(0, kit({"-stop", "-SN:KitAccount"}));
}

}  // namespace
