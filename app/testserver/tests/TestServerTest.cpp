// The test server run as a process from a runtime tree in a temporary
// folder: its start-up texts, its answers, its stop, its failing steps, and
// its life as a service installed and controlled through its own command
// line.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/ServiceControl.h"
#include "core/TempDir.h"
#include "net/FakePeer.h"
#include "net/FrameClient.h"
#include "support/ChildProcess.h"
#include "support/ServiceCleanup.h"
#include "wexnetio/EdgeLogin.h"

using namespace TorvikServer::WexService;

namespace {

const char* kEmptyEdgeList = "<EdgeConnections>\n</EdgeConnections>\n";

// The chmod is what lets the copied server be launched: a file created through a stream has no
// execute bit. Copies of the libraries get the same mode.
void copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  ::chmod(to.c_str(), 0755);
}

// Empty text gives no parts, and a separator at the end adds no empty one: "a|b|" gives a and b,
// while "a||b" gives a, an empty part and b.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Every file below a folder, with its content.
void collect(const std::string& dir, std::vector<std::string>& files) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that can't be opened adds nothing and is no error, so the log helpers below see no
  // files when a run never made its log folder.
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Without this skip the recursion would enter the same folder again, or climb to its parent,
    // and not end.
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    ::stat(path.c_str(), &st);
    if (S_ISDIR(st.st_mode)) collect(path, files);
    else files.push_back(path);
  }
  ::closedir(d);
}

// Each test gets a tree of its own: the program and its libraries in bin, its settings under
// im_common/conf/votestserver, and a port number. The tests look for the server's logs under
// bin/log and its service records under var/services, so a run leaves nothing for the next test to
// trip over.
class TestServerTest : public ::testing::Test {
 protected:
  TestServerTest() {
    bin_ = tmp_.path() + "/bin";
    conf_ = tmp_.path() + "/im_common/conf/votestserver";
    ::mkdir(bin_.c_str(), 0755);
    // The placeholder is written for the sake of the folders on its path and removed again. The
    // configuration folder then exists but is empty, which the test of missing settings depends
    // on.
    tmp_.write("im_common/conf/votestserver/.keep", "");
    ::unlink((conf_ + "/.keep").c_str());
    program_ = bin_ + "/votestserver";
    copyFile(TEST_SERVER, program_);
    // TREE_LIBS is one text of paths joined by '|'. Each library lands in bin under its bare file
    // name, so /x/liba.so becomes bin/liba.so; a path without a slash keeps its whole name, since
    // npos + 1 is 0.
    for (const auto& lib : split(TREE_LIBS, '|'))
      copyFile(lib, bin_ + "/" + lib.substr(lib.find_last_of('/') + 1));
    port_ = wextest::freePort();
  }

  // A failed ASSERT returns from the test body early, so a service still running is killed here
  // and not at the end of a test. The members are destroyed after this body, so the tree still
  // exists while its service records are read.
  ~TestServerTest() override {
    ServiceControl sc(tmp_.path() + "/var/services");
    wextest::killServiceProcesses(sc);
  }

  // The library path makes the program load the copies beside it. The two service variables are
  // passed empty; under these conditions the install test expects the state folder inside the
  // tree.
  std::vector<std::string> env() const {
    return {"LD_LIBRARY_PATH=" + bin_, "WEX_SERVICE_STATE_DIR=", "WEX_SERVICE_NAME="};
  }

  // The extra text is appended as it stands, so each setting in it needs its own line end. A later
  // call replaces both files. The default edge list names no peer, so a test that needs an
  // outgoing link passes its own.
  void writeSettings(const std::string& extra = "", const std::string& edgeList = kEmptyEdgeList) {
    tmp_.write("im_common/conf/votestserver/votestserver.conf",
               "ServerName=Tester\nServerPort=" + std::to_string(port_) + "\nThreadNumber=2\n" + extra);
    tmp_.write("im_common/conf/votestserver/edgeconnection.xml", edgeList);
  }

