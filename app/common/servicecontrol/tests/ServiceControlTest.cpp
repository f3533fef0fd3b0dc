/*
 * Runs the service manager against real processes: the fixture tests keep their records in a
 * folder of their own, start the companion test program from them where a run is needed, send
 * controls and compare the status and error codes that come back. A service reports from its own
 * process, so the tests poll for the state they need before they take the next step. Options on
 * the installed command line choose how the program behaves, for example that it crashes or never
 * reports. The tests at the end need no service and check command line splitting and exit status
 * mapping alone.
 */
#include "common/ServiceControl.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/TempDir.h"
#include "core/Wait.h"
#include "support/ChildProcess.h"
#include "support/ServiceCleanup.h"

using namespace TorvikServer::WexService;

namespace {

// Gives each test an empty set of service records, because gtest builds a new fixture object, and
// with it a new temporary folder, for every test. Nothing installed in one test can be seen by
// another.
class ServiceControlTest : public ::testing::Test {
 protected:
  ServiceControlTest() : sc_(tmp_.path() + "/services") {}

  // The destructor body runs before the members are destroyed, so the processes are ended while
  // sc_ and the temporary folder still exist. A test that fails half way therefore leaves no
  // service behind.
  ~ServiceControlTest() override { wextest::killServiceProcesses(sc_); }

  // Builds a record that is ready to install. The start type, account and dependencies stay at
  // their defaults, and tests that need others set them on the returned copy.
  ServiceConfig config(const std::string& name, const std::string& options = "") {
    ServiceConfig c;
    c.name = name;
    c.displayName = name + " display";
    c.description = "a test service";
    // Only the program path is quoted here. The options are appended as they are, so a caller
    // whose option holds a blank must quote it itself.
    c.commandLine = ServiceControl::quoteArgument(TEST_SERVICE_PATH) + " --name " + name +
                    (options.empty() ? "" : " " + options);
    return c;
  }

  // An ASSERT leaves only the function it stands in, so a failed install is recorded as a fatal
  // failure but the calling test still goes on to its next line.
  void install(const std::string& name, const std::string& options = "") {
    uint32_t e = 0;
    ASSERT_TRUE(sc_.createService(config(name, options), "", e)) << e;
  }

