// The file server as a process from a runtime tree, against databases of
// its own on the tests' private MariaDB: a system database listing two
// tenants (T1, T2, each with a tenant database) and the server's own
// type-"8" row, and the settings files the server reads. FileSuite puts a
// real login server in front of it, whose clients log in through the real
// organisation server as users of the tenants T1 and T2.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "LoginServerRig.h"
#include "common/TextHelpers.h"
#include "db/MariaDbFixture.h"
#include "db/SystemRows.h"
#include "rig/OrgLoginRig.h"

namespace e2e {
namespace files {

constexpr const char* kFileServerName = "FileE2E";
constexpr uint32_t kPiece = 65536;

inline std::string md5Hex(const std::string& data) {
  std::string text = data;
  TorvikServer::WexUtils::Utils::instance().MD5Encrypt(text);
  return text;
}

// Bytes that differ with the seed and along the content.
inline std::string content(std::size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

struct FileRigOptions {
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> env;
  std::string logLevel = "2";
  int transferIdleMs = 0;  // 0: the production period
};

class FileServerRig {
 public:
  explicit FileServerRig(FileRigOptions options = {})
      : options_(std::move(options)), system("fsys"), t1("ften", true), t2("ften", true) {
    addSaasRow("T1", t1.name());
    addSaasRow("T2", t2.name());
    tree.addLibraries(WEX_RUNTIME_LIBS);
    tree.addLibraries(WEX_FILE_RUNTIME_LIBS);
    exe_ = tree.addProgram(VOFILESERVER_EXE);
  }

  ~FileServerRig() {
    if (server) server->stop();
  }

  FileServerRig(const FileServerRig&) = delete;
  FileServerRig& operator=(const FileServerRig&) = delete;

  void addSaasRow(const std::string& id, const std::string& dbname) {
    wextest::addSaasRow(system, id, dbname);
  }

  void addServerRow(const std::string& id, const std::string& name, int type, int port) {
    wextest::addServerRow(system, id, name, type, port);
  }

  void writeSystemIni() {
    tree.write("im_common/conf/system.ini", wextest::settingsText(wextest::systemIniKeys(system)));
  }

  // The settings the rig writes unless the test wrote its own file.
  std::vector<std::pair<std::string, std::string>> defaultSettings() const {
    std::vector<std::pair<std::string, std::string>> keys = {
        {"ServerPort", std::to_string(port)},
        {"ServerName", kFileServerName},
        {"EdgeKey", kEdgeKey},
        {"LogLevel", options_.logLevel},
        {"ThreadNumber", "4"}};
    keys.insert(keys.end(), options_.settings.begin(), options_.settings.end());
    return keys;
  }

  // A free port, the server's own row for it, the settings and system.ini,
  // then the process; true once it printed its start line.
  bool start() {
    if (port == 0) {
      port = static_cast<uint16_t>(wextest::freePort());
      addServerRow("F1", kFileServerName, 8, port);
    }
    if (!ownSettings) tree.writeSettings("vofileserver", defaultSettings());
    if (!ownSystemIni) writeSystemIni();
    return launch();
  }

  // Runs the program with the files as they are; true once it started.
  bool launch() {
    std::vector<std::string> env = options_.env;
    if (options_.transferIdleMs > 0)
      env.push_back("WEX_TEST_TRANSFER_IDLE_MS=" + std::to_string(options_.transferIdleMs));
    server = std::make_unique<wextest::ServerProcess>(std::vector<std::string>{exe_, "-console"},
                                                      tree.file("fileserver"), env);
    return waitStarted();
  }

  bool waitStarted() { return waitStartLine(*server, std::chrono::seconds(30)); }

  // Waits for the process to end by itself (a failed start); its output.
  std::string waitEnded() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server->running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server->out();
  }

  // A direct link that passed the edge login as a server of the type.
  std::unique_ptr<FrameClient> link(const std::string& type = "2",
                                    const std::string& name = "LoginLink",
                                    uint16_t at = 0) {
    auto c = std::make_unique<FrameClient>(at ? at : port);
    c->send(wextest::makeEdgeLogin(name, type, "{LINK-" + std::to_string(++links_) + "}", kEdgeKey));
    auto answer = c->read();
    if (!answer || answer->command_ != 16 || answer->flag_ != 0) return nullptr;
    return c;
  }

  // The GUID's row in the tenant database: FileName, FileSize, FileMD5,
  // FileReceivedSize, FileStorePath, FileStatus; empty when there is none.
  std::vector<std::string> row(const wextest::TestDatabase& tenant, const std::string& guid) {
    const auto rows = tenant.query(
        "SELECT FileName, FileSize, FileMD5, FileReceivedSize, FileStorePath, FileStatus FROM "
        "im_fileinfo WHERE FileGUID = " + TorvikServer::WexCommon::SqlQuoted(guid));
    return rows.empty() ? std::vector<std::string>() : rows[0];
  }
  // The GUID's row where the test needs it to be there: a failure of the
  // test when it is not (its six fields then empty, so the test reads on).
  std::vector<std::string> existingRow(const wextest::TestDatabase& tenant, const std::string& guid) {
    auto found = row(tenant, guid);
    if (found.size() != 6) {
      ADD_FAILURE() << "no row of fguid=" << guid;
      found.assign(6, std::string());
    }
    return found;
  }
  std::size_t rowCount(const wextest::TestDatabase& tenant) {
    return std::stoul(tenant.query("SELECT COUNT(*) FROM im_fileinfo")[0][0]);
  }

  std::string dataFolder() const { return tree.file("data/file"); }
  std::string storedFile(const std::string& storePath) const { return dataFolder() + storePath; }
  bool exists(const std::string& storePath) const {
    return boost::filesystem::exists(storedFile(storePath));
  }
  std::string settingsFile() const {
    return tree.file("im_common/conf/vofileserver/vofileserver.conf");
  }

  std::string logText() const {
    return wextest::readFilesBelow(tree.file("bin/log"), std::string::npos);
  }

  std::string report() const {
    return server ? "--- file server stdout ---\n" + server->out() + "\n--- stderr ---\n" +
                        server->err() + "\n--- log ---\n" + logText()
                  : std::string();
  }

  FileRigOptions options_;
  wextest::RuntimeTree tree{"vofile-e2e"};
  wextest::TestDatabase system, t1, t2;
  uint16_t port = 0;
  bool ownSettings = false;
  bool ownSystemIni = false;
  std::unique_ptr<wextest::ServerProcess> server;

 private:
  std::string exe_;
  int links_ = 0;
};

// The headers a login server adds to a client's file command.
inline std::map<std::string, std::string> viaLogin(const std::string& connectId,
                                                   const std::string& ssid = "T1",
                                                   const std::string& user = "U1") {
  return {{"_connect_id_", connectId}, {"_ssid_", ssid}, {"_userid_", user}, {"_platform_", "1"}};
}

inline std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                               const std::map<std::string, std::string>& more) {
  for (const auto& m : more) base[m.first] = m.second;
  return base;
}

inline nio::ResponseBuffer fupload(const std::string& name, const std::string& guid,
                                   std::size_t size, const std::string& md5, uint32_t seq,
                                   std::map<std::string, std::string> headers = {}) {
  return frame(624, {}, with(std::move(headers), {{"fname", name},
                                                  {"fsize", std::to_string(size)},
                                                  {"fmd5", md5},
                                                  {"fguid", guid}}),
               {}, seq);
}

inline nio::ResponseBuffer fdata(const std::string& guid, uint64_t offset, std::string piece,
                                 uint32_t seq, std::map<std::string, std::string> headers = {}) {
  return frame(625, {},
               with(std::move(headers), {{"fguid", guid}, {"fpointer", std::to_string(offset)}}),
               std::move(piece), seq);
}

inline nio::ResponseBuffer fcommand(uint16_t command, const std::string& guid, uint32_t seq,
                                    std::map<std::string, std::string> headers = {}) {
  return frame(command, {}, with(std::move(headers), {{"fguid", guid}}), {}, seq);
}

// Sends the pieces of data from offset from up to (not including) to.
inline void sendPieces(FrameClient& c, const std::string& guid, const std::string& data,
                       std::size_t from, std::size_t to, uint32_t& seq,
                       const std::map<std::string, std::string>& headers = {},
                       std::size_t piece = kPiece) {
  for (std::size_t at = from; at < to; at += piece)
    c.send(fdata(guid, at, data.substr(at, std::min(piece, to - at)), seq++, headers));
}

// The next frame that is not a keep-alive.
inline RequestPtr next(FrameClient& c, Millis timeout = Millis(10000)) {
  for (;;) {
    RequestPtr r = c.read(timeout);
    if (!r || r->command_ != 113) return r;
  }
}

// Reads download blocks until the file's end (or a frame that is no
// block); the bytes in order, false when a block was out of place.
inline bool readBlocks(FrameClient& c, const std::string& guid, uint64_t from, uint64_t size,
                       std::string& out, RequestPtr* other = nullptr) {
  uint64_t at = from;
  while (at < size) {
    RequestPtr r = next(c);
    if (!r || r->command_ != 625 || header(*r, "fguid") != guid) {
      if (other) *other = r;
      return false;
    }
    if (header(*r, "fpointer") != std::to_string(at)) return false;
    out += r->content_;
    at += r->content_.size();
  }
  return at == size;
}

// A whole upload: FUPLOAD, the pieces when asked for; the last answer.
inline RequestPtr uploadFile(FrameClient& c, const std::string& name, const std::string& guid,
                             const std::string& data, uint32_t& seq,
                             const std::map<std::string, std::string>& headers = {}) {
  c.send(fupload(name, guid, data.size(), md5Hex(data), seq++, headers));
  RequestPtr r = next(c);
  if (!r || r->command_ != 627) return r;
  sendPieces(c, guid, data, std::stoull(header(*r, "fpointer")), data.size(), seq, headers);
  return next(c);
}

// A whole download from offset 0; false when a block was missing or out of place.
inline bool downloadFile(FrameClient& c, const std::string& guid, uint64_t size, uint32_t& seq,
                         std::string& out, const std::map<std::string, std::string>& headers = {}) {
  c.send(frame(627, {}, with(headers, {{"fguid", guid}, {"fpointer", "0"}}), {}, seq++));
  const bool all = readBlocks(c, guid, 0, size, out);
  c.send(fcommand(628, guid, seq++, headers));
  return all;
}

// What stands in front of the file server in a FileSuite.
struct FrontOptions {
  int fileLinks = 1;  // the login server's links to the file server
  int threads = 4;
  // vologinserver.conf keys beside the rig's own (FileClientQueueLimit ...).
  std::vector<std::pair<std::string, std::string>> loginSettings;
};

// Every user's password, as the clients send it.
constexpr const char* kFilePassword = "file-user-pwd";

// The real file server behind a real login server, in front of the real
// organisation server. Its users: U1 to U9 of the tenant T1, V1 and V2 of
// T2, each logging in with the id lower-cased.
class FileSuite {
 public:
  explicit FileSuite(FileRigOptions fileOptions = {}) : files(std::move(fileOptions)) {}

