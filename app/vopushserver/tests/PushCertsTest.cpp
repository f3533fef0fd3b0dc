/*
 * Checks the certificate folders on disk: what the pair check reports, which waiting folders
 * promotion moves into place, and how tenant and app names become paths. Each test writes real
 * certificates and keys from a test CA below a temporary root, then runs the function and looks at
 * its error text or at the folders left behind. The root and both passwords come from the shared
 * settings object, which is set before and reset after each test.
 */
#include "PushCerts.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "PushServerConfig.h"
#include "core/TempDir.h"
#include "core/TestCa.h"

namespace TorvikServer {
namespace VoPushServer {
namespace {

namespace fs = boost::filesystem;

class PushCertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PushServerConfig& config = PushServerConfig::instance();
    config.reset(dir_.path());
    // The two passwords differ, so a key locked with one shows which of them the check uses.
    config.certCheckPassword = "1234567";
    config.certConnectPassword = "654321";
  }
  void TearDown() override { PushServerConfig::instance().reset(""); }

  std::string root() const { return PushServerConfig::instance().certRoot; }
  // The pair's two files in <root>/<relative>.
  void writePair(const std::string& relative, const std::string& password = "",
                 const std::string& keyOf = "") {
    const auto pair = ca_.issueClientCert("app " + relative, password);
    const std::string folder = relative.empty() ? root() : root() + "/" + relative;
    // dir_.write takes a path relative to the temporary folder, so that prefix and its slash are
    // cut off, leaving for example certs/T1/app.
    dir_.write(folder.substr(dir_.path().size() + 1) + "/" + kCertFileName,
               wextest::readFile(pair.certFile));
    const std::string key =
        keyOf.empty() ? pair.keyFile : ca_.issueClientCert("other", password).keyFile;
    dir_.write(folder.substr(dir_.path().size() + 1) + "/" + kKeyFileName, wextest::readFile(key));
  }
  bool exists(const std::string& relative) const { return fs::exists(root() + "/" + relative); }

  wextest::TempDir dir_{"pushcerts"};
  wextest::TestCa ca_;
};

// CheckPushCertFiles returns true for a failure, and the error stays empty for a good pair. The
// certificate is tried before the key: badcert has no key either, yet the certificate is reported.
TEST_F(PushCertsTest, CheckTellsWhatIsWrongWithAPair) {
  writePair("T1/plain");
  writePair("T1/check", "1234567");
  writePair("T1/connect", "654321");
  writePair("T1/mismatch", "", "another key");
  dir_.write("certs/T1/nokey/" + std::string(kCertFileName),
             wextest::readFile(ca_.issueClientCert("x").certFile));
  dir_.write("certs/T1/badcert/" + std::string(kCertFileName), "not a certificate");
  const struct {
    const char* folder;
    bool fails;
    const char* error;
  } cases[] = {
      {"plain", false, ""},
      {"check", false, ""},
      {"connect", true, "Cannot use Private Key..."},
      {"mismatch", true, "Private key does not match the certificate public key..."},
      {"nokey", true, "Cannot use Private Key..."},
      {"badcert", true, "Cannot use Certificate File..."},
      {"missing", true, "Cannot use Certificate File..."},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(c.fails, CheckPushCertFiles("T1", c.folder, error)) << c.folder;
    EXPECT_EQ(c.error, error) << c.folder;
  }
}

// OpenSSL by default asks for a missing password on the terminal, which would hang a server; the
// check has to fail instead.
TEST_F(PushCertsTest, AnEncryptedKeyWithoutAPasswordFailsWithoutAPrompt) {
  writePair("T1/check", "1234567");
  PushServerConfig::instance().certCheckPassword.clear();
  std::string error;
  EXPECT_TRUE(CheckPushCertFiles("T1", "check", error));
  EXPECT_EQ("Cannot use Private Key...", error);
}

TEST_F(PushCertsTest, PromotionReplacesAFolderWithItsCheckedPemFolder) {
  writePair("T1/app");
  writePair("T1/app_pem");
  // Read before the promotion, because the folder is gone afterwards; it proves that app then
  // holds the new certificate and not its old one.
  const std::string fresh = wextest::readFile(root() + "/T1/app_pem/" + kCertFileName);
  writePair("T1/bad");
  writePair("T1/bad_pem", "", "another key");
  // There is no caps folder beforehand, so promotion must also work with nothing to replace.
  writePair("T2/caps_PEM");
  writePair("T2/pem");  // shorter than the suffix with its "_"
  writePair("T2/_pem");
  // Has the suffix but is a plain file, so it must be left alone.
  dir_.write("certs/T2/file_pem", "a file, not a folder");

  PromotePushCerts();

  EXPECT_FALSE(exists("T1/app_pem"));
  EXPECT_EQ(fresh, wextest::readFile(root() + "/T1/app/" + kCertFileName));
  EXPECT_TRUE(exists("T1/bad_pem")) << "a pair that fails stays waiting";
  EXPECT_TRUE(exists("T1/bad"));
  EXPECT_TRUE(exists("T2/caps")) << "the suffix in capitals";
  EXPECT_FALSE(exists("T2/caps_PEM"));
  EXPECT_TRUE(exists("T2/pem"));
  EXPECT_TRUE(exists("T2/_pem")) << "the bare suffix would replace the tenant folder";
  EXPECT_TRUE(exists("T2/caps"));
  EXPECT_TRUE(exists("T2/file_pem"));
}

// Without a root, promotion returns quietly and does not create one.
TEST_F(PushCertsTest, NoRootNoPromotionAndTenantFoldersAreUpperCased) {
  PromotePushCerts();
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ("T1AB", TenantFolderName("t1Ab"));
  EXPECT_EQ(root(), PairFolder("", ""));
  // The app name keeps its case; TenantFolderName is what raises a tenant's name to capitals.
  EXPECT_EQ(root() + "/T1/a", PairFolder("T1", "a"));
}

}  // namespace
}  // namespace VoPushServer
}  // namespace TorvikServer