  // Polls the status until it reaches the state (the service reports on its
  // own thread, so there is nothing to wait on but the status itself).
  bool waitFor(const std::string& name, uint32_t state, ServiceStatus* last = nullptr,
               int ms = 10000) {
    // The steady clock is used because a change of the wall clock must neither cut the wait short
    // nor stretch it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    ServiceStatus s;
    uint32_t e = 0;
    while (std::chrono::steady_clock::now() < end) {
      // A query that fails counts as "not there yet" and is tried again until the time is up.
      if (sc_.queryStatus(name, s, e) && s.currentState == state) {
        if (last) *last = s;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a time-out the caller still gets what the last query left, so a failed assertion can
    // print the state in which the service got stuck.
    if (last) *last = s;
    return false;
  }

  // Must stay declared before sc_: members are built in the order of declaration, and the
  // constructor takes the folder for sc_ from tmp_.path().
  wextest::TempDir tmp_{"servicecontrol"};
  ServiceControl sc_;
};

TEST_F(ServiceControlTest, InstallQueryAndRemoveRecord) {
  ServiceConfig c = config("Alpha");
  c.dependencies = {"Beta", "Gamma"};
  c.startType = kStartAuto;
  c.account = "";
  uint32_t e = 0;
  ASSERT_TRUE(sc_.createService(c, "", e)) << e;

  ServiceConfig read;
  ASSERT_TRUE(sc_.queryConfig("ALPHA", read, e)) << "names ignore case";
  EXPECT_EQ("Alpha", read.name);
  EXPECT_EQ("Alpha display", read.displayName);
  EXPECT_EQ("a test service", read.description);
  EXPECT_EQ(c.commandLine, read.commandLine);
  EXPECT_EQ(c.dependencies, read.dependencies);
  EXPECT_EQ(uint32_t{kStartAuto}, read.startType);

  // A record that has never run reads as stopped with exit code 0, not as an error.
  ServiceStatus s;
  ASSERT_TRUE(sc_.queryStatus("alpha", s, e));
  EXPECT_EQ(uint32_t{kServiceStopped}, s.currentState);
  EXPECT_EQ(0u, s.win32ExitCode);

  // Installing over an existing record is refused, so the first one is not silently replaced.
  EXPECT_FALSE(sc_.createService(c, "", e));
  EXPECT_EQ(uint32_t{kErrorServiceExists}, e);

  ASSERT_TRUE(sc_.changeDescription("Alpha", "new text", e));
  ASSERT_TRUE(sc_.queryConfig("Alpha", read, e));
  EXPECT_EQ("new text", read.description);

  // The name comes back as it was installed, although the queries above spelled it in other cases.
  std::vector<std::string> names;
  ASSERT_TRUE(sc_.enumerateServices(names, e));
  EXPECT_EQ(std::vector<std::string>{"Alpha"}, names);

  // The service is not running, so the record is gone at once; the test with the running service
  // "Busy" shows the delayed case.
  ASSERT_TRUE(sc_.deleteService("Alpha", e));
  EXPECT_FALSE(sc_.queryConfig("Alpha", read, e));
  EXPECT_EQ(uint32_t{kErrorServiceDoesNotExist}, e);
  EXPECT_FALSE(sc_.deleteService("Alpha", e));
  EXPECT_EQ(uint32_t{kErrorServiceDoesNotExist}, e);
}

TEST_F(ServiceControlTest, NamesThatAreNotPlainNamesAreRefused) {
  // The length 3 is needed for the name with the NUL inside: without it the literal would end at
  // the NUL and give "a", which is an acceptable name.
  const std::vector<std::string> names = {"",    ".",  "..", "a/b", "a\\b", std::string("a\0b", 3),
                                         std::string(257, 'x'), "line\nbreak"};
  for (const std::string& bad : names) {
    // The record is a good one except for its name, so the refusal can only come from the name.
    ServiceConfig c = config("x");
    c.name = bad;
    uint32_t e = 0;
    EXPECT_FALSE(sc_.createService(c, "", e)) << bad;
    EXPECT_EQ(uint32_t{kErrorInvalidName}, e);
    ServiceStatus s;
    // Looking up such a name has to fail as well, not just installing it.
    EXPECT_FALSE(sc_.queryStatus(bad, s, e));
  }
}

TEST_F(ServiceControlTest, DisplayNamesAreUnique) {
  // install() gives this service the display name "One display", which the first attempt below
  // collides with when case is ignored.
  install("One");
  ServiceConfig c = config("Two");
  c.displayName = "ONE DISPLAY";
  uint32_t e = 0;
  EXPECT_FALSE(sc_.createService(c, "", e));
  EXPECT_EQ(uint32_t{kErrorDuplicateServiceName}, e);
  // This collides with the service name "One" and not with a display name: the two kinds of name
  // share one space.
  c.displayName = "one";
  EXPECT_FALSE(sc_.createService(c, "", e));
  EXPECT_EQ(uint32_t{kErrorDuplicateServiceName}, e);
}

TEST_F(ServiceControlTest, PasswordIsKeptApartFromTheRecordForItsOwnerOnly) {
  ServiceConfig c = config("Secret");
  c.account = "someone";
  uint32_t e = 0;
  ASSERT_TRUE(sc_.createService(c, "pa55w0rd!", e)) << e;
  const std::string folder = sc_.recordFolder("Secret");
  EXPECT_EQ(std::string::npos, wextest::readFile(folder + "/service.ini").find("pa55w0rd"));
  EXPECT_EQ("pa55w0rd!", wextest::readFile(folder + "/password"));
  struct stat st {};
  ASSERT_EQ(0, ::stat((folder + "/password").c_str(), &st));
  // The mask drops the file type bits from st_mode. What is left must be 0600, so the owner may
  // read and write and nobody else has any access.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(ServiceControlTest, StartPauseContinueStop) {
  install("Runner");
  uint32_t e = 0;
  ASSERT_TRUE(sc_.startService("Runner", e)) << e;
  ServiceStatus s;
  ASSERT_TRUE(waitFor("Runner", kServiceRunning, &s)) << s.currentState;
  EXPECT_GT(s.processId, 0);
  EXPECT_EQ(uint32_t{kAcceptStop | kAcceptPauseContinue}, s.controlsAccepted);

  // Starting a running service is an error of its own and must not create a second process.
  EXPECT_FALSE(sc_.startService("Runner", e));
  EXPECT_EQ(uint32_t{kErrorServiceAlreadyRunning}, e);

  // Each control is followed by a wait for its state. Without it the next control could meet the
  // service before it has reported the change.
  ASSERT_TRUE(sc_.controlService("Runner", kControlPause, s, e)) << e;
  ASSERT_TRUE(waitFor("Runner", kServicePaused));
  ASSERT_TRUE(sc_.controlService("Runner", kControlContinue, s, e)) << e;
  ASSERT_TRUE(waitFor("Runner", kServiceRunning));
  ASSERT_TRUE(sc_.controlService("Runner", kControlInterrogate, s, e));
  EXPECT_EQ(uint32_t{kServiceRunning}, s.currentState);
  // The refusal does not come from the test program's handler, which ignores codes it does not
  // know and returns 0.
  EXPECT_FALSE(sc_.controlService("Runner", 200, s, e));
  EXPECT_EQ(uint32_t{kErrorInvalidServiceControl}, e);

  ASSERT_TRUE(sc_.controlService("Runner", kControlStop, s, e)) << e;
  ASSERT_TRUE(waitFor("Runner", kServiceStopped, &s));
  EXPECT_EQ(0u, s.win32ExitCode);
  // The process id is reset with the stop, so a stale id cannot be taken for a live process.
  EXPECT_EQ(0, s.processId);

  // Stopping a stopped service is reported as an error and not as a success without effect.
  EXPECT_FALSE(sc_.controlService("Runner", kControlStop, s, e));
  EXPECT_EQ(uint32_t{kErrorServiceNotActive}, e);
  // A second run of the same record.
  ASSERT_TRUE(sc_.startService("Runner", e)) << e;
  ASSERT_TRUE(waitFor("Runner", kServiceRunning));
  ASSERT_TRUE(sc_.controlService("Runner", kControlStop, s, e));
  ASSERT_TRUE(waitFor("Runner", kServiceStopped));
}

TEST_F(ServiceControlTest, ServicePassesItsCommandLineWordsAndRunsDetached) {
  const std::string argsFile = tmp_.path() + "/args with blank.txt";
  // The inner quotes keep "/SN:a b" together as one argument, and the file path needs the same
  // because its name holds blanks too.
  install("Words", "\"/SN:a b\" --args " + ServiceControl::quoteArgument(argsFile));
  uint32_t e = 0;
  ASSERT_TRUE(sc_.startService("Words", e)) << e;
  ServiceStatus s;
  // The program writes the file while it reads its options, before it joins the dispatcher, so the
  // file is complete once the service reports running.
  ASSERT_TRUE(waitFor("Words", kServiceRunning, &s));
  // One word per line, beginning with the program path as argv[0]. The quotes of the command line
  // are gone and the blanks inside the words are kept.
  EXPECT_EQ(std::string(TEST_SERVICE_PATH) + "\n--name\nWords\n/SN:a b\n--args\n" + argsFile +
                "\n",
            wextest::readFile(argsFile));
  // Its own session, so a terminal's signals do not reach it.
  EXPECT_EQ(::getsid(s.processId), ::getpgid(s.processId));
  // getsid(0) is the session of the test process itself.
  EXPECT_NE(::getsid(0), ::getsid(s.processId));
  ASSERT_TRUE(sc_.controlService("Words", kControlStop, s, e));
  ASSERT_TRUE(waitFor("Words", kServiceStopped));
}

// Alive and not a zombie: an orphan is reaped by whoever adopts it.
bool processRuns(int pid) {
  const std::string stat = wextest::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state parent ...", and the name may itself hold blanks and
  // parentheses. Searching from the end finds the bracket that closes it: in "12 (a) b) S 1" it is
  // the one before " S".
  const std::size_t close = stat.rfind(')');
  // The state letter is two characters after the bracket. Text without a bracket, or cut off after
  // it, counts as not running.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

int parentOf(int pid) {
  const std::string stat = wextest::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  // In ") S 42 ..." the bracket is at 0, the state at 2 and the parent id at 4, where atoi reads
  // 42 and stops at the blank. The result is 0 if no bracket was found.
  return close == std::string::npos ? 0 : std::atoi(stat.c_str() + close + 4);
}

TEST_F(ServiceControlTest, ATestsServiceEndsWithTheTestProcessWhateverEndsIt) {
  install("Owned");
  install("KeeperGone");
  // A stand-in for the test process that owns the services.
  wextest::ChildProcess owner({"/bin/sleep", "600"}, tmp_.path() + "/owner");
  // Copied into a string, because the pointer from getenv need not stay valid once setenv changes
  // the variable.
  const std::string self = std::getenv("WEX_TEST_SERVICE_OWNER");
  ::setenv("WEX_TEST_SERVICE_OWNER", std::to_string(owner.pid()).c_str(), 1);
  uint32_t e = 0;
  const bool started = sc_.startService("Owned", e) && sc_.startService("KeeperGone", e);
  ::setenv("WEX_TEST_SERVICE_OWNER", self.c_str(), 1);
  ASSERT_TRUE(started) << e;
  ServiceStatus owned, orphan;
  ASSERT_TRUE(waitFor("Owned", kServiceRunning, &owned));
  ASSERT_TRUE(waitFor("KeeperGone", kServiceRunning, &orphan));
  // Its starter (this process) goes on, the service is still detached.
  EXPECT_NE(::getpid(), parentOf(owned.processId));
  EXPECT_NE(::getsid(0), ::getsid(owned.processId));

  // Its keeper killed, the service goes too.
  const int keeper = parentOf(orphan.processId);
  // parentOf gives 0 on failure, and kill with 0 would signal the test's own process group. A
  // parent of 1 would mean that the service had already lost its keeper to init.
  ASSERT_GT(keeper, 1);
  ::kill(keeper, SIGKILL);
  EXPECT_TRUE(wextest::waitUntil([&] { return !processRuns(orphan.processId); }));
  // The other service lives on, so the loss of one keeper does not take down services started from
  // other records.
  EXPECT_TRUE(processRuns(owned.processId));

  // SIGKILL cannot be caught, so the owner has no chance to clean up and the service has to notice
  // its end from outside.
  owner.signal(SIGKILL);
  EXPECT_TRUE(wextest::waitUntil([&] { return !processRuns(owned.processId); }));
  // The status must turn to stopped even though no stop control was sent and the program never
  // reported its own end.
  EXPECT_TRUE(waitFor("Owned", kServiceStopped));
}

TEST_F(ServiceControlTest, ExitCodesOfTheLastRunAreReported) {
  install("Failing", "--exit 7");
  install("Crashing", "--crash");
  uint32_t e = 0;
  ServiceStatus s;
  ASSERT_TRUE(sc_.startService("Failing", e));
  ASSERT_TRUE(waitFor("Failing", kServiceRunning));
  ASSERT_TRUE(sc_.controlService("Failing", kControlStop, s, e));
  ASSERT_TRUE(waitFor("Failing", kServiceStopped, &s));
  // The Win32 code only says that the real code is in the second field, which carries the 7 from
  // "--exit 7".
  EXPECT_EQ(uint32_t{kErrorServiceSpecificError}, s.win32ExitCode);
  EXPECT_EQ(7u, s.serviceSpecificExitCode);

  // A process that ends without reporting stopped was aborted.
  ASSERT_TRUE(sc_.startService("Crashing", e));
  // The program aborts right after it reports running, so a poll could miss that state. The test
  // waits for the end only.
  ASSERT_TRUE(waitFor("Crashing", kServiceStopped, &s));
  EXPECT_EQ(uint32_t{kErrorProcessAborted}, s.win32ExitCode);
}

TEST_F(ServiceControlTest, StartFailuresAreReportedWithTheirCodes) {
  uint32_t e = 0;
  EXPECT_FALSE(sc_.startService("Nobody", e));
  EXPECT_EQ(uint32_t{kErrorServiceDoesNotExist}, e);

  ServiceConfig missing = config("Missing");
  // The folder and program name are quoted because of the blanks, with -x left outside as an
  // argument. Installing does not look for the program, so its absence shows only at the start.
  missing.commandLine = "\"" + tmp_.path() + "/no such program\" -x";
  ASSERT_TRUE(sc_.createService(missing, "", e));
  EXPECT_FALSE(sc_.startService("Missing", e));
  EXPECT_EQ(uint32_t{kErrorFileNotFound}, e);

  ServiceConfig disabled = config("Disabled");
  disabled.startType = kStartDisabled;
  ASSERT_TRUE(sc_.createService(disabled, "", e));
  EXPECT_FALSE(sc_.startService("Disabled", e));
  EXPECT_EQ(uint32_t{kErrorServiceDisabled}, e);

  ServiceConfig noAccount = config("NoAccount");
  // The account is not checked at installation either; the unknown user turns up as a logon
  // failure when the service is started.
  noAccount.account = "no-such-user-here";
  ASSERT_TRUE(sc_.createService(noAccount, "", e));
  EXPECT_FALSE(sc_.startService("NoAccount", e));
  EXPECT_EQ(uint32_t{kErrorServiceLogonFailed}, e);
}

TEST_F(ServiceControlTest, DependenciesStartFirstAndKeepTheirDependentsFromStopping) {
  install("Base");
  ServiceConfig top = config("Top");
  top.dependencies = {"Base"};
  uint32_t e = 0;
  ASSERT_TRUE(sc_.createService(top, "", e));
  // Only Top is started here; Base has to come up because Top depends on it.
  ASSERT_TRUE(sc_.startService("Top", e)) << e;
  ASSERT_TRUE(waitFor("Base", kServiceRunning));
  ASSERT_TRUE(waitFor("Top", kServiceRunning));
  ServiceStatus s;
  // The same stop is accepted below once Top has stopped, so the refusal depends on a running
  // dependent and not on Base itself.
  EXPECT_FALSE(sc_.controlService("Base", kControlStop, s, e));
  EXPECT_EQ(uint32_t{kErrorDependentServicesRunning}, e);
  ASSERT_TRUE(sc_.controlService("Top", kControlStop, s, e));
  ASSERT_TRUE(waitFor("Top", kServiceStopped));
  ASSERT_TRUE(sc_.controlService("Base", kControlStop, s, e));
  ASSERT_TRUE(waitFor("Base", kServiceStopped));

  ServiceConfig orphan = config("Orphan");
  // A dependency need not exist when the record is written. That is also what lets CycleA be
  // installed below before CycleB exists.
  orphan.dependencies = {"Absent"};
  ASSERT_TRUE(sc_.createService(orphan, "", e));
  EXPECT_FALSE(sc_.startService("Orphan", e));
  EXPECT_EQ(uint32_t{kErrorServiceDependencyFail}, e);

  ServiceConfig a = config("CycleA");
  a.dependencies = {"CycleB"};
  ServiceConfig b = config("CycleB");
  b.dependencies = {"CycleA"};
  ASSERT_TRUE(sc_.createService(a, "", e));
  ASSERT_TRUE(sc_.createService(b, "", e));
  // Starting CycleA needs CycleB, which needs CycleA again. The start has to end with an error
  // instead of following the ring for ever.
  EXPECT_FALSE(sc_.startService("CycleA", e));
  EXPECT_EQ(uint32_t{kErrorCircularDependency}, e);
}

TEST_F(ServiceControlTest, DeletingARunningServiceRemovesItOnceStopped) {
  install("Busy");
  uint32_t e = 0;
  ASSERT_TRUE(sc_.startService("Busy", e));
  ASSERT_TRUE(waitFor("Busy", kServiceRunning));
  // With the process still running the delete succeeds but only marks the record, so the name
  // stays taken and cannot be started again.
  ASSERT_TRUE(sc_.deleteService("Busy", e));
  EXPECT_FALSE(sc_.createService(config("Busy"), "", e));
  EXPECT_EQ(uint32_t{kErrorServiceMarkedForDelete}, e);
  EXPECT_FALSE(sc_.startService("Busy", e));
  ServiceStatus s;
  // A marked service must still take controls, or it could never be stopped and removed.
  ASSERT_TRUE(sc_.controlService("Busy", kControlStop, s, e));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The query comes first in the condition, so when the loop ends because the record is gone, e
  // holds the error of that very query.
  while (sc_.queryStatus("Busy", s, e) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(uint32_t{kErrorServiceDoesNotExist}, e);
  // The name is free again once the marked record has gone.
  EXPECT_TRUE(sc_.createService(config("Busy"), "", e)) << e;
}

TEST_F(ServiceControlTest, AProgramThatNeverReportsStaysStartPendingAndCanBeStopped) {
  install("Silent", "--no-report");
  uint32_t e = 0;
  ASSERT_TRUE(sc_.startService("Silent", e));
  ServiceStatus s;
  // No waiting is needed: the program pauses for ever while reading its options and never reaches
  // the dispatcher, so the state cannot move on.
  ASSERT_TRUE(sc_.queryStatus("Silent", s, e));
  EXPECT_EQ(uint32_t{kServiceStartPending}, s.currentState);
  EXPECT_EQ(0u, s.controlsAccepted);
  EXPECT_FALSE(sc_.controlService("Silent", kControlPause, s, e));
  EXPECT_EQ(uint32_t{kErrorServiceCannotAcceptCtrl}, e);
  // Stop gets through although the accepted controls are 0 and pause was just refused, since a
  // program that hangs at its start must still be stoppable.
  ASSERT_TRUE(sc_.controlService("Silent", kControlStop, s, e));
  ASSERT_TRUE(waitFor("Silent", kServiceStopped, &s));
  // It never reported stopped itself, so its end counts as an abort, as with a crash.
  EXPECT_EQ(uint32_t{kErrorProcessAborted}, s.win32ExitCode);
}

TEST_F(ServiceControlTest, RunningTheProgramOutsideTheManagerFailsTheDispatcher) {
  // Run through a shell for the redirection, with the service name taken out of the environment
  // first so that the program cannot inherit it.
  const std::string cmd = std::string(TEST_SERVICE_PATH) + " > " + tmp_.path() + "/out.txt";
  ::unsetenv("WEX_SERVICE_NAME");
  const int rc = std::system(cmd.c_str());
  // An exit status keeps only eight bits: 1063 is 4 * 256 + 39, so 39 arrives. The full number is
  // checked in the printed line.
  EXPECT_EQ(kErrorFailedServiceControllerConnect & 0xFF, WEXITSTATUS(rc));
  EXPECT_EQ("dispatcher failed 1063\n", wextest::readFile(tmp_.path() + "/out.txt"));
}

TEST(ServiceControlCommandLine, SplitsAndQuotesLikeWindows) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // Backslashes are special only before a quote: a\\b keeps both, \" gives a plain quote, and in
  // e\\\"f the first two become one and the third protects the quote, giving e\"f. A pair of
  // quotes with nothing inside is an empty word, while an empty line has no words.
  const Case cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {"\"/opt/my dir/prog\" \"/SN:x y\" -z", {"/opt/my dir/prog", "/SN:x y", "-z"}},
      {"a\\\\b \"c\\\"d\" e\\\\\\\"f", {"a\\\\b", "c\"d", "e\\\"f"}},
      {"\"\" x", {"", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.words, ServiceControl::splitCommandLine(c.line)) << c.line;

  // These are the words that break simple quoting. A trailing backslash, for instance, would
  // protect the closing quote if it were not doubled.
  const std::vector<std::string> words = {"plain", "with blank", "quo\"te", "trail\\", "\\\\\"", ""};
  for (const std::string& word : words) {
    // The neighbours p and q show that a quoted word neither swallows what follows nor falls
    // apart: there must be exactly three words, with the original in the middle.
    const auto back = ServiceControl::splitCommandLine("p " + ServiceControl::quoteArgument(word) + " q");
    ASSERT_EQ(3u, back.size()) << word;
    EXPECT_EQ(word, back[1]);
  }
  // Quotes are put round this word although it holds no blank.
  EXPECT_EQ("\"/SN:abc\"", ServiceControl::quoteArgument("/SN:abc"));
}

TEST(ServiceControlErrors, ExitStatusNeverReadsAsSuccessForAFailure) {
  EXPECT_EQ(0, exitStatusFor(0));
  EXPECT_EQ(1063 & 0xFF, exitStatusFor(1063));
  // 256 and 1024 have zero in their low eight bits and would look like success to a shell, so they
  // become 1.
  EXPECT_EQ(1, exitStatusFor(256));
  EXPECT_EQ(1, exitStatusFor(1024));
  EXPECT_NE(std::string::npos, systemErrorText(kErrorServiceExists).find("already exists"));
  // Message texts end with a line break, which callers that add their own must strip. An unknown
  // code gives an empty text.
  EXPECT_EQ('\n', systemErrorText(kErrorTimeout).back());
  EXPECT_EQ("", systemErrorText(99999));
}

}  // namespace
