// A certificate authority made at test time, with one server certificate it
// signed, for TLS servers on 127.0.0.1 and the clients that must trust (or
// distrust) them, and client certificates it issues on request for servers
// that authenticate their clients. Keys never leave the temporary folder,
// which goes with the object.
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

  // A client certificate (extended key usage clientAuth) with a key of its
  // own, both PEM files in the CA's folder. The key is written plain, or
  // encrypted (AES-256-CBC) with keyPassword when that is not empty.
  struct ClientCert {
    std::string certFile;
    std::string keyFile;
    std::string commonName;
  };
  ClientCert issueClientCert(const std::string& commonName,
                             const std::string& keyPassword = "") const;

  // Writes the CA certificate into folder under the name OpenSSL looks it up
  // by in a CA directory (<subject hash>.0); returns the file's path.
  std::string writeHashedCa(const std::string& folder) const;

 private:
  struct Keys;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Keys> keys_;
  std::string caFile_;
  std::string certFile_;
  std::string keyFile_;
};

}  // namespace wextest
