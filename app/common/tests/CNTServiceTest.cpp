/*
 * Drives a service kit without a service manager: status reports, controls, console runs, error
 * texts, stored parameters and installation. RecordingService writes the hook calls into a list,
 * so a test hands a control to HandleControl() and reads back which hook ran and how often the
 * status was reported. KitWithStateFolder points WEX_SERVICE_STATE_DIR at a temporary folder and
 * collects the event log entries. Kits in one such test share that folder, which is how a second
 * kit meets the service the first one installed.
 */
#include "common/CNTService.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/CNTServiceCommandLineInfo.h"
#include "common/ServiceRegistry.h"
#include "core/TempDir.h"

using namespace TorvikServer::WexCommon;
using namespace TorvikServer::WexService;

namespace {

// Records the hooks the kit calls.
class RecordingService : public CNTService {
 public:
  RecordingService() : CNTService("Recorder", "Recorder Display", 3, "records") {}

  std::vector<std::string> calls;
  std::vector<std::string> runArgs;
  std::mutex mutex;
  std::condition_variable stopped;
  bool stopRequested = false;
  bool blockInRun = false;

  // With blockInRun set, the body lasts until OnStop() is called. The wait gives the mutex back,
  // so that OnStop() and the test can take it while this thread sleeps.
  void ServiceRun(const std::vector<std::string>& args) override {
    std::unique_lock<std::mutex> lock(mutex);
    runArgs = args;
    if (!blockInRun) return;
    stopped.wait(lock, [this] { return stopRequested; });
  }
  // The flag is set under the mutex that ServiceRun() waits with, so the wake-up cannot slip in
  // between its check of the flag and its sleep.
  void OnStop() override {
    calls.push_back("stop");
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
    stopped.notify_all();
  }
  void OnPause() override { calls.push_back("pause"); }
  void OnContinue() override { calls.push_back("continue"); }
  void OnInterrogate() override { calls.push_back("interrogate"); }
  void OnShutdown() override { calls.push_back("shutdown"); }
  void OnParamChange() override { calls.push_back("param"); }
  // The three event hooks return different numbers, 11, 12 and 13, so that a test can tell whose
  // result HandleControl() passed on.
  uint32_t OnDeviceEvent(uint32_t, void*) override {
    calls.push_back("device");
    return 11;
  }
  uint32_t OnHardwareProfileChange(uint32_t, void*) override {
    calls.push_back("hardware");
    return 12;
  }
  uint32_t OnPowerEvent(uint32_t, void*) override {
    calls.push_back("power");
    return 13;
  }
  void OnUserDefinedControl(uint32_t control) override {
    calls.push_back("user" + std::to_string(control));
  }
  // Counts the report and then lets the kit do its work, so lastReportedStatus() stays meaningful.
  bool ReportStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint,
                    uint32_t controls) override {
    ++reports;
    return CNTService::ReportStatus(state, checkPoint, waitHint, controls);
  }
  int reports = 0;
};

