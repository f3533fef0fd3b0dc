/*
 * Finds certificate pairs under the configured root, proves that a pair loads, and puts waiting
 * pairs in place. NewPairContext does the loading for two uses: a connection keeps the context,
 * while CheckPushCertFiles frees it and keeps just the verdict. PromotePushCerts walks the
 * tenants' folders, runs that check on the ones with the waiting suffix and swaps the good ones
 * in. Because it deletes and renames folders, it has to run before connections start reading pairs
 * from them.
 */
#include "PushCerts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/filesystem.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "PushServerConfig.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoPushServer {

namespace fs = boost::filesystem;

namespace {

// Hands the configured password to the key reader; an empty one reads as
// no password, so an encrypted key fails instead of prompting a terminal.
int keyPassword(char* buffer, int size, int, void* userData) {
  const std::string* password = static_cast<const std::string*>(userData);
  if (!password || password->empty() || size <= 0) return 0;
  // The reader takes the length from the return value, so no terminator is written. A password
  // longer than the buffer is cut to its size.
  const int n = std::min(size, static_cast<int>(password->size()));
  std::memcpy(buffer, password->data(), static_cast<std::size_t>(n));
  return n;
}

// "_pem" alone names no folder to replace: its target would be the tenant
// folder itself.
bool endsInPem(const std::string& name) {
  if (name.size() <= 4) return false;
  return WexCommon::CompareNoCase(name.substr(name.size() - 4), "_pem") == 0;
}

// Null covers a missing file, a broken key and a wrong password alike. The caller owns the key and
// frees it.
EVP_PKEY* readKey(const std::string& path, const std::string& password) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  EVP_PKEY* key =
      PEM_read_PrivateKey(file, nullptr, &keyPassword, const_cast<std::string*>(&password));
  std::fclose(file);
  return key;
}

}  // namespace

std::vector<std::string> SubFolders(const std::string& folder) {
  std::vector<std::string> names;
  boost::system::error_code ec;
  // The error code overloads keep a missing or unreadable folder from throwing. When the listing
  // breaks off midway, the names found so far are still returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    boost::system::error_code kind;
    if (fs::is_directory(it->path(), kind)) names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes the walk repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string PairFolder(const std::string& tenant, const std::string& folder) {
  const std::string& root = PushServerConfig::instance().certRoot;
  if (tenant.empty() && folder.empty()) return root;
  return root + "/" + tenant + "/" + folder;
}

std::string TenantFolderName(const std::string& tenantId) {
  std::string name = tenantId;
  WexCommon::ToUpperInPlace(name);
  return name;
}

SSL_CTX* NewPairContext(const std::string& folder, const std::string& password, bool trustGateway,
                        std::string& error) {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr); });
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    error = "Could not get SSL Context...";
    return nullptr;
  }
  const std::string cert = folder + "/" + kCertFileName;
  const std::string key = folder + "/" + kKeyFileName;
  // This names the folder for lookups by hashed file name when a chain is verified; the CA
  // certificates in it are not read here.
  bool ok = SSL_CTX_load_verify_locations(ctx, nullptr, folder.c_str()) == 1;
  // Adds to the folder's CAs and does not replace them. The pair check passes false, so a bad
  // gateway CA file cannot fail a good pair.
  if (ok && trustGateway) {
    const std::string& caFile = PushServerConfig::instance().apnsCaFile;
    ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                        : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1;
  }
  if (!ok) {
    error = "Failed to set CA location...";
  } else if (SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The certificate has to be loaded before the key, since the comparison below takes it from
    // the context.
    error = "Cannot use Certificate File...";
    ok = false;
  } else if (EVP_PKEY* pkey = readKey(key, password)) {
    // Checked before the context takes the key, which would refuse a
    // mismatch without saying so.
    if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), pkey) != 1) {
      error = "Private key does not match the certificate public key...";
      ok = false;
    } else if (SSL_CTX_use_PrivateKey(ctx, pkey) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      error = "Cannot use Private Key...";
      ok = false;
    }
    // The context holds its own reference to an accepted key, so this one is released on success
    // and failure alike.
    EVP_PKEY_free(pkey);
  } else {
    error = "Cannot use Private Key...";
    ok = false;
  }
  // Clears what failed loads left in the thread's error queue, which later TLS steps on the same
  // thread consult.
  ERR_clear_error();
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Mind the sense of the result: true means failure. The check uses certCheckPassword while
// connections use certConnectPassword, so passing here does not prove that the key opens for a
// connection.
bool CheckPushCertFiles(const std::string& tenant, const std::string& folder, std::string& error) {
  SSL_CTX* ctx = NewPairContext(PairFolder(tenant, folder),
                                PushServerConfig::instance().certCheckPassword, false, error);
  if (!ctx) return true;
  SSL_CTX_free(ctx);
  return false;
}

void PromotePushCerts() {
  WexUtils::Utils& utils = WexUtils::Utils::instance();
  const std::string& root = PushServerConfig::instance().certRoot;
  if (!utils.isDir(root)) return;
  for (const std::string& tenant : SubFolders(root)) {
    // The names are collected before the loop body runs, so the renames below do not disturb the
    // walk.
    for (const std::string& name : SubFolders(root + "/" + tenant)) {
      if (!endsInPem(name)) continue;
      std::string error;
      if (CheckPushCertFiles(tenant, name, error)) {
        utils.writeLog(WexUtils::WARN, "PromotePushCerts: %1%/%2% stays waiting: %3%", tenant, name,
                       error);
        continue;
      }
      // Cuts the four characters of the suffix: "com.app_pem" has 11, the first 7 are kept, and
      // the target is "com.app".
      const std::string target = PairFolder(tenant, name.substr(0, name.size() - 4));
      // A rename cannot replace a folder that has files in it, so the old pair goes first. The
      // check has passed by now, so an unusable upload does not displace a pair.
      utils.removeDirAndFiles(target);
      if (!utils.renameDirOrFile(PairFolder(tenant, name), target))
        utils.writeLog(WexUtils::ERROR, "PromotePushCerts: %1%/%2% could not be moved", tenant,
                       name);
    }
  }
}

}  // namespace VoPushServer
}  // namespace TorvikServer