  // The tag keeps the runs of one test apart under the temporary folder. The caller owns the
  // process and must keep the pointer for as long as the server is to be watched.
  std::unique_ptr<wextest::ChildProcess> console(const std::string& tag,
                                                 const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> all = env();
    all.insert(all.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<wextest::ChildProcess>(
        std::vector<std::string>{program_, "-console"}, tmp_.path() + "/" + tag, all);
  }

  // The wait also ends when the process exits, so a failed start is reported at once and not after
  // the full waiting time. That is why the text is looked up a second time: an exit alone must not
  // count as started.
  bool waitStarted(wextest::ChildProcess& p) {
    return wextest::waitUntil([&] {
      return p.out().find("VoTestServer start OK!!") != std::string::npos || p.wait(0) != -1;
    }) && p.out().find("VoTestServer start OK!!") != std::string::npos;
  }

  // The files are joined in the order readdir gives, which is not sorted. Use the result to ask
  // whether a text is there or not, never to compare the order of entries in different files.
  std::string logText() const {
    std::vector<std::string> files;
    collect(bin_ + "/log/votestserver", files);
    std::string all;
    for (const auto& f : files) all += wextest::readFile(f);
    return all;
  }

  int logFileCount() const {
    std::vector<std::string> files;
    collect(bin_ + "/log/votestserver", files);
    return static_cast<int>(files.size());
  }

  // One connection goes through the whole conversation: refused, logged in, echoed, heartbeat,
  // refused again. The sequence numbers rise from 76 to 79, so an answer can't be mistaken for
  // that of an earlier request. A failing ASSERT leaves only this helper, and the calling test
  // goes on.
  void expectEcho(uint16_t port, const std::string& name, const std::string& edgeKey = "") {
    wextest::FrameClient client(port);
    // A backend serves nothing but the login commands before the edge login.
    client.send(wextest::makeFrame(1, {"a"}, {}, {}, 0, 76));
    auto refused = client.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(1, refused->flag_);
    EXPECT_EQ(76u, refused->sequence_);
    EXPECT_EQ(std::vector<std::string>{"302"}, refused->params_);
    ASSERT_TRUE(edgeLogin(client, edgeKey));
    // The command refused above is now served. Both parameters must come back unchanged, the one
    // with a space included, and the echo-server header shows which ServerName the server took
    // from its settings.
    client.send(wextest::makeFrame(1, {"a", "b c"}, {}, {}, 0, 77));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(1, reply->command_);
    EXPECT_EQ(77u, reply->sequence_);
    EXPECT_EQ(0, reply->flag_);
    EXPECT_EQ((std::vector<std::string>{"a", "b c"}), reply->params_);
    EXPECT_EQ(name, reply->headers_["echo-server"]);

    client.send(wextest::makeFrame(113, {}, {}, {}, 0, 78));
    reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(113, reply->command_);
    EXPECT_EQ(78u, reply->sequence_);

    // This 302 comes after a successful login, so it is about the command number and not about the
    // gate. The answer still carries the request's own command and sequence.
    client.send(wextest::makeFrame(4242, {"x"}, {}, {}, 0, 79));
    reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(4242, reply->command_);
    EXPECT_EQ(1, reply->flag_);
    EXPECT_EQ(79u, reply->sequence_);
    EXPECT_EQ(std::vector<std::string>{"302"}, reply->params_);
  }

  // Logs the client's connection in as another server would.
  static bool edgeLogin(wextest::FrameClient& client, const std::string& edgeKey) {
    // The key has to be the server's EdgeKey, or empty where none is set. No answer at all counts
    // as a failed login, just like an answer with a flag other than 0.
    client.send(wextest::makeEdgeLogin("StatusServer", "3", "{CLIENT-LINK}", edgeKey));
    auto answer = client.read();
    return answer && answer->command_ == 16 && answer->flag_ == 0;
  }

  // Declared first and so destroyed last; the constructor builds the paths below from it.
  wextest::TempDir tmp_{"testserver"};
  std::string bin_, conf_, program_;
  int port_ = 0;
};

TEST_F(TestServerTest, ConsoleRunPrintsTheStartTextsAnswersFramesAndStopsOnSigterm) {
  writeSettings();
  auto p = console("run");
  ASSERT_TRUE(waitStarted(*p)) << p->out() << p->err();
  const std::string out = p->out();
  // Each search starts where the last match ended, so the texts must appear in this order. The
  // first one has 24 characters: found at 0, it moves the next search to 24.
  std::size_t at = 0;
  const std::vector<std::string> texts = {"InitConfigs loading....\n", "InitLogger loading....\n",
                                         "InitServer loading....\n",
                                         std::string(48, '-') + "\nVoTestServer start OK!!\n\n\n"};
  for (const std::string& text : texts) {
    const std::size_t found = out.find(text, at);
    ASSERT_NE(std::string::npos, found) << text << " after " << at << " in\n" << out;
    at = found + text.size();
  }
  expectEcho(static_cast<uint16_t>(port_), "Tester");

  // The signal must lead to an orderly end with code 0. The log is read only after the exit, when
  // the server can write no more to it.
  p->signal(SIGTERM);
  EXPECT_EQ(0, p->exitCode());
  EXPECT_EQ(1, logFileCount());
  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("VoTestServer starting ...")) << log;
  EXPECT_NE(std::string::npos, log.find("[WARN ")) << "no EdgeKey is worth a warning";
}