  // Starts them; throws with their output when they do not come up.
  void start(FrontOptions front = {}) {
    if (!files.start()) throw std::runtime_error("the file server did not start\n" + files.report());
    orgrig::OrgRigOptions o;
    o.loginServers = 0;
    o.edgeKey = kEdgeKey;
    o.threads = front.threads;
    // One session per device type, as the file server's tenants have it.
    o.tenantSettings = {{"server_config", "4"}};
    o.loginEdges = {{"8", "80", files.port, front.fileLinks}};
    o.loginSettings = front.loginSettings;
    org = std::make_unique<orgrig::OrgLoginRig>(o);
    org->addTenant("T2", kSecondTenant, secondTenant, "Show two");
    org->setTenantSetting(secondTenant, "server_config", "4");
    std::vector<orgrig::User> first, second;
    for (const char* id : {"P0", "U1", "U2", "U3", "U4", "U5", "U6", "U7", "U8", "U9"})
      first.push_back(orgrig::User(id, loginOf(id), kFilePassword));
    for (const char* id : {"V1", "V2"}) second.push_back(orgrig::User(id, loginOf(id), kFilePassword));
    org->addUsers(org->tenant, first);
    org->addUsers(secondTenant, second);
    org->startOrg();
    org->startLogin();
    waitFileLinks();
  }