TEST(CNTService, StableStatesClearCheckPointAndWaitHintAndPendingOnesHideControls) {
  RecordingService kit;
  EXPECT_FALSE(kit.ReportStatus(2, 1, 100, CNTService::kKeep)) << "no status handle in a test";
  ServiceStatus s = kit.lastReportedStatus();
  EXPECT_EQ(2u, s.currentState);
  EXPECT_EQ(1u, s.checkPoint);
  EXPECT_EQ(100u, s.waitHint);
  EXPECT_EQ(0u, s.controlsAccepted);

  // State 3 is pending like state 2, so kKeep leaves the 1 and the 100 from the first report
  // standing.
  kit.ReportStatus(3, CNTService::kKeep, CNTService::kKeep, CNTService::kKeep);
  s = kit.lastReportedStatus();
  EXPECT_EQ(1u, s.checkPoint) << "-1 keeps the check point";
  EXPECT_EQ(100u, s.waitHint);

  // State 4 is a stable one: the check point and the wait hint drop to 0 although kKeep was passed
  // for both.
  kit.ReportStatus(4, CNTService::kKeep, CNTService::kKeep, CNTService::kKeep);
  s = kit.lastReportedStatus();
  EXPECT_EQ(4u, s.currentState);
  EXPECT_EQ(0u, s.checkPoint);
  EXPECT_EQ(0u, s.waitHint);
  // Each call so far passed kKeep for the controls, so this 3 is what the kit has held since it
  // was built; the pending states above merely hid it.
  EXPECT_EQ(3u, s.controlsAccepted);
  EXPECT_EQ(16u, s.serviceType);

  for (uint32_t pending : {2u, 3u, 5u, 6u}) {
    // The 1 is reported as 0 while the state is pending, but the kit remembers it, and the report
    // of state 7 below shows it.
    kit.ReportStatus(pending, 0, 0, 1);
    EXPECT_EQ(0u, kit.lastReportedStatus().controlsAccepted) << pending;
  }
  kit.ReportStatus(7, CNTService::kKeep, CNTService::kKeep, CNTService::kKeep);
  EXPECT_EQ(1u, kit.lastReportedStatus().controlsAccepted) << "controls given while pending stay";

  kit.SetStatus(4, 0, 0, CNTService::kKeep, 5, 6);
  EXPECT_EQ(0u, kit.lastReportedStatus().win32ExitCode) << "exit codes only when stopped";
  // The same codes 5 and 6 as in the call before; the change from state 4 to state 1 is what lets
  // them through.
  kit.SetStatus(1, 0, 0, CNTService::kKeep, 5, 6);
  EXPECT_EQ(5u, kit.lastReportedStatus().win32ExitCode);
  EXPECT_EQ(6u, kit.lastReportedStatus().serviceSpecificExitCode);
  // A control that comes after the stop reports it again, codes and all.
  kit.HandleControl(4, 0, nullptr);
  EXPECT_EQ(1u, kit.lastReportedStatus().currentState);
  EXPECT_EQ(5u, kit.lastReportedStatus().win32ExitCode);
  EXPECT_EQ(6u, kit.lastReportedStatus().serviceSpecificExitCode);
}

TEST(CNTService, ControlsCallTheirHooksAndReportTheStatusAgain) {
  RecordingService kit;
  // Controls whose hook returns nothing answer 0. Controls 128 and 200 have no hook of their own
  // and reach OnUserDefinedControl() with their number, hence user128 and user200.
  const struct {
    uint32_t control;
    const char* hook;
    uint32_t result;
  } cases[] = {{1, "stop", 0},       {2, "pause", 0},      {3, "continue", 0},
               {4, "interrogate", 0}, {5, "shutdown", 0},   {6, "param", 0},
               {11, "device", 11},   {12, "hardware", 12}, {13, "power", 13},
               {200, "user200", 0},  {128, "user128", 0}};
  for (const auto& c : cases) {
    // Emptied for each control, so that a size of 1 below means exactly one hook ran for it.
    kit.calls.clear();
    const int before = kit.reports;
    EXPECT_EQ(c.result, kit.HandleControl(c.control, 0, nullptr));
    ASSERT_EQ(1u, kit.calls.size());
    EXPECT_EQ(c.hook, kit.calls[0]);
    EXPECT_EQ(before + 1, kit.reports) << c.hook;
  }
}

TEST(CNTService, ConsoleRunDropsTheConsoleWordsAndStopsOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    RecordingService kit;
    // Without this the body would return at once, and the signal could arrive when the run is
    // over.
    kit.blockInRun = true;
    kit.SetArguments({"/opt/prog", "-console", "a", "/CONSOLE", "-Debug", "b", "/app",
                      "-application", "c"});
    // The last argument stays behind the dropped words, which shows that the others keep their
    // order whichever switch or case the console words use.
    std::atomic<bool> done{false};
    std::thread runner([&] {
      kit.RunInConsole();
      done = true;
    });
    // The signal is only handled once the console handler is installed; a
    // signal sent before would end the test process, so wait for the body.
    while (true) {
      {
        std::lock_guard<std::mutex> lock(kit.mutex);
        // ServiceRun() fills runArgs and begins its wait under one hold of the mutex. Seeing the
        // arguments here therefore means that the body already waits for the stop.
        if (!kit.runArgs.empty()) break;
      }
      std::this_thread::yield();
    }
    ::kill(::getpid(), sig);
    // After the join no other thread works on the kit, so its lists can be read without the mutex.
    runner.join();
    EXPECT_TRUE(done);
    EXPECT_EQ((std::vector<std::string>{"/opt/prog", "a", "b", "c"}), kit.runArgs);
    EXPECT_EQ(std::vector<std::string>{"stop"}, kit.calls);
  }
}