TEST_F(TestServerTest, EachFailingStepPrintsItsErrorLogsItAndExitsNonZero) {
  // A case arranges the tree for one fault. Its consoleText is expected on the console and, where
  // logging works, in the log; serverStepReached says whether the start got as far as the server
  // step.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string consoleText;
    bool serverStepReached;
  };
  const std::vector<Case> cases = {
      {"malformed settings",
       [&] {
         // The first call supplies a valid edge list, then the settings alone are replaced by a
         // file with a line that has no equals sign. The failure can so be put down to that line.
         writeSettings();
         tmp_.write("im_common/conf/votestserver/votestserver.conf", "ServerName=x\nno equals sign here\n");
       },
       "initConfigs error", false},
      {"missing edge list",
       [&] {
         // Only the edge list is absent here. Unlike a missing settings file, which a later test
         // shows to be accepted, this ends the start.
         writeSettings();
         ::unlink((conf_ + "/edgeconnection.xml").c_str());
       },
       "initConfigs error", false},
      {"log folder blocked",
       [&] {
         // A plain file at bin/log makes it impossible to create folders below that path.
         writeSettings();
         tmp_.write("bin/log", "a file where the log folder belongs");
       },
       "initLogger error", false},
      {"handler registration",
       [&] { writeSettings("FailRegister=1\n"); },
       "Register Handlers error", true},
  };
  // The cases share one tree, so each has to undo what the one before it left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // An old log could satisfy the search below, and the file that blocks the log folder would
    // make the following case fail at the logger. It must run before arrange, which may create
    // that file. The error code form keeps an absent path from throwing.
    std::filesystem::remove_all(bin_ + "/log", ec);
    c.arrange();
    wextest::ChildProcess run({program_, "-console"}, tmp_.path() + "/case", env());
    const int code = run.exitCode();
    // A process hands back only the low eight bits of its exit code, hence the mask: 261 would
    // arrive as 5.
    EXPECT_EQ(kErrorServiceSpecificError & 0xFF, code);
    const std::string out = run.out();
    EXPECT_NE(std::string::npos, out.find(c.consoleText + "\n")) << out;
    // Both sides are truth values: the server step must be announced in the registration case and
    // must not be in the other three.
    EXPECT_EQ(c.serverStepReached, out.find("InitServer loading....") != std::string::npos) << out;
    EXPECT_EQ(std::string::npos, out.find("start OK!!"));
    // With the logger itself failing there is no log to hold the message.
    if (c.consoleText != "initLogger error") {
      EXPECT_NE(std::string::npos, logText().find(c.consoleText)) << "the failure reaches the log";
    }
  }
}