  // Until a client's file command is answered: the login server's links
  // to the file server passed their edge logins.
  void waitFileLinks() {
    auto c = client("P0");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint32_t seq = 1;
    while (std::chrono::steady_clock::now() < until) {
      c->send(fcommand(626, "PROBE", seq++));
      if (RequestPtr r = next(*c, Millis(200))) {
        if (r->command_ == 630) return;
      }
    }
    throw std::runtime_error("the login server's file links never answered\n" + report());
  }

  // A client logged in as the user (of T1, or of T2 for "T2"); throws when
  // the login failed.
  std::unique_ptr<FrameClient> client(const std::string& user, const std::string& tenant = "T1") {
    auto c = org->client();
    const std::string tenantName = tenant == "T2" ? kSecondTenant : orgrig::kTenantName;
    auto r = org->login(*c, loginOf(user), kFilePassword, 0, {}, "1", tenantName);
    if (!r || r->command_ != 8 || r->flag_ != 0) throw std::runtime_error("the login of " + user + " failed\n" + report());
    return c;
  }

  // The login server's process.
  wextest::ServerProcess& loginServer() { return *org->logins.at(0); }
  // Until the login server's log holds the text; false when it did not come.
  bool loginLogged(const std::string& text, Millis limit = Millis(20000)) const {
    return wextest::waitUntil(
        [&] { return wextest::readFilesBelow(org->tree.file("bin/log/vologinserver"), std::string::npos)
                         .find(text) != std::string::npos; },
        limit);
  }
  // The stand-in message server that the login server passes revokes to.
  FakePeer& messageServer() { return *org->msg; }

  std::string report() const {
    std::string out = files.report();
    if (org) {
      for (const auto& l : org->logins) out += "\n--- login server ---\n" + l->out() + l->err();
      out += "\n--- organisation server log ---\n" + org->orgLog();
    }
    return out;
  }

  FileServerRig files;
  wextest::TestDatabase secondTenant{"ften2org", true};
  std::unique_ptr<orgrig::OrgLoginRig> org;

 private:
  static constexpr const char* kSecondTenant = "Tenant two";
  static std::string loginOf(const std::string& id) { return TorvikServer::WexCommon::ToLowerCopy(id); }
};

}  // namespace files
}  // namespace e2e
