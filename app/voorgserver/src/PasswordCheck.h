// Whether a password a client presents is right: a relogin credential of
// this process, a token of the tenant's web server, the tenant's
// verification URL, an LDAP or directory-service bind, or the stored
// password in one of its four stored forms. Also the digests the password
// change stores a new password in.
#pragma once

#include <cstdint>
#include <string>

namespace TorvikServer {
namespace VOOrgServer {

// Password types a client gives (and, 0 1 3 4, a user record stores).
constexpr int64_t kPwdWebToken = -2;
constexpr int64_t kPwdRelogin = -1;
constexpr int64_t kPwdPlain = 0;
constexpr int64_t kPwdMd5 = 1;
constexpr int64_t kPwdEnciphered = 2;
constexpr int64_t kPwdSha256 = 3;
constexpr int64_t kPwdSha1 = 4;

// Verification modes of a tenant (pwdcheck).
constexpr int64_t kCheckLdap = 1;
constexpr int64_t kCheckDirectoryService = 2;
constexpr int64_t kCheckHttp = 3;

struct PasswordCheckInput {
  std::string target;  // verification URL, or the user's directory info (modes 1, 2)
  int64_t mode = 0;
  std::string bindName;
  std::string bindPassword;
  std::string login;
  std::string password;
  int64_t passwordType = 0;
  std::string stored;
  int64_t storedType = 0;
  std::string tenantId;
  std::string webServer;
};

// True when right; otherwise error holds the check's code, or 0 when the
// local comparison failed (callers report 208).
bool CheckPassword(const PasswordCheckInput& in, int64_t& error);

// The relogin credential of a login: the login and the user's relogin key,
// lower-cased and enciphered with the built-in key.
std::string ReloginCredential(const std::string& tenantId, const std::string& login);

// 0 valid; 521 the web server gave no verdict; 540 it refused the token or
// vouched for another login.
int CheckPasswordIMToken(const std::string& webServer, const std::string& tenantId, const std::string& token,
                         const std::string& login);
// 0 accepted, 208 refused, 521 not verifiable.
int HttpVerifyPassword(const std::string& url, const std::string& login, const std::string& password,
                       int64_t type);
int LdapCheck(const std::string& info, const std::string& bindName, const std::string& bindPassword,
              const std::string& login, const std::string& password, int64_t type);
int AdCheck(const std::string& info, const std::string& login, const std::string& password, int64_t type);

// Local comparison of a given password with the stored one.
bool ComparePassword(std::string given, int64_t givenType, const std::string& stored, int64_t storedType);

// A plain password into the stored form of a type (1 MD5, 3 SHA-256,
// 4 SHA-1; other types unchanged).
void HashPasswordByType(std::string& text, int64_t type);
void Sha1InPlace(std::string& text);

// POST over TLS when the URL's scheme is https in any case, else plain.
int PostForm(const std::string& url, const std::string& body, std::string& response);
// GET the same way; status: the answer's HTTP status (0 when none came).
int FetchUrl(const std::string& url, std::string& response, long& status);

}  // namespace VOOrgServer
}  // namespace TorvikServer