TEST_F(TestServerTest, ARegistrationFailureLeavesThePortClosed) {
  writeSettings("FailRegister=1\n");
  wextest::ChildProcess p({program_, "-console"}, tmp_.path() + "/reg", env());
  // The exit is awaited first, so the failed connection below can't come from a server that is
  // merely slow to start. FrameClient connects in its constructor, which is where the exception
  // arises.
  EXPECT_NE(0, p.exitCode());
  EXPECT_THROW(wextest::FrameClient client(static_cast<uint16_t>(port_)), std::runtime_error);
}

TEST_F(TestServerTest, APortInUseEndsTheStartWithTheExceptionText) {
  // This socket takes the port on all local addresses and listens before the server starts. It
  // stays open until the run has ended, so the server finds the port busy however late it tries to
  // bind.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(blocker, 1));
  writeSettings();
  std::string out;
  EXPECT_EQ(kErrorServiceSpecificError & 0xFF,
            wextest::runProgram({program_, "-console"}, tmp_.path() + "/busy", env(), &out));
  ::close(blocker);
  // A failed bind is reported through the exception text and not through one of the step errors,
  // but with the same exit code and again on both console and log.
  EXPECT_NE(std::string::npos, out.find("Caught an exception when launching the server process: ")) << out;
  EXPECT_NE(std::string::npos, logText().find("Caught an exception when launching the server process: "));
}

TEST_F(TestServerTest, MissingSettingsTakeTheDefaultsAndLeaveAnEmptyFile) {
  tmp_.write("im_common/conf/votestserver/edgeconnection.xml", kEmptyEdgeList);
  // The default port must be free for this one, also of the same test of
  // another build running meanwhile.
  ASSERT_TRUE(wextest::holdFixedPort(6670)) << "another test held port 6670 throughout";
  // The probe finds out whether some other program holds the port. It is closed before the server
  // starts, because the server needs the port itself.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(6670);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // With SO_REUSEADDR, leftovers of closed connections don't make the port look taken, while a
  // listening socket still does.
  const int one = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  // A port held by a stranger says nothing about the server, so the test is skipped and not
  // failed.
  if (!free) GTEST_SKIP() << "port 6670 is taken on this machine";
  auto p = console("defaults");
  ASSERT_TRUE(waitStarted(*p)) << p->out();
  // Neither the port nor the name was configured: 6670 and TestServer are the server's own
  // defaults.
  expectEcho(6670, "TestServer");
  p->signal(SIGINT);
  EXPECT_EQ(0, p->exitCode());
  struct stat st {};
  ASSERT_EQ(0, ::stat((conf_ + "/votestserver.conf").c_str(), &st));
  // The server creates the file but doesn't write its defaults into it.
  EXPECT_EQ(0, st.st_size);
}

