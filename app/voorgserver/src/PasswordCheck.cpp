/*
 * Decides whether a presented password is right, by one of several routes. CheckPassword chooses
 * the route from the password type first and the tenant's mode second, and falls back to a local
 * comparison with the stored password. The remote routes give 0 for right or a code that reaches
 * the caller through error, while the local comparison only says yes or no. Replies of web servers
 * are XML read through walkResult, and enciphered passwords are deciphered before they are hashed,
 * compared or used in a directory bind.
 */
#include "PasswordCheck.h"

#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "OrgSettings.h"
#include "common/TextHelpers.h"
#include "wexnetio/HttpRequest.h"
#include "wexnetio/NetIO.h"
#include "wexutils/SecretsEqual.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::CompareNoCase;
using WexCommon::PercentEncode;
using WexUtils::secretsEqual;

namespace {

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

bool isHttps(const std::string& url) { return url.size() > 5 && CompareNoCase(url.substr(0, 5), "https") == 0; }

// MD5Encrypt overwrites its argument, so the text is taken by value and the caller's string stays
// as it was.
std::string md5(std::string text) {
  utils().MD5Encrypt(text);
  return text;
}
std::string sha256(const std::string& text) { return utils().SHA256Encrypt(text); }
std::string sha1(const std::string& text) { return utils().SHA1Encrypt(text); }

// Works on a copy, so that a failed decrypt can hand back the text as it came. The caller gets no
// sign of which of the two it received.
std::string deciphered(std::string text) {
  const std::string key = OrgSettings::instance().cipherKey();
  std::string copy = text;
  if (utils().decrypt(copy, key.c_str())) return copy;
  return text;
}

// The children of the reply's top-level "result", in document order; false
// when the reply is not XML or has none.
template <typename Visit>
bool walkResult(const std::string& response, Visit visit) {
  // Only direct children of "result" are visited, each with its own text. The name "result" must
  // match exactly, while the visitors compare the child names without regard to case.
  boost::property_tree::ptree tree;
  try {
    std::istringstream in(response);
    boost::property_tree::read_xml(in, tree);
  } catch (const std::exception&) {
    return false;
  }
  const auto result = tree.get_child_optional("result");
  if (!result) return false;
  for (const auto& child : *result) visit(child.first, child.second.data());
  return true;
}

}  // namespace

int PostForm(const std::string& url, const std::string& body, std::string& response) {
  WexNetIO::NetIO& net = WexNetIO::NetIO::instance();
  if (isHttps(url)) return net.httpPosts(url, body, response, OrgSettings::instance().caFileOrNull(), false);
  return net.httpPost(url, body, response, false);
}

int FetchUrl(const std::string& url, std::string& response, long& status) {
  return WexNetIO::HttpRequest::instance().get(url, response, status, url.size() >= 6 && isHttps(url),
                                               OrgSettings::instance().caFileOrNull());
}

// CheckPassword builds this text again and compares it with the one presented, so the same login
// and key must give the same result each time. Anything random in it would make every relogin
// fail.
std::string ReloginCredential(const std::string& tenantId, const std::string& login) {
  std::string text = login + OrgSettings::instance().reloginKey(tenantId, login);
  WexCommon::ToLowerInPlace(text);
  const std::string key = OrgSettings::instance().cipherKey();
  utils().encrypt(text, key.c_str());
  return text;
}

