#include "core/SlapdFixture.h"

#include "core/ChildEnvironment.h"
#include "process/ChildReaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>

#include "core/Hex.h"


namespace wextest {
namespace {

const char* const kSlapd = "/usr/sbin/slapd";
const char* const kSchemaDir = "/etc/ldap/schema";  // the package's schema files, not its config
const char* const kModuleDir = "/usr/lib/ldap";
constexpr auto kStartDeadline = std::chrono::seconds(20);
constexpr auto kStopDeadline = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(10);

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return toHex(buf.data(), buf.size());
}

// Starts a program with stdin from /dev/null and stdout and stderr into a
// file. LDAPNOINIT keeps the LDAP tools away from the machine's ldap.conf
// and the user's ldaprc. The child gets SIGTERM when the test process dies,
// so a crashed test leaves no server behind.
pid_t spawn(const std::vector<std::string>& args, const std::string& outputPath) {
  const ChildEnvironment child(args, {"LDAPNOINIT=1"});

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed for " + args[0]);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (in > 2) ::close(in);
    if (out > 2) ::close(out);
    child.endWithTest();
    ::execve(child.args()[0], child.args(), child.envp());
    ::_exit(127);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  reapChild(pid, true, &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string base64(const unsigned char* data, std::size_t length) {
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data,
                                static_cast<int>(length));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace

SlapdFixture::SlapdFixture() : SlapdFixture(Options{}) {}

SlapdFixture::SlapdFixture(const Options& options) : options_(options) {
  adminDn_ = "cn=admin," + options_.suffix;
  adminPassword_ = randomHex(12);
  // The admin password goes to the tools through a file, never on a
  // command line that any process list shows.
  dir_.write("admin.pw", adminPassword_);
  boost::filesystem::create_directories(dir_.file("db"));

  // The port was free a moment ago; another process may take it before
  // slapd binds, so a failed start tries a fresh port.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) started = start();
  if (!started) throw std::runtime_error("slapd did not start:\n" + log());

  // The first real operation: slapd serves LDAP, not just the port.
  const std::string dc = options_.suffix.substr(3, options_.suffix.find(',') - 3);
  addLdif("dn: " + options_.suffix +
          "\n"
          "objectClass: dcObject\n"
          "objectClass: organization\n"
          "dc: " + dc + "\n"
          "o: " + dc + "\n"
          "\n"
          "dn: " + peopleDn() +
          "\n"
          "objectClass: organizationalUnit\n"
          "ou: people\n");
}

SlapdFixture::~SlapdFixture() { stop(); }

std::string SlapdFixture::url() const { return "ldap://" + host_ + ":" + std::to_string(port_); }

bool SlapdFixture::start() {
  port_ = freePort();
  std::ostringstream conf;
  for (const char* schema : {"core", "cosine", "nis", "inetorgperson"})
    conf << "include " << kSchemaDir << "/" << schema << ".schema\n";
  conf << "pidfile " << dir_.file("slapd.pid") << "\n"
       << "argsfile " << dir_.file("slapd.args") << "\n"
       << "modulepath " << kModuleDir << "\n"
       << "moduleload back_mdb\n";
  if (!options_.allowAnonymousBind) conf << "disallow bind_anon\n";
  conf << "database mdb\n"
       << "maxsize 67108864\n"
       << "suffix \"" << options_.suffix << "\"\n"
       << "rootdn \"" << adminDn_ << "\"\n"
       << "rootpw " << sshaHash(adminPassword_) << "\n"
       << "directory " << dir_.file("db") << "\n"
       << "access to attrs=userPassword by self write by anonymous auth by * none\n"
       << "access to * by * read\n";
  const std::string confPath = dir_.write("slapd.conf", conf.str());

  // -d keeps slapd in the foreground (so the pid is ours to signal) and logs
  // connection and operation statistics to its output. No -u/-g: slapd keeps
  // the identity of the test, root or not, and every file it needs is that
  // identity's own.
  pid_ = spawn({kSlapd, "-f", confPath, "-h", url() + "/", "-d", "256"}, dir_.file("slapd.log"));

  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (reapChild(pid_, false, &status)) {
      pid_ = -1;
      return false;
    }
    if (portAnswers(host_, port_)) return true;
    std::this_thread::sleep_for(kPollStep);
  }
  stop();
  return false;
}

void SlapdFixture::stop() {
  if (pid_ <= 0) return;
  endProcess(pid_, kStopDeadline);
  pid_ = -1;
}

std::string SlapdFixture::ldapToolOutput(const std::vector<std::string>& args,
                                         int& status) const {
  const std::string out = dir_.file("tool-" + randomHex(6) + ".out");
  status = waitExit(spawn(args, out));
  const std::string text = readFile(out);
  ::unlink(out.c_str());
  return text;
}

void SlapdFixture::addLdif(const std::string& ldif) {
  const std::string file = dir_.write("add-" + randomHex(6) + ".ldif", ldif);
  int status = 0;
  const std::string out = ldapToolOutput(
      {"/usr/bin/ldapadd", "-x", "-H", url(), "-D", adminDn_, "-y", dir_.file("admin.pw"), "-f",
       file},
      status);
  ::unlink(file.c_str());
  if (status != 0) throw std::runtime_error("ldapadd failed (" + std::to_string(status) + "):\n" + out);
}

std::vector<std::string> SlapdFixture::searchDns(const std::string& filter) const {
  int status = 0;
  const std::string out = ldapToolOutput(
      {"/usr/bin/ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", url(), "-D", adminDn_,
       "-y", dir_.file("admin.pw"), "-b", options_.suffix, filter, "1.1"},
      status);
  if (status != 0) throw std::runtime_error("ldapsearch failed:\n" + out);
  std::vector<std::string> dns;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("dn:: ", 0) == 0)
      dns.push_back(unbase64(line.substr(5)));
    else if (line.rfind("dn: ", 0) == 0)
      dns.push_back(line.substr(4));
  }
  return dns;
}

std::string SlapdFixture::log() const { return readFile(dir_.file("slapd.log")); }

std::string SlapdFixture::sshaHash(const std::string& password) {
  unsigned char salt[8];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string input = password;
  input.append(reinterpret_cast<const char*>(salt), sizeof salt);
  unsigned char digest[SHA_DIGEST_LENGTH + sizeof salt];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::memcpy(digest + SHA_DIGEST_LENGTH, salt, sizeof salt);
  return "{SSHA}" + base64(digest, sizeof digest);
}

}  // namespace wextest