TEST_F(TestServerTest, InstallStartQueryStopRemoveOnTheRuntimeTreesOwnStateFolder) {
  writeSettings("EdgeKey=0123456789abcdef\n");
  // Every command is a separate process that ends by itself. What links them is the record in the
  // state folder, which the test reads through its own ServiceControl.
  ASSERT_EQ(0, wextest::runProgram({program_, "-install"}, tmp_.path() + "/install", env()));
  ServiceControl sc(tmp_.path() + "/var/services");
  ServiceConfig config;
  uint32_t e = 0;
  ASSERT_TRUE(sc.queryConfig("VoTestServer", config, e)) << "the default state folder is <tree>/var/services";
  // The recorded command is the bare program path, without -console: started that way, the program
  // runs as a service.
  EXPECT_EQ(program_, config.commandLine);

  ASSERT_EQ(0, wextest::runProgram({program_, "-start"}, tmp_.path() + "/start", env()));
  ServiceStatus s;
  ASSERT_TRUE(sc.queryStatus("VoTestServer", s, e));
  EXPECT_EQ(uint32_t{kServiceRunning}, s.currentState);
  // Reported running before the server has started: wait for the listener.
  ASSERT_TRUE(wextest::waitUntil([&] {
    // A service has no console here; its start texts are collected in output.txt in its record
    // folder.
    return wextest::readFile(sc.recordFolder("VoTestServer") + "/output.txt").find("start OK!!") !=
           std::string::npos;
  }));
  expectEcho(static_cast<uint16_t>(port_), "Tester", "0123456789abcdef");
  // The settings file holds the edge key, so only its owner may read it.
  struct stat st {};
  ASSERT_EQ(0, ::stat((conf_ + "/votestserver.conf").c_str(), &st));
  // The mask strips the file type bits that stat returns with the mode. What remains must be read
  // and write for the owner and nothing for group and others.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(std::string::npos, logText().find("0123456789abcdef"));
  EXPECT_EQ(std::string::npos, logText().find("[WARN ")) << "a set EdgeKey gives no warning";

  // The status is queried right after the command returns, without polling, so -stop has to wait
  // until the service has really ended.
  ASSERT_EQ(0, wextest::runProgram({program_, "-stop"}, tmp_.path() + "/stop", env()));
  ASSERT_TRUE(sc.queryStatus("VoTestServer", s, e));
  EXPECT_EQ(uint32_t{kServiceStopped}, s.currentState);
  EXPECT_EQ(0u, s.win32ExitCode);
  ASSERT_EQ(0, wextest::runProgram({program_, "-remove"}, tmp_.path() + "/remove", env()));
  EXPECT_FALSE(sc.queryConfig("VoTestServer", config, e));
}

TEST_F(TestServerTest, AServiceWhoseStartFailsStopsWithTheFailedStep) {
  writeSettings();
  ::unlink((conf_ + "/edgeconnection.xml").c_str());
  // Installing works without the edge list; the fault shows only once the service starts.
  ASSERT_EQ(0, wextest::runProgram({program_, "-install"}, tmp_.path() + "/install", env()));
  ServiceControl sc(tmp_.path() + "/var/services");
  uint32_t e = 0;
  // The started service inherits this process's environment.
  ::setenv("LD_LIBRARY_PATH", bin_.c_str(), 1);
  // True means only that the service was launched. Its failure comes later, so the stopped state
  // is polled for below.
  ASSERT_TRUE(sc.startService("VoTestServer", e)) << e;
  ServiceStatus s;
  ASSERT_TRUE(wextest::waitUntil(
      [&] { return sc.queryStatus("VoTestServer", s, e) && s.currentState == kServiceStopped; }));
  // The outcome has two parts: the general code says that a service specific one applies, and that
  // one holds the number of the failed step, 1 for the configuration.
  EXPECT_EQ(uint32_t{kErrorServiceSpecificError}, s.win32ExitCode);
  EXPECT_EQ(1u, s.serviceSpecificExitCode) << "the first step failed";
  EXPECT_NE(std::string::npos,
            wextest::readFile(sc.recordFolder("VoTestServer") + "/output.txt").find("initConfigs error"));
  EXPECT_NE(std::string::npos, logText().find("initConfigs error"));
}

// The list has a single entry on the local host. Given a FakePeer's port, it points the server's
// outgoing link at a peer living in the test process.
std::string edgeList(const std::string& type, uint16_t port, int num = 1) {
  return "<EdgeConnections>\n<EdgeConnection><ServerType>" + type +
         "</ServerType><ServerID>1</ServerID><IP>127.0.0.1</IP><Port>" + std::to_string(port) +
         "</Port><Num>" + std::to_string(num) + "</Num></EdgeConnection>\n</EdgeConnections>\n";
}