TEST(CNTService, ConsoleEventsBeyondCloseAreNotHandled) {
  RecordingService kit;
  EXPECT_TRUE(kit.ConsoleCtrlHandler(0));
  EXPECT_TRUE(kit.ConsoleCtrlHandler(1));
  EXPECT_TRUE(kit.ConsoleCtrlHandler(2));
  EXPECT_FALSE(kit.ConsoleCtrlHandler(5));
  // Three calls for four events: event 5 is turned down and runs no hook either.
  EXPECT_EQ(3u, kit.calls.size());
}

TEST(CNTService, ErrorTextsFollowTheModes) {
  CNTService kit("Fmt", "Fmt", 3, "Fmt");
  const std::string sys = systemErrorText(1060);
  ASSERT_FALSE(sys.empty());
  // Modes 0, 1 and 2 give the number, the number with the text, and the text alone. For display,
  // 3, 4 and 5 repeat that row and 6 gives nothing; for the event log, 4 already gives nothing.
  const struct {
    uint32_t mode;
    bool event;
    std::string text;
  } cases[] = {{0, false, "1060"},        {1, false, "1060 " + sys}, {2, false, sys},
               {3, false, "1060"},        {4, false, "1060 " + sys}, {5, false, sys},
               {6, false, ""},            {0, true, "1060"},         {1, true, "1060 " + sys},
               {2, true, sys},            {4, true, ""}};
  for (const auto& c : cases) {
    // Both modes get the same number, so the event flag alone decides how it is read.
    kit.displayMode_ = c.mode;
    kit.eventMode_ = c.mode;
    EXPECT_EQ(c.text, kit.FormatErrorText(0, 1060, c.event)) << c.mode << c.event;
  }
  kit.displayMode_ = 4;
  EXPECT_EQ("1460 " + systemErrorText(1460), kit.FormatErrorText(0, 1460, false));
}

TEST(CNTService, DependencyListEndsWithAnExtraZero) {
  CNTService kit("Deps", "Deps", 3, "Deps");
  std::string list;
  kit.BuildDependencyList(list);
  // An empty list is still one zero byte, the end mark without any name before it.
  EXPECT_EQ(std::string(1, '\0'), list);
  kit.dependencies_ = {"A", "Bc"};
  kit.BuildDependencyList(list);
  // Six bytes: A and its zero, Bc and its zero, then the zero that ends the list. The length is
  // given because the literal would otherwise be cut at its first zero.
  EXPECT_EQ(std::string("A\0Bc\0\0", 6), list);
}

class KitWithStateFolder : public ::testing::Test {
 protected:
  // Runs before the test body, so the kits built there find the folder already set.
  KitWithStateFolder() {
    ::setenv("WEX_SERVICE_STATE_DIR", (tmp_.path() + "/services").c_str(), 1);
    // The writer keeps a pointer to this fixture, so the destructor has to take it out again.
    EventLogSource::setWriter([this](const EventLogSource::Event& e) {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      events_.push_back(e);
    });
  }
  ~KitWithStateFolder() override {
    // Done before the members go: an event written later would otherwise reach a destroyed list.
    EventLogSource::setWriter(nullptr);
    ::unsetenv("WEX_SERVICE_STATE_DIR");
  }
  std::vector<uint32_t> eventIds() {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    std::vector<uint32_t> ids;
    for (const auto& e : events_) ids.push_back(e.id);
    return ids;
  }

  wextest::TempDir tmp_{"kit"};
  std::mutex eventsMutex_;
  std::vector<EventLogSource::Event> events_;
};

