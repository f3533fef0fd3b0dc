/*
 * Tests the two password checks of Utils, checkPasswd_ldap and checkPasswd_AD, over real loopback
 * connections. One slapd shared by the suite holds the test people, FakeDirectory answers and
 * records binds, and SilentListener shows whether a connection was made at all. The codes expected
 * of checkPasswd_ldap follow its steps: 1 for an unusable address, 2 for a failed connection or
 * first bind, 3 for a failed search, 4 for no matching entry, 5 for a refused user password and 0
 * for success. The tests of checkPasswd_AD expect either 0 or 5.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/SlapdFixture.h"
#include "core/TempDir.h"
#include "wexutils/Utils.h"

using TorvikServer::WexUtils::Utils;
using wextest::SlapdFixture;

namespace {

Utils& u() { return Utils::instance(); }

// Binds with port 0, so the kernel picks a free port, and reads the choice back with getsockname.
// The port is handed out in host byte order; the caller owns the returned descriptor and has to
// close it.
int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(addr.sin_port);
  return fd;
}

// A port that takes connections (the kernel completes them in the backlog)
// and never says a word: a directory that hangs, and a witness of whether a
// check connected at all.
class SilentListener {
 public:
  SilentListener() : fd_(listenOnLoopback(port_)) {}
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  // A completed connection waits in the backlog, so this needs no waiting.
  bool wasContacted() const {
    // A time-out of 0 makes poll return at once, with 1 if a connection is pending. Nothing here
    // ever accepts it.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  // Must stay declared before fd_. Members are initialised in this order, so the 0 is set first
  // and listenOnLoopback then writes the real port; the other way round the 0 would overwrite it.
  int port_ = 0;
  int fd_;
};

// A directory-service server reduced to what the login check uses: it
// answers simple binds from a table of bind names and passwords (code 0 or
// 49, invalid credentials) and records every bind it is sent.
using Accounts = std::map<std::string, std::string>;  // bind name -> password

// A single thread serves one connection at a time until the client unbinds or either side closes.
// accounts_ and hangUp_ do not change after construction; binds_ is shared with the test thread
// and guarded by mutex_.
class FakeDirectory {
 public:
  // hangUpAfterBind: the connection is closed right after the bind answer,
  // as a directory does that drops idle or unwanted clients.
  explicit FakeDirectory(Accounts accounts, bool hangUpAfterBind = false)
      : accounts_(std::move(accounts)), hangUp_(hangUpAfterBind), fd_(listenOnLoopback(port_)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Started in the constructor body, when all members exist: run() leads to mutex_ and binds_,
    // which are declared after thread_.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeDirectory() {
    // The byte makes the wake pipe readable, which ends run(). The join comes before the closes so
    // that the thread never polls a closed descriptor. serve() does not watch the pipe, so clients
    // should have disconnected by now.
    const char b = 0;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so the caller can compare it while the thread goes on
  // recording.
  std::vector<std::pair<std::string, std::string>> binds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return binds_;
  }

 private:
  // One BER element: tag, definite length (short or long form), content.
  struct Tlv {
    unsigned char tag = 0;
    std::string value;
  };

  // Fills out up to n bytes in total, counting what it already holds, because TCP may deliver a
  // message in pieces. It never asks for more than is missing, so the next message stays in the
  // socket. A closed connection or an error gives false.
  static bool readExact(int fd, std::string& out, std::size_t n) {
    while (out.size() < n) {
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Reads one whole LDAP message and leaves only its content in message, without tag and length. A
  // first length byte of 128 or more means that its low seven bits count the length bytes that
  // follow.
  static bool readMessage(int fd, std::string& message) {
    std::string head;
    if (!readExact(fd, head, 2)) return false;
    std::size_t length = static_cast<unsigned char>(head[1]);
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      std::string bytes;
      // A count of 0 would be BER's indefinite length, which is not handled here; more than 4
      // length bytes are refused too.
      if (count == 0 || count > 4 || !readExact(fd, bytes, count)) return false;
      length = 0;
      // Big-endian: the bytes 01 2c give 1 * 256 + 44 = 300.
      for (unsigned char c : bytes) length = (length << 8) | c;
    }
    // Needed because readExact counts existing content as already read, and serve() passes the
    // same string for each message.
    message.clear();
    return readExact(fd, message, length);
  }

  // Takes the element at pos and moves pos behind it, so repeated calls walk through neighbouring
  // elements. The bytes 02 01 05 give tag 2, a one-byte value 5 and a pos three further on. An
  // element that would run past the end gives false.
  static bool parse(const std::string& s, std::size_t& pos, Tlv& out) {
    if (pos + 2 > s.size()) return false;
    out.tag = static_cast<unsigned char>(s[pos++]);
    std::size_t length = static_cast<unsigned char>(s[pos++]);
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      if (count == 0 || count > 4 || pos + count > s.size()) return false;
      length = 0;
      for (std::size_t i = 0; i < count; ++i)
        length = (length << 8) | static_cast<unsigned char>(s[pos++]);
    }
    if (pos + length > s.size()) return false;
    out.value = s.substr(pos, length);
    pos += length;
    return true;
  }

  // Encodes one element, the reverse of parse. Lengths below 128 take one byte; longer ones take
  // 0x82 and two bytes, so 300 becomes 82 01 2c. Two bytes limit the value to 65535.
  static std::string element(unsigned char tag, const std::string& value) {
    std::string out(1, static_cast<char>(tag));
    if (value.size() < 128) {
      out += static_cast<char>(value.size());
    } else {
      out += static_cast<char>(0x82);
      out += static_cast<char>(value.size() >> 8);
      out += static_cast<char>(value.size() & 0xff);
    }
    return out + value;
  }

  // Answers binds on one connection until something else arrives. A message holds an id and an
  // operation, and a bind operation holds version, name and credentials in that order. Returning
  // is how the connection ends, as run() closes it afterwards.
  void serve(int conn) {
    std::string message;
    while (readMessage(conn, message)) {
      std::size_t pos = 0;
      Tlv id, op;
      if (!parse(message, pos, id) || id.tag != 0x02 || !parse(message, pos, op)) return;
      if (op.tag != 0x60) return;  // anything but a bind request (an unbind) ends it
      std::size_t p = 0;
      Tlv version, name, auth;
      if (!parse(op.value, p, version) || !parse(op.value, p, name) || !parse(op.value, p, auth))
        return;
      if (auth.tag != 0x80) return;  // simple authentication only
      bool ok = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the password is judged and before the reply is sent. Refused binds are
        // therefore listed too, and a test that has its result code will find the bind in binds().
        binds_.emplace_back(name.value, auth.value);
        auto it = accounts_.find(name.value);
        ok = it != accounts_.end() && it->second == auth.value;
      }
      // An LDAP result: the code as an enumerated value, then an empty matched DN and an empty
      // diagnostic message.
      const std::string result = element(0x0a, std::string(1, ok ? 0 : 49)) +
                                 element(0x04, "") + element(0x04, "");
      // The request's id is sent back, since a client pairs replies with requests by it. 0x61
      // marks a bind response.
      const std::string reply = element(0x30, element(0x02, id.value) + element(0x61, result));
      // MSG_NOSIGNAL turns a client that has already gone into a failed send, where SIGPIPE would
      // end the test process.
      if (::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()) ||
          hangUp_)
        return;
    }
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // A poll that fails, for instance when a signal interrupts it, is simply repeated.
      if (::poll(fds, 2, -1) < 0) continue;
      // Looked at before the listening socket, so a shutdown wins over a connection still waiting.
      if (fds[1].revents) return;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serve(conn);
      ::close(conn);
    }
  }

  Accounts accounts_;
  bool hangUp_;
  // Declared before fd_ for the same reason as in SilentListener.
  int port_ = 0;
  int fd_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> binds_;
};

// Changes the directory time-out for one scope. The value lives in the shared Utils instance, so
// the destructor puts the old one back for later tests, even when a failed ASSERT leaves the test
// early.
class DirectoryTimeout {
 public:
  explicit DirectoryTimeout(int seconds) : saved_(u().directoryTimeout()) {
    u().setDirectoryTimeout(seconds);
  }
  ~DirectoryTimeout() { u().setDirectoryTimeout(saved_); }

 private:
  int saved_;
};

// Builds one LDIF record. The blank line at its end separates records, so results can be joined
// with +. The DN is made from cn and not from uid, which lets two entries share a uid.
std::string person(const std::string& cn, const std::string& ou, const std::string& uid,
                   const std::string& password) {
  return "dn: cn=" + cn + "," + ou + "\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: " + cn +
         "\nuid: " + uid + "\nuserPassword: " + SlapdFixture::sshaHash(password) + "\n\n";
}

// Resumes one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Starts slapd once for the suite. The tests add nothing to this shared directory, but their binds
// pile up in its log, so log counts have to be compared with an earlier count.
class DirectoryCheckTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new SlapdFixture();
    const std::string people = slapd_->peopleDn();
    // Several entries exist for one test each: "axxb" would match "a*b" if the asterisk acted as a
    // wildcard, "we(ird)\" holds other filter characters, and the last two share the uid "dup".
    slapd_->addLdif(person("alice", people, "alice", "Alice-pw1") +
                    person("bob", people, "bob", "Bob-pw2") +
                    person("star", people, "a*b", "star-pw") +
                    person("axxb", people, "axxb", "axxb-pw") +
                    person("weird", people, "we(ird)\\", "weird-pw") +
                    person("zhang", people, "张伟", "zhang-pw") +
                    person("dup-a", people, "dup", "dup-a-pw") +
                    person("dup-b", people, "dup", "dup-b-pw"));
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  // Runs the LDAP check against the shared slapd. Empty bindDn and bindPw ask for an anonymous
  // first bind.
  static int check(const std::string& bindDn, const std::string& bindPw, const std::string& uid,
                   const std::string& pw) {
    return u().checkPasswd_ldap(slapd_->host(), slapd_->port(), slapd_->baseDn(), bindDn, bindPw,
                                uid, pw);
  }

  // Waits until slapd has logged `times` binds of the DN.
  static bool waitForBinds(const std::string& dn, std::size_t times) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The log is read afresh each round, since slapd writes it on its own time. Matching "method="
    // counts the request line only; a successful bind is logged a second time with "mech=".
    while (count(slapd_->log(), "BIND dn=\"" + dn + "\" method=") < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static SlapdFixture* slapd_;
};

SlapdFixture* DirectoryCheckTest::slapd_ = nullptr;

TEST_F(DirectoryCheckTest, NoUsableHostOrPortGivesOneWithoutConnecting) {
  SilentListener witness;
  struct Case {
    std::string host;
    int32_t port;
  };
  // The last three hosts contain the witness's real address and are paired with its real port, so
  // a loosely assembled URL could still reach it. 70000 is above 65535, the highest port number.
  const Case cases[] = {
      {"", witness.port()},
      {"127.0.0.1", 0},
      {"127.0.0.1", -389},
      {"127.0.0.1", 70000},
      {"127.0.0.1 ", witness.port()},                          // no room for a second URL
      {"127.0.0.1/o=x", witness.port()},                       // nor a path
      {"user@127.0.0.1", witness.port()},                      // nor credentials
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u().checkPasswd_ldap(c.host, c.port, "dc=example,dc=com", "", "", "alice", "pw"), 1)
        << "'" << c.host << "':" << c.port;
  }
  EXPECT_FALSE(witness.wasContacted());
}

TEST_F(DirectoryCheckTest, ResultCodesFollowTheCheckSteps) {
  const std::string admin = slapd_->adminDn();
  const std::string adminPw = slapd_->adminPassword();
  struct Case {
    const char* what;
    std::string bindDn, bindPw, uid, pw;
    int expected;
  };
  // Each code implies that the earlier steps passed: 5 for a wrong user password means that the
  // first bind worked and the search found an entry.
  const Case cases[] = {
      {"bind account, right password", admin, adminPw, "alice", "Alice-pw1", 0},
      {"anonymous first bind", "", "", "alice", "Alice-pw1", 0},
      {"bind account, wrong password", admin, "wrong", "alice", "Alice-pw1", 2},
      {"unknown bind account", "cn=nobody," + slapd_->baseDn(), adminPw, "alice", "Alice-pw1", 2},
      // Only a password: sent with the empty DN, which the directory refuses
      // (an anonymous bind would have been accepted).
      {"bind password without DN", "", adminPw, "alice", "Alice-pw1", 2},
      {"unknown user id", admin, adminPw, "carol", "Alice-pw1", 4},
      {"wrong user password", admin, adminPw, "alice", "Alice-pw2", 5},
      {"empty user password", admin, adminPw, "alice", "", 5},
      {"another user's password", "", "", "bob", "Alice-pw1", 5},
      {"UTF-8 user id", "", "", "张伟", "zhang-pw", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.bindDn, c.bindPw, c.uid, c.pw), c.expected) << c.what;
}

TEST_F(DirectoryCheckTest, SearchThatFailsGivesThree) {
  // One base is a valid DN this server does not hold, the other is no DN at all. The anonymous
  // bind before the search succeeds, which is why the code is 3 and not 2.
  for (const std::string base : {"dc=elsewhere,dc=org", "not a dn"}) {
    EXPECT_EQ(u().checkPasswd_ldap(slapd_->host(), slapd_->port(), base, "", "", "alice",
                                   "Alice-pw1"),
              3)
        << base;
  }
}

TEST_F(DirectoryCheckTest, FilterCharactersInTheUserIdMatchOnlyThemselves) {
  struct Case {
    std::string uid, pw;
    int expected;
  };
  // Code 4 says that no entry matched, code 5 that one matched but refused the password. Pasted
  // unescaped into (uid=...), "alice)(uid=*" would close the condition and open another.
  const Case cases[] = {
      {"a*b", "star-pw", 0},       // the entry whose uid holds the asterisk
      {"a*b", "axxb-pw", 5},       // ... and not axxb, which a wildcard would also match
      {"a*", "star-pw", 4},
      {"*", "Alice-pw1", 4},
      {"alice*", "Alice-pw1", 4},
      {"alice)(uid=*", "Alice-pw1", 4},
      {"*)(|(uid=*", "Alice-pw1", 4},
      {"we(ird)\\", "weird-pw", 0},
      {std::string("alice\0x", 7), "Alice-pw1", 4},  // a zero byte does not cut the id short
  };
  for (const auto& c : cases) EXPECT_EQ(check("", "", c.uid, c.pw), c.expected) << c.uid;
}

TEST_F(DirectoryCheckTest, DuplicateUserIdTriesTheFirstEntryReturned) {
  // Which of the two entries comes first is up to the server, so the test asks it instead of
  // assuming an order.
  const std::vector<std::string> dns = slapd_->searchDns("(uid=dup)");
  ASSERT_EQ(dns.size(), 2u);
  const auto pw = [](const std::string& dn) {
    // rfind with position 0 is a prefix test, here on the first part of the DN.
    return dn.rfind("cn=dup-a,", 0) == 0 ? "dup-a-pw" : "dup-b-pw";
  };
  EXPECT_EQ(check("", "", "dup", pw(dns[0])), 0);
  // The password is right for the second entry, yet only the first is tried.
  EXPECT_EQ(check("", "", "dup", pw(dns[1])), 5);
}

// LDAP servers may accept a simple bind with a DN and an empty password as an anonymous one, so
// success of such a bind would prove nothing about the user.
TEST_F(DirectoryCheckTest, EmptyPasswordIsRefusedWithoutASecondBind) {
  const std::string alice = "cn=alice," + slapd_->peopleDn();
  const std::string bob = "cn=bob," + slapd_->peopleDn();
  const std::size_t before = count(slapd_->log(), "BIND dn=\"" + alice + "\" method=");

  ASSERT_EQ(check("", "", "alice", "Alice-pw1"), 0);
  // Waits for this bind to be logged, so that a late line cannot be mistaken for one made by the
  // empty-password check.
  ASSERT_TRUE(waitForBinds(alice, before + 1)) << slapd_->log();

  const std::size_t bobBefore = count(slapd_->log(), "BIND dn=\"" + bob + "\" method=");
  EXPECT_EQ(check("", "", "alice", ""), 5);
  // Bob's bind comes after the empty-password check has returned; once it
  // is in the log, a bind of alice's made by that check would be too.
  ASSERT_EQ(check("", "", "bob", "Bob-pw2"), 0);
  ASSERT_TRUE(waitForBinds(bob, bobBefore + 1));
  EXPECT_EQ(count(slapd_->log(), "BIND dn=\"" + alice + "\" method="), before + 1);
}

TEST_F(DirectoryCheckTest, DirectoryThatRefusesAnonymousNeedsTheBindAccount) {
  SlapdFixture::Options options;
  options.allowAnonymousBind = false;
  // A server of its own, because the shared one has to go on accepting anonymous binds for the
  // other tests.
  SlapdFixture strict(options);
  strict.addLdif(person("alice", strict.peopleDn(), "alice", "Alice-pw1"));
  const auto checkStrict = [&](const std::string& dn, const std::string& pw) {
    return u().checkPasswd_ldap(strict.host(), strict.port(), strict.baseDn(), dn, pw, "alice",
                                "Alice-pw1");
  };
  EXPECT_EQ(checkStrict("", ""), 2);
  EXPECT_EQ(checkStrict(strict.adminDn(), strict.adminPassword()), 0);
}

TEST_F(DirectoryCheckTest, DirectoryThatIsAbsentOrSilentGivesTwo) {
  EXPECT_EQ(u().checkPasswd_ldap("127.0.0.1", wextest::freePort(), slapd_->baseDn(), "", "",
                                 "alice", "Alice-pw1"),
            2);
  // Returning at all shows the time-out: the listener never answers.
  DirectoryTimeout shortened(1);
  SilentListener silent;
  EXPECT_EQ(u().checkPasswd_ldap("127.0.0.1", silent.port(), slapd_->baseDn(), "", "", "alice",
                                 "Alice-pw1"),
            2);
  // Shows that this 2 came after a connection was made, unlike the first one, where nobody was
  // listening.
  EXPECT_TRUE(silent.wasContacted());
}

TEST_F(DirectoryCheckTest, DirectoryServiceCheckBindsTheLoginNameItself) {
  FakeDirectory ad(Accounts{{"alice@example.com", "Alice-pw1"}});
  const std::string hostPort = "127.0.0.1:" + std::to_string(ad.port());
  EXPECT_EQ(u().checkPasswd_AD(hostPort, "alice@example.com", "Alice-pw1"), 0);
  EXPECT_EQ(u().checkPasswd_AD(hostPort, "alice@example.com", "wrong"), 5);
  EXPECT_EQ(u().checkPasswd_AD(hostPort, "bob@example.com", "Alice-pw1"), 5);
  using Bind = std::pair<std::string, std::string>;
  // The exact list also shows that no service account is bound first. The order is reliable
  // because the checks run one after another.
  EXPECT_EQ(ad.binds(), (std::vector<Bind>{{"alice@example.com", "Alice-pw1"},
                                           {"alice@example.com", "wrong"},
                                           {"bob@example.com", "Alice-pw1"}}));
}

TEST_F(DirectoryCheckTest, DirectoryServiceServerIsWrittenInAnyUsualForm) {
  FakeDirectory ad(Accounts{{"alice@example.com", "pw"}});
  const std::string port = std::to_string(ad.port());
  // The scheme may be in either case or absent, and a trailing slash or path does no harm.
  for (const std::string& server :
       {"127.0.0.1:" + port, "LDAP://127.0.0.1:" + port, "ldap://127.0.0.1:" + port + "/",
        "LDAP://127.0.0.1:" + port + "/DC=example,DC=com"}) {
    EXPECT_EQ(u().checkPasswd_AD(server, "alice@example.com", "pw"), 0) << server;
  }
  // The plain literals are wrapped in std::string because the elements of a braced list in a
  // range-for must share one type.
  for (const std::string& server :
       {"127.0.0.1:" + port + "x", std::string("127.0.0.1:0"), std::string("127.0.0.1:99999"),
        std::string("LDAP://"), "a b:" + port}) {
    EXPECT_EQ(u().checkPasswd_AD(server, "alice@example.com", "pw"), 5) << server;
  }
  // Four binds for the four accepted forms: none of the malformed ones got as far as a bind.
  EXPECT_EQ(ad.binds().size(), 4u);
}

TEST_F(DirectoryCheckTest, DirectoryServiceCheckWithoutCredentialsNeverConnects) {
  SilentListener witness;
  const std::string server = "127.0.0.1:" + std::to_string(witness.port());
  // The bytes 0xff and 0xfe cannot occur in UTF-8.
  const std::string notUtf8 = "\xff\xfe";
  struct Case {
    std::string login, pw;
  };
  const Case cases[] = {{"", "pw"}, {"alice@example.com", ""}, {"", ""},
                        {notUtf8, "pw"}, {"alice@example.com", notUtf8}};
  for (const auto& c : cases)
    EXPECT_EQ(u().checkPasswd_AD(server, c.login, c.pw), 5) << c.login << "/" << c.pw.size();
  EXPECT_FALSE(witness.wasContacted());
  // Without a server there is no directory of this machine's domain to ask.
  EXPECT_EQ(u().checkPasswd_AD("", "alice@example.com", "pw"), 5);
}

TEST_F(DirectoryCheckTest, DirectoryServiceCheckAgainstAnLdapServer) {
  const std::string server = slapd_->host() + ":" + std::to_string(slapd_->port());
  const std::string aliceDn = "cn=alice," + slapd_->peopleDn();
  // A login name without "@" is bound as given: here a DN.
  EXPECT_EQ(u().checkPasswd_AD(server, aliceDn, "Alice-pw1"), 0);
  EXPECT_EQ(u().checkPasswd_AD(server, aliceDn, "Alice-pw2"), 5);
  // slapd knows no user@domain names; it refuses them.
  EXPECT_EQ(u().checkPasswd_AD(server, "alice@example.com", "Alice-pw1"), 5);

  DirectoryTimeout shortened(1);
  SilentListener silent;
  // A silent server gives 5 here, where checkPasswd_ldap gives 2 for the same situation.
  EXPECT_EQ(u().checkPasswd_AD("127.0.0.1:" + std::to_string(silent.port()), aliceDn, "Alice-pw1"),
            5);
}

TEST_F(DirectoryCheckTest, DirectoryThatHangsUpDoesNotKillTheProcess) {
  // Writing to the closed connection (the search, the unbind) must end in a
  // result code, not in SIGPIPE.
  FakeDirectory ad(Accounts{{"cn=svc", "pw"}, {"alice@example.com", "pw"}}, true);
  const std::string hostPort = "127.0.0.1:" + std::to_string(ad.port());
  // Whether the client writes before or after it sees the close is a matter of timing, so several
  // rounds are run.
  for (int i = 0; i < 20; ++i) {
    // The bind is answered before the hang-up, so the check gets as far as the search, and that
    // fails with 3.
    EXPECT_EQ(u().checkPasswd_ldap("127.0.0.1", ad.port(), "dc=example,dc=com", "cn=svc", "pw",
                                   "alice", "pw"),
              3);
    // The bind answer alone decides this check, so the hang-up after it does not matter.
    EXPECT_EQ(u().checkPasswd_AD(hostPort, "alice@example.com", "pw"), 0);
  }
}