bool CheckPassword(const PasswordCheckInput& in, int64_t& error) {
  error = 0;
  // Relogin and web token are settled by the password type alone, before the tenant's mode is
  // looked at; a tenant that verifies by HTTP or directory still accepts them.
  if (in.passwordType == kPwdRelogin) return secretsEqual(in.password, ReloginCredential(in.tenantId, in.login));
  if (in.passwordType == kPwdWebToken) {
    error = CheckPasswordIMToken(in.webServer, in.tenantId, in.password, in.login);
    return error == 0;
  }
  if (in.mode == kCheckHttp) {
    error = HttpVerifyPassword(in.target, in.login, in.password, in.passwordType);
    return error == 0;
  }
  // Both directory modes need a target. Without one the check falls through to the stored password
  // below, whereas HTTP mode returns its own verdict in any case.
  if (in.mode == kCheckLdap && !in.target.empty()) {
    error = LdapCheck(in.target, in.bindName, in.bindPassword, in.login, in.password, in.passwordType);
    return error == 0;
  }
  if (in.mode == kCheckDirectoryService && !in.target.empty()) {
    error = AdCheck(in.target, in.login, in.password, in.passwordType);
    return error == 0;
  }
  return ComparePassword(in.password, in.passwordType, in.stored, in.storedType);
}

// A plain password is hashed to match a stored digest, and a plain stored password is hashed to
// match a given digest. Two different digests cannot be compared, so MD5 given against SHA-256
// stored is false.
bool ComparePassword(std::string given, int64_t givenType, const std::string& stored, int64_t storedType) {
  if (givenType == kPwdEnciphered) {
    given = deciphered(given);
    givenType = kPwdPlain;
  }
  // The digest of an empty text is not empty, so an empty password would not match an empty stored
  // one of a digest type without this. It is taken after deciphering, so it sees the real text.
  const bool bothEmpty = given.empty() && stored.empty();
  switch (givenType) {
    case kPwdMd5:
      if (storedType == kPwdPlain) return secretsEqual(given, md5(stored));
      return storedType == kPwdMd5 && secretsEqual(given, stored);
    case kPwdSha256:
      if (storedType == kPwdPlain) return secretsEqual(given, sha256(stored));
      return storedType == kPwdSha256 && secretsEqual(given, stored);
    case kPwdSha1:
      if (storedType == kPwdPlain) return secretsEqual(given, sha1(stored));
      return storedType == kPwdSha1 && secretsEqual(given, stored);
    default:
      // Plain and deciphered passwords come here, and so does a type not named above, which is
      // treated as plain.
      switch (storedType) {
        case kPwdPlain:
          return secretsEqual(given, stored);
        case kPwdMd5:
          return bothEmpty || secretsEqual(md5(given), stored);
        case kPwdSha256:
          return bothEmpty || secretsEqual(sha256(given), stored);
        case kPwdSha1:
          return bothEmpty || secretsEqual(sha1(given), stored);
        default:
          return false;
      }
  }
}

int CheckPasswordIMToken(const std::string& webServer, const std::string& tenantId, const std::string& token,
                         const std::string& login) {
  // The hashed pieces repeat the app_id, ssid and uid sent in the body below, so a change to one
  // of those values must be made in both places.
  const std::string authen = sha256("system" + OrgSettings::instance().webAppSecret + tenantId + "1");
  // The login goes with the token: the web server's verdict must be about
  // this user, or any valid token of the tenant would log in anyone.
  const std::string body = "&ssid=" + tenantId + "&uid=1&uname=admin&app_id=system&authen=" + authen +
                           "&data_type=xml&token=" + PercentEncode(token) + "&login=" + PercentEncode(login);
  std::string response;
  if (PostForm(webServer + "/api/oauth/get_token_info.html", body, response) != 0) return 521;
  int status = 0;
  std::string message;
  std::string vouched;
  // Tells a reply without a login element from one with an empty login. Without it, an empty login
  // would match a reply that names nobody.
  bool haveLogin = false;
  const bool parsed = walkResult(response, [&](const std::string& name, const std::string& text) {
    if (CompareNoCase(name, "status") == 0) status = WexCommon::ParseLeadingInt32(text);
    if (CompareNoCase(name, "err_msg") == 0) message = text;
    if (CompareNoCase(name, "login") == 0) {
      vouched = text;
      haveLogin = true;
    }
  });
  if (!parsed) return 521;
  if (status == 1) {
    if (haveLogin && CompareNoCase(vouched, login) == 0) return 0;
    utils().writeLog(WexUtils::ERROR, "CheckPasswordIMToken EROOR , the token names another login");
    return 540;
  }
  utils().writeLog(WexUtils::ERROR, "CheckPasswordIMToken EROOR , err_msg=%1%", message);
  // A status of 0, which is also the value when the reply has no status element, is a refusal and
  // gives 540; a status such as 2 is no verdict and gives 521.
  return status == 0 ? 540 : 521;
}