TEST_F(KitWithStateFolder, ParametersKeepTheirTypes) {
  CNTService kit("Params", "Params", 3, "Params");
  const std::string text = "Text";
  ASSERT_TRUE(kit.WriteParameterDword("Net", "Port", 6661));
  // One string serves as name and value, so this stores Text under the name Text.
  ASSERT_TRUE(kit.WriteParameterString("Net", &text, &text));
  ASSERT_TRUE(kit.WriteParameterMultiString("Net", "List", {"a", "b"}));
  // The length of 2 keeps the zero byte, which a plain literal would lose.
  ASSERT_TRUE(kit.WriteParameterBinary("Net", "Blob", std::string("\x01\x00", 2)));
  EXPECT_EQ(6661u, kit.ReadParameterDword("Net", "Port", 1));
  // Section and name are both found in another case than they were written in.
  EXPECT_EQ("Text", kit.ReadParameterString("net", "TEXT", "d"));
  std::vector<std::string> list;
  EXPECT_TRUE(kit.ReadParameterMultiString("Net", "List", list));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), list);
  std::string blob;
  EXPECT_TRUE(kit.ReadParameterBinary("Net", "Blob", blob));
  EXPECT_EQ(std::string("\x01\x00", 2), blob);

  // On a wrong type the caller gets its own default back, and LastError() tells why: 13 for a
  // value of another type, 2 further down for one that is absent.
  EXPECT_EQ(9u, kit.ReadParameterDword("Net", "Text", 9));
  EXPECT_EQ(13u, kit.LastError()) << "a text read as a number";
  EXPECT_EQ("d", kit.ReadParameterString("Net", "Port", "d"));
  EXPECT_EQ(13u, kit.LastError());
  EXPECT_FALSE(kit.ReadParameterMultiString("Net", "Port", list));
  EXPECT_EQ(7u, kit.ReadParameterDword("Net", "Absent", 7));
  EXPECT_EQ(2u, kit.LastError());

  // A missing value deletes the name; a missing name the whole section.
  ASSERT_TRUE(kit.WriteParameterString("Net", &text, nullptr));
  EXPECT_EQ("gone", kit.ReadParameterString("Net", "Text", "gone"));
  ASSERT_TRUE(kit.WriteParameterString("Net", nullptr, nullptr));
  // Port was written as 6661 and not deleted by name, so the default of 1 shows that it went with
  // its section.
  EXPECT_EQ(1u, kit.ReadParameterDword("Net", "Port", 1));
}

TEST_F(KitWithStateFolder, InstallTwiceFailsTheSecondTimeWithoutAnInstallEvent) {
  CNTService kit("Twice", "Twice Shown", 3, "described");
  kit.binaryPath_ = "/bin/true --flag";
  std::string text;
  uint32_t e = 0;
  ASSERT_TRUE(kit.Install(text, e)) << e << text;
  // A successful installation writes exactly this one event.
  EXPECT_EQ(std::vector<uint32_t>{0x40000002}, eventIds());
  ServiceConfig config;
  ASSERT_TRUE(kit.serviceControl().queryConfig("Twice", config, e));
  EXPECT_EQ("described", config.description);
  EXPECT_EQ("Twice Shown", config.displayName);
  EXPECT_EQ("/bin/true --flag", config.commandLine);

  // Opens the event log's own registry file, to look at the source that Install() registered under
  // the display name.
  ServiceRegistry log(kit.serviceControl().eventLogPath("Application"));
  RegistryValue v;
  ASSERT_TRUE(log.readValue("Twice Shown", "TypesSupported", v, e));
  EXPECT_EQ(7u, v.number);
  // The list of sources is kept in the section with the empty name, beside the sections of the
  // sources themselves.
  ASSERT_TRUE(log.readValue("", "Sources", v, e));
  EXPECT_EQ(std::vector<std::string>{"Twice Shown"}, v.list);

  CNTService again("Twice", "Twice Shown", 3, "described");
  again.binaryPath_ = "/bin/true";
  EXPECT_FALSE(again.Install(text, e));
  EXPECT_EQ(1073u, e);
  EXPECT_EQ("1073 " + systemErrorText(1073), text);
  // Still the one event of the first installation; the refused one added none.
  EXPECT_EQ(std::vector<uint32_t>{0x40000002}, eventIds());
  // The source was not listed twice.
  ASSERT_TRUE(again.InstallEventLogSource(text, e));
  ASSERT_TRUE(log.readValue("", "Sources", v, e));
  EXPECT_EQ(std::vector<std::string>{"Twice Shown"}, v.list);

  ASSERT_TRUE(kit.Uninstall(text, e, 1000)) << text;
  EXPECT_FALSE(log.hasSection("Twice Shown"));
  // The list itself outlives its last entry: reading it succeeds and gives no names.
  ASSERT_TRUE(log.readValue("", "Sources", v, e));
  EXPECT_TRUE(v.list.empty());
  EXPECT_FALSE(kit.Uninstall(text, e, 1000));
  EXPECT_EQ(1060u, e);
  // The failed removal writes an error event, the same id that a control of a missing service
  // writes.
  EXPECT_EQ(0xC0000007u, eventIds().back());
}