// Periods short enough for a test: the edge timer, the heartbeat and the
// time-out of unanswered requests. A request's age counts from its time in
// whole seconds, so it may look up to a second old when it leaves: the
// time-out leaves a second more than that for the answered case.
const std::vector<std::string> kShortEdgePeriods = {
    "WEX_TEST_EDGE_TIMER_MS=20", "WEX_TEST_EDGE_HEARTBEAT_MS=50",
    "WEX_TEST_EDGE_REQUEST_TIMEOUT_MS=2000", "WEX_TEST_EDGE_RECONNECT_MS=50"};

TEST_F(TestServerTest, EdgeSessionLogsInWithTheKeyedDigestHeartbeatsForwardsAndTimesOut) {
  const std::string key = "edge-key-for-the-tests";
  wextest::FakePeer::Options options;
  options.edgeKey = key;
  options.name = "OrgServer";
  wextest::FakePeer org(options);
  // StartupRequests=1 is what makes the server send the 118 and 117 checked below.
  writeSettings("EdgeKey=" + key + "\nStartupRequests=1\n", edgeList("4", org.port()));
  auto p = console("edge", kShortEdgePeriods);
  ASSERT_TRUE(waitStarted(*p)) << p->out() << p->err();

  // The link's login: name, own type, link id, keyed digest, "0"; the peer
  // checked the digest with the same key.
  ASSERT_TRUE(org.waitLogins(1)) << p->out();
  const auto login = org.frames(16).at(0).request;
  ASSERT_EQ(5u, login->params_.size());
  EXPECT_EQ("Tester", login->params_[0]);
  EXPECT_EQ("9", login->params_[1]);
  // The digest covers the name directly followed by the link id, with the edge key as HMAC key:
  // for a link id {L} the text is Tester{L}. The id is taken from the received login, as the test
  // can't know it beforehand.
  EXPECT_EQ(TorvikServer::WexNetIO::hmacMd5Hex(key, "Tester" + login->params_[2]), login->params_[3]);
  EXPECT_EQ(0u, login->sequence_);
  EXPECT_EQ(0u, org.loginsRefused());

  // The start-up requests, 118 before 117, leave once the link is verified.
  ASSERT_TRUE(org.waitCount(117, 1));
  // Waiting for 117 is enough, since it is the later of the two: 118 must be on record by then,
  // and the frames are kept in order of arrival.
  std::vector<uint16_t> order;
  for (const auto& f : org.frames())
    if (f.request->command_ == 117 || f.request->command_ == 118) {
      order.push_back(f.request->command_);
      EXPECT_TRUE(f.verified);
      EXPECT_EQ(std::vector<std::string>{"0"}, f.request->params_);
      // Their one header is empty, which the receiving parser drops.
      EXPECT_TRUE(f.request->headers_.empty()) << f.request->command_;
    }
  EXPECT_EQ((std::vector<uint16_t>{118, 117}), order);

  // Heartbeats on the verified link.
  ASSERT_TRUE(org.waitCount(113, 3));

  wextest::FrameClient client(static_cast<uint16_t>(port_));
  ASSERT_TRUE(edgeLogin(client, key));
  // Answered: the answer reaches the client under its own sequence.
  client.send(wextest::makeFrame(2, {"q1"}, {}, {}, 0, 55));
  auto forwarded = org.take(2);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(std::vector<std::string>{"q1"}, forwarded->request->params_);
  EXPECT_NE(55u, forwarded->request->sequence_) << "forwarded under a sequence of the server's";
  // The peer answers the forwarded frame, which has a sequence of the server's own. The server has
  // to find the waiting client from it and put 55 back.
  ASSERT_TRUE(org.reply(*forwarded, {"answer"}));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(2, reply->command_);
  EXPECT_EQ(55u, reply->sequence_);
  EXPECT_EQ(std::vector<std::string>{"answer"}, reply->params_);

  // Not answered: 929 once the request timed out.
  client.send(wextest::makeFrame(2, {"q2"}, {}, {}, 0, 56));
  // The peer receives q2 and stays silent on purpose, so the read below lasts until the shortened
  // time-out has run.
  ASSERT_TRUE(org.take(2));
  reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(2, reply->command_);
  EXPECT_EQ(56u, reply->sequence_);
  EXPECT_EQ(1, reply->flag_);
  EXPECT_EQ(std::vector<std::string>{"929"}, reply->params_);

  // Another server's login with a digest of another key is refused, and
  // the connection stays behind the gate.
  wextest::FrameClient stranger(static_cast<uint16_t>(port_));
  stranger.send(wextest::makeEdgeLogin("StatusServer", "3", "{STRANGER}", "guessed"));
  reply = stranger.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(16, reply->command_);
  EXPECT_EQ(1, reply->flag_);
  EXPECT_EQ(std::vector<std::string>{"912"}, reply->params_);
  // The refusal didn't close the connection: this frame is still answered, with the same 302 as
  // before any login.
  stranger.send(wextest::makeFrame(1, {"x"}, {}, {}, 0, 57));
  reply = stranger.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::vector<std::string>{"302"}, reply->params_);

  p->signal(SIGTERM);
  EXPECT_EQ(0, p->exitCode());
  EXPECT_EQ(std::string::npos, logText().find(key)) << "the key never reaches the log";
}

