// A certificate authority made at test time, with one server certificate it
// signed, for TLS servers on 127.0.0.1 and the clients that must trust (or
// distrust) them. Keys never leave the temporary folder, which goes with the
// object.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace wextest {

class TempDir;

class TestCa {
 public:
  // The server certificate names every entry of serverNames in its subject
  // alternative names: entries that parse as IPv4 or IPv6 addresses as IP
  // names, the others as DNS names. Throws std::runtime_error when OpenSSL
  // fails.
  explicit TestCa(const std::vector<std::string>& serverNames = {"127.0.0.1", "localhost"});
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // PEM files in the CA's temporary folder.
  const std::string& caFile() const { return caFile_; }            // the CA certificate
  const std::string& serverCertFile() const { return certFile_; }  // server certificate
  const std::string& serverKeyFile() const { return keyFile_; }    // its private key
  const std::string& folder() const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::string caFile_;
  std::string certFile_;
  std::string keyFile_;
};

}  // namespace wextest