TEST_F(KitWithStateFolder, ControlOfAMissingServiceFailsWithItsEvent) {
  CNTService kit("Absent", "Absent", 3, "Absent");
  uint32_t e = 0;
  EXPECT_FALSE(kit.ControlServiceAndWait(3, e, 1000, 10));
  EXPECT_EQ(1060u, e);
  EXPECT_EQ(std::vector<uint32_t>{0xC0000007}, eventIds());
}

TEST_F(KitWithStateFolder, ExtraConfigurationWithoutACounterpartIsNotImplemented) {
  CNTService kit("Extra", "Extra", 3, "Extra");
  kit.binaryPath_ = "/bin/true";
  kit.delayedAutoStart_ = 1;
  std::string text;
  uint32_t e = 0;
  // False does not mean that nothing was created: the service is registered first, and the delayed
  // start fails afterwards with 120.
  EXPECT_FALSE(kit.Install(text, e));
  EXPECT_EQ(120u, e);
  ServiceConfig config;
  EXPECT_TRUE(kit.serviceControl().queryConfig("Extra", config, e)) << "the service stays";
}

TEST_F(KitWithStateFolder, InstallWithAnUnknownAccountAndTheLogonRightCreatesNothing) {
  CNTService kit("Account", "Account", 3, "Account");
  kit.SetArguments({"/opt/prog", "-install", "-U:no-such-account-x", "-P:pw",
                    "-EnableServiceLogonRight", "-silent"});
  CNTServiceCommandLineInfo info;
  kit.ParseCommandLine(info);
  // The shell command returns the error code itself, so 0 stands for success and 1332 for the
  // account that cannot be found.
  EXPECT_EQ(1332u, kit.ProcessShellCommand(info));
  ServiceConfig config;
  uint32_t e = 0;
  EXPECT_FALSE(kit.serviceControl().queryConfig("Account", config, e));
  // The password had two characters, hence two zero bytes.
  EXPECT_EQ(std::string(2, '\0'), info.accountPassword_) << "the command-line copy is zeroed";
  EXPECT_TRUE(kit.password_.empty());
}

TEST_F(KitWithStateFolder, InstancesAreTheServicesWhoseCommandLineHoldsThisProgram) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink() writes no end mark, so the string is built from the length it returned.
  const std::string module(self, static_cast<std::size_t>(n));
  // The same folder the environment variable names, so the kit below sees the services added here.
  ServiceControl control(tmp_.path() + "/services");
  uint32_t e = 0;
  // Returns nothing because ASSERT_TRUE leaves its function with a plain return.
  auto add = [&](const std::string& name, const std::string& line) {
    ServiceConfig c;
    c.name = name;
    c.commandLine = line;
    ASSERT_TRUE(control.createService(c, "", e)) << e;
  };
  add("Mine", ServiceControl::quoteArgument(module) + " \"/SN:Mine\"");
  // The path stands at the end here and is quoted in the entry above; both count as a match, since
  // the program may stand anywhere in the line.
  add("MineUpper", "/bin/sh -c " + module);
  add("Other", "/bin/true");
  CNTService kit("Enum", "Enum", 3, "Enum");
  std::vector<std::string> names;
  ASSERT_TRUE(kit.EnumerateInstances(names, e));
  // Sorted so that the check does not depend on the order of enumeration.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"Mine", "MineUpper"}), names);
}

TEST_F(KitWithStateFolder, HelpDoesNothingAndQueryDynamicInformationIsMissing) {
  CNTService kit("Help", "Help", 3, "Help");
  kit.SetArguments({"/opt/prog", "/?"});
  CNTServiceCommandLineInfo info;
  kit.ParseCommandLine(info);
  // Help counts as success, so the caller sees 0 as it would after a command that was carried out.
  EXPECT_EQ(0u, kit.ProcessShellCommand(info));
  void* out = nullptr;
  EXPECT_FALSE(kit.QueryDynamicInformation(1, &out));
  EXPECT_EQ(120u, kit.LastError());
}

}  // namespace