int HttpVerifyPassword(const std::string& url, const std::string& login, const std::string& password,
                       int64_t type) {
  std::string form = password;
  int64_t sentType = type;
  // The server gets no plain text: plain and enciphered passwords go out as MD5 and are declared
  // as such. Digests are passed on unchanged with their own type.
  if (type == kPwdPlain || type == kPwdEnciphered) {
    form = md5(type == kPwdEnciphered ? deciphered(password) : password);
    sentType = kPwdMd5;
  }
  const std::string body = "&loginname=" + PercentEncode(login) + "&password=" + PercentEncode(form) +
                           "&entype=" + std::to_string(sentType) + "&guid=" + utils().randUuidToStringWithBraces();
  std::string response;
  if (PostForm(url + "?op=verify", body, response) != 0) return 521;
  int status = 0;
  if (!walkResult(response, [&](const std::string& name, const std::string& text) {
        if (CompareNoCase(name, "status") == 0) status = WexCommon::ParseLeadingInt32(text);
      }))
    return 521;
  if (status == 1) return 0;
  // As with the token, a reply without a status counts as 0 and so as refused.
  return status == 0 ? 208 : 521;
}

namespace {

// The password a directory can check: plain as given, or deciphered.
bool directoryPassword(const std::string& password, int64_t type, std::string& out) {
  if (type == kPwdPlain) {
    out = password;
    return true;
  }
  if (type == kPwdEnciphered) {
    out = deciphered(password);
    return true;
  }
  // A digest cannot be turned back into the text a bind needs, so the directory checks answer 208
  // without contacting the directory.
  return false;
}

}  // namespace

int LdapCheck(const std::string& info, const std::string& bindName, const std::string& bindPassword,
              const std::string& login, const std::string& password, int64_t type) {
  std::string plain;
  if (!directoryPassword(password, type, plain)) return 208;
  // The info has the form host:port@rest: "dir:389@ou=x" gives host "dir", port 389 and "ou=x". A
  // missing "@" or ":" part gives 201 before any connection.
  const std::vector<std::string> at = utils().splitString(info, "@");
  if (at.size() < 2) return 201;
  const std::vector<std::string> hostPort = utils().splitString(at[0], ":");
  if (hostPort.size() < 2) return 201;
  const int32_t port = WexCommon::ParseLeadingInt32(hostPort[1]);
  const int r = utils().checkPasswd_ldap(hostPort[0], port, at[1], bindName, bindPassword, login, plain);
  // Turns the helper's results into the codes callers know: 1 to 3 become 201, 4 becomes 205 and 5
  // becomes 208. Other values pass through as they are.
  switch (r) {
    case 0:
      return 0;
    case 1:
    case 2:
    case 3:
      return 201;
    case 4:
      return 205;
    case 5:
      return 208;
    default:
      return r;
  }
}

int AdCheck(const std::string& info, const std::string& login, const std::string& password, int64_t type) {
  std::string plain;
  if (!directoryPassword(password, type, plain)) return 208;
  // Unlike the LDAP check, the info is handed over whole and only results 2 and 5 are translated.
  const int r = utils().checkPasswd_AD(info, login, plain);
  if (r == 2) return 201;
  if (r == 5) return 208;
  return r;
}

void Sha1InPlace(std::string& text) { text = sha1(text); }

// The text must still be plain: a digest passed in would be hashed a second time and match
// nothing.
void HashPasswordByType(std::string& text, int64_t type) {
  if (type == kPwdMd5)
    utils().MD5Encrypt(text);
  else if (type == kPwdSha256)
    text = sha256(text);
  else if (type == kPwdSha1)
    Sha1InPlace(text);
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
