// A private OpenLDAP server for tests: its own slapd on 127.0.0.1 and a free
// port, with its configuration and mdb database in a temporary folder (the
// machine's /etc/ldap configuration is never read). Lives as long as the
// object.
//
// The directory holds the suffix entry and "ou=people" below it; tests add
// their own entries with addLdif. The admin (root DN) account may do
// anything; everyone may read every attribute but userPassword, which only
// serves binds.
//
// slapd is told to stop when the thread that created the fixture ends, so
// create it on a thread that outlives it (the test's own).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/TempDir.h"

namespace wextest {

class SlapdFixture {
 public:
  struct Options {
    std::string suffix = "dc=example,dc=com";
    // false: the server refuses anonymous bind requests.
    bool allowAnonymousBind = true;
  };

  // Starts slapd and waits until it accepts connections; throws
  // std::runtime_error (with slapd's output) when it does not come up.
  SlapdFixture();
  explicit SlapdFixture(const Options& options);
  // Stops slapd (SIGTERM) and waits for it.
  ~SlapdFixture();
  SlapdFixture(const SlapdFixture&) = delete;
  SlapdFixture& operator=(const SlapdFixture&) = delete;

  const std::string& host() const { return host_; }
  pid_t pid() const { return pid_; }
  // The folder of its data and settings.
  const std::string& folder() const { return dir_.path(); }
  int port() const { return port_; }
  std::string url() const;  // ldap://127.0.0.1:<port>
  const std::string& baseDn() const { return options_.suffix; }
  std::string peopleDn() const { return "ou=people," + options_.suffix; }
  const std::string& adminDn() const { return adminDn_; }
  const std::string& adminPassword() const { return adminPassword_; }

  // Adds the entries of an LDIF text as the admin; throws std::runtime_error
  // with ldapadd's output when the server refuses any of them.
  void addLdif(const std::string& ldif);
  // DNs of the entries below the base that match the filter, in the order
  // the server returns them.
  std::vector<std::string> searchDns(const std::string& filter) const;
  // What slapd has logged so far (connection and operation statistics).
  std::string log() const;

  // An {SSHA} userPassword value for the password, with a fresh salt.
  static std::string sshaHash(const std::string& password);

 private:
  bool start();
  void stop();
  std::string ldapToolOutput(const std::vector<std::string>& args, int& status) const;

  Options options_;
  TempDir dir_{"slapd"};
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string adminDn_;
  std::string adminPassword_;
  pid_t pid_ = -1;
};

}  // namespace wextest