TEST_F(TestServerTest, ARefusedEdgeLoginLeavesTheLinkUnusable) {
  wextest::FakePeer::Options options;
  options.refuseLogins = true;
  wextest::FakePeer org(options);
  writeSettings("", edgeList("4", org.port()));
  auto p = console("refused", kShortEdgePeriods);
  ASSERT_TRUE(waitStarted(*p)) << p->out() << p->err();
  // The refusal must have happened before the client asks, or the 929 might only mean that the
  // link was not logged in yet. At least one is asked for, as the server may reconnect and be
  // refused again.
  ASSERT_TRUE(org.waitFor([](wextest::FakePeer& peer) { return peer.loginsRefused() >= 1; }));

  wextest::FrameClient client(static_cast<uint16_t>(port_));
  // This login goes the other way, from the client to the server, and succeeds. Only the server's
  // own link to the peer is refused.
  ASSERT_TRUE(edgeLogin(client, ""));
  client.send(wextest::makeFrame(2, {"q"}, {}, {}, 0, 60));
  // No verified link to send it on: refused at once, not held until the
  // time-out.
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(60u, reply->sequence_);
  EXPECT_EQ(std::vector<std::string>{"929"}, reply->params_);
  EXPECT_EQ(0u, org.count(2)) << "nothing travels on a refused link";
  EXPECT_EQ(0u, org.count(113)) << "no heartbeat on a refused link";
  p->signal(SIGTERM);
  EXPECT_EQ(0, p->exitCode());
}

TEST_F(TestServerTest, TheIdlePeriodCanBeShortenedForATest) {
  writeSettings();
  auto p = console("idle", {"WEX_TEST_IDLE_CHECK_MS=200"});
  ASSERT_TRUE(waitStarted(*p)) << p->out() << p->err();
  // The client connects and sends nothing. Two periods of 200 ms make 400 ms, so the limit of 5000
  // ms leaves ample room for a slow machine.
  wextest::FrameClient silent(static_cast<uint16_t>(port_));
  EXPECT_TRUE(silent.waitClosed(wextest::Millis(5000))) << "closed within two idle periods";
  // Closing an idle client must leave the server itself running and able to stop in order.
  p->signal(SIGTERM);
  EXPECT_EQ(0, p->exitCode());
}

}  // namespace
