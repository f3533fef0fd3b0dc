/*
 * Checks administrator passwords against stored PBKDF2 values or, where the policy allows it,
 * clear text. A check first refuses addresses with too many recent failures, then looks for an
 * earlier pass of the same login and password, and only then derives the key, which is slow on
 * purpose. Its result goes into the cache of passes or the list of failures. One mutex guards
 * policy, cache and failures, and it is released during the derivation so that logins don't wait
 * for each other.
 */
#include "AdminAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "wexutils/HexText.h"
#include "wexutils/SecretsEqual.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoApiServer {

namespace {

constexpr const char* kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// Limits the work a stored value can demand, and keeps the count within the int that OpenSSL
// takes.
constexpr uint32_t kMaxIterations = 10000000;
// Addresses remembered for their failures at most; older ones make room.
constexpr std::size_t kMaxFailureAddresses = 10000;

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

bool constantTimeEqual(const std::string& a, const std::string& b) { return WexUtils::secretsEqual(a, b); }

struct StoredForm {
  uint32_t iterations = 0;
  std::string salt;
  std::string key;
};

// Expects scheme, iterations, salt and key, joined by '$'. On false the output may be partly
// filled and must not be used.
bool parseStored(const std::string& stored, StoredForm& out) {
  const std::vector<std::string> parts = utils().splitString(stored, "$");
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  // At most eight characters, all digits, so stoul can't throw. 99999999 gets past this line and
  // is stopped by the iteration limit below.
  if (parts[1].empty() || parts[1].size() > 8) return false;
  for (char c : parts[1])
    if (c < '0' || c > '9') return false;
  const unsigned long iterations = std::stoul(parts[1]);
  if (iterations == 0 || iterations > kMaxIterations) return false;
  if (!utils().base64Decode(parts[2], out.salt) || out.salt.empty()) return false;
  if (!utils().base64Decode(parts[3], out.key) || out.key.size() != kKeyBytes) return false;
  out.iterations = static_cast<uint32_t>(iterations);
  return true;
}

// An empty result means that the derivation failed, so callers must test for it before comparing.
std::string derive(const std::string& password, const std::string& salt, uint32_t iterations,
                   std::size_t length) {
  std::string key(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), reinterpret_cast<unsigned char*>(&key[0])) != 1)
    return std::string();
  return key;
}

std::string base64(const std::string& bytes) {
  return utils().base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int32_t>(bytes.size()), false);
}

// A stored value that matches no password, derived like a real one: an
// unknown login costs what a known one does.
const std::string& decoyStored() {
  // Built on first use and kept. Initialising a local static is thread-safe, which matters because
  // check comes here without the lock.
  static const std::string decoy = AdminAuth::makeStored("decoy", AdminAuth::kDefaultIterations);
  return decoy;
}

}  // namespace

AdminAuth& AdminAuth::instance() {
  static AdminAuth auth;
  return auth;
}

AdminAuth::AdminAuth() : processKey_(32, '\0') {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&processKey_[0]), 32) != 1)
    throw std::runtime_error("AdminAuth: no random bytes for the process key");
}

void AdminAuth::setPolicy(const Policy& policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  policy_ = policy;
  // A pass may rest on the old policy, for instance on clear text being allowed, so none survives
  // the change.
  passed_.clear();
}

std::string AdminAuth::makeStored(const std::string& password, uint32_t iterations) {
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&salt[0]), static_cast<int>(kSaltBytes)) != 1)
    return std::string();
  const std::string key = derive(password, salt, iterations, kKeyBytes);
  if (key.empty()) return std::string();
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + base64(salt) + "$" +
         base64(key);
}

bool AdminAuth::isStoredForm(const std::string& stored) {
  // Looks at the 14 characters of the prefix only. A damaged value with that prefix therefore
  // counts as stored form and fails in parseStored; it is never compared as clear text.
  return stored.compare(0, std::char_traits<char>::length(kScheme) + 1, std::string(kScheme) + "$") == 0;
}

bool AdminAuth::matches(const std::string& stored, const std::string& password, bool allowClear) {
  // An empty stored password matches nothing, not even an empty input.
  if (!isStoredForm(stored)) return allowClear && !stored.empty() && constantTimeEqual(stored, password);
  StoredForm form;
  if (!parseStored(stored, form)) return false;
  const std::string key = derive(password, form.salt, form.iterations, kKeyBytes);
  return !key.empty() && constantTimeEqual(key, form.key);
}

std::size_t AdminAuth::countClear(const std::vector<SysAdminItemPtr>& admins) {
  std::size_t n = 0;
  for (const auto& a : admins)
    if (a && !isStoredForm(a->userPwd)) ++n;
  return n;
}

// The cache must not hold passwords, so the key has the login, a line end and an HMAC of the
// password: 64 hex digits for SHA-256. The HMAC key is random for each process.
std::string AdminAuth::cacheKey(const std::string& login, const std::string& password) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), processKey_.data(), static_cast<int>(processKey_.size()),
       reinterpret_cast<const unsigned char*>(password.data()), password.size(), mac, &length);
  return login + '\n' + WexUtils::hexText(mac, length);
}

// The caller holds the mutex. Failures older than the window are dropped from the front, where the
// oldest stand. With a limit of 3, three failures within the window block the next try; a limit of
// 0 turns the blocking off.
bool AdminAuth::throttledLocked(const std::string& address, Clock::time_point now) {
  const auto it = failures_.find(address);
  if (it == failures_.end()) return false;
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= policy_.failureWindow) times.pop_front();
  if (times.empty()) {
    failures_.erase(it);
    return false;
  }
  return policy_.failureLimit > 0 && times.size() >= policy_.failureLimit;
}

void AdminAuth::noteFailureLocked(const std::string& address, Clock::time_point now) {
  // Only a new address needs room; a known one just gets another time.
  if (failures_.size() >= kMaxFailureAddresses && failures_.count(address) == 0) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      // The last time is the newest, so once it has expired the whole entry has.
      if (it->second.empty() || now - it->second.back() >= policy_.failureWindow) {
        it = failures_.erase(it);
      } else {
        ++it;
      }
    }
    // If nothing had expired, one entry goes all the same, so the map stays within its limit after
    // the addition.
    if (failures_.size() >= kMaxFailureAddresses) failures_.erase(failures_.begin());
  }
  failures_[address].push_back(now);
}

bool AdminAuth::throttled(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return throttledLocked(address, Clock::now());
}

bool AdminAuth::check(const SysAdminItemPtr& admin, const std::string& password,
                      const std::string& address) {
  Policy policy;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A blocked address is refused even with the right password. The refusal isn't noted as a
    // failure, so further tries don't prolong the block.
    if (throttledLocked(address, Clock::now())) return false;
    policy = policy_;
  }
  if (admin) {
    key = cacheKey(admin->userLogin, password);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = passed_.find(key);
    // The stored value is compared as well, so a pass ends as soon as the administrator's password
    // is changed.
    if (it != passed_.end() && it->second == admin->userPwd) return true;
  }
  // The derivation runs outside the lock: it takes milliseconds.
  bool ok = false;
  if (admin) {
    ok = matches(admin->userPwd, password, policy.allowClear);
  } else {
    // The result is thrown away and ok stays false: the call is made only for the time it takes.
    matches(decoyStored(), password, false);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (ok) {
    passed_[key] = admin->userPwd;
  } else {
    noteFailureLocked(address, Clock::now());
  }
  return ok;
}

// Forgets the passes but keeps the failures, so blocked addresses stay blocked.
void AdminAuth::clearCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  passed_.clear();
}

}  // namespace VoApiServer
}  // namespace TorvikServer
