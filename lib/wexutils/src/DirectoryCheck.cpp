// Password checks against a directory: the LDAP search-then-bind, and the
// directory-service form, a simple bind of the login name itself.
#include "wexutils/Utils.h"

#include <ldap.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace TorvikServer {
namespace WexUtils {
namespace {

// Result codes of checkPasswd_ldap.
constexpr int kLdapOk = 0;
constexpr int kLdapNoConnection = 1;
constexpr int kLdapFirstBindRefused = 2;
constexpr int kLdapSearchFailed = 3;
constexpr int kLdapNoEntry = 4;
constexpr int kLdapUserBindRefused = 5;

// Results of checkPasswd_AD.
constexpr int kAdAccepted = 0;
constexpr int kAdRefused = 5;

constexpr int kLdapPort = 389;
constexpr int kLdapsPort = 636;

// Owns one libldap handle. Unbinding is what frees the handle, so it runs on
// every path, bound or not.
class LdapConnection {
 public:
  LdapConnection() = default;
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;
  ~LdapConnection() {
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }

  // Creates the handle and sets the options; libldap connects lazily, on the
  // first operation.
  bool open(const std::string& uri, int timeoutSeconds) {
    if (ldap_initialize(&ld_, uri.c_str()) != LDAP_SUCCESS || !ld_) {
      ld_ = nullptr;
      return false;
    }
    const int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (timeoutSeconds > 0) {
      timeout_.tv_sec = timeoutSeconds;
      timeout_.tv_usec = 0;
      // The connect and every synchronous call are bounded, so a directory
      // that accepts and then stays silent cannot hold a handler thread.
      ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &timeout_);
      ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &timeout_);
    }
    return true;
  }

  // Simple bind; a null DN with an empty password is the anonymous bind.
  bool bind(const char* dn, const std::string& password) {
    berval cred;
    cred.bv_val = const_cast<char*>(password.data());
    cred.bv_len = password.size();
    return ldap_sasl_bind_s(ld_, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) ==
           LDAP_SUCCESS;
  }

  LDAP* handle() const { return ld_; }
  // Time limit for searches; null for none.
  timeval* searchTimeout() { return timeout_.tv_sec > 0 ? &timeout_ : nullptr; }

 private:
  LDAP* ld_ = nullptr;
  timeval timeout_{0, 0};
};

class SearchResult {
 public:
  SearchResult() = default;
  SearchResult(const SearchResult&) = delete;
  SearchResult& operator=(const SearchResult&) = delete;
  ~SearchResult() {
    if (msg_) ldap_msgfree(msg_);
  }
  LDAPMessage** out() { return &msg_; }
  LDAPMessage* get() const { return msg_; }

 private:
  LDAPMessage* msg_ = nullptr;
};

// Only characters of a host name or an IP literal, so the host cannot add a
// second URL, a path or credentials to the URL handed to libldap.
bool plainHost(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
  }
  return true;
}

std::string ldapUri(const std::string& scheme, const std::string& host, int port) {
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  if (!plainHost(bare)) return {};
  const bool ipv6 = bare.find(':') != std::string::npos;
  return scheme + "://" + (ipv6 ? "[" + bare + "]" : bare) + ":" + std::to_string(port);
}

// The assertion value of an equality filter: the characters that would end
// or widen the filter become \XX escapes.
std::string escapeFilterValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '*':
      case '(':
      case ')':
      case '\\':
      case '\0': {
        char hex[4];
        std::snprintf(hex, sizeof hex, "\\%02x", static_cast<unsigned char>(c));
        out += hex;
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

bool iequalsPrefix(const std::string& text, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= text.size() ||
        std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  }
  return true;
}

// The directory server of the directory-service check, in the forms an
// administrator writes it: "dc.example.com", "dc.example.com:389",
// "LDAP://dc.example.com/DC=example,DC=com", "ldaps://dc.example.com".
// Empty when it names no usable host.
std::string directoryServerUri(std::string server) {
  std::string scheme = "ldap";
  int port = kLdapPort;
  if (iequalsPrefix(server, "ldaps://")) {
    scheme = "ldaps";
    port = kLdapsPort;
    server.erase(0, 8);
  } else if (iequalsPrefix(server, "ldap://")) {
    server.erase(0, 7);
  }
  server = server.substr(0, server.find('/'));  // a DN after the host names no other server

  std::string host = server;
  std::string portText;
  if (!server.empty() && server.front() == '[') {
    const std::size_t close = server.find(']');
    if (close == std::string::npos) return {};
    host = server.substr(0, close + 1);
    if (close + 1 < server.size()) {
      if (server[close + 1] != ':') return {};
      portText = server.substr(close + 2);
    }
  } else if (server.find(':') != std::string::npos &&
             server.find(':') == server.rfind(':')) {
    host = server.substr(0, server.find(':'));
    portText = server.substr(server.find(':') + 1);
  }
  if (!portText.empty()) {
    if (portText.size() > 5) return {};
    for (unsigned char c : portText)
      if (!std::isdigit(c)) return {};
    port = std::stoi(portText);
    if (port <= 0 || port > 65535) return {};
  }
  return ldapUri(scheme, host, port);
}

}  // namespace

int Utils::checkPasswd_ldap(const std::string& host, const int32_t& port,
                            const std::string& baseDn, const std::string& bindDn,
                            const std::string& bindPasswd, const std::string& userId,
                            const std::string& userPasswd) const {
  if (host.empty() || port <= 0 || port > 65535) return kLdapNoConnection;
  const std::string uri = ldapUri("ldap", host, port);
  if (uri.empty()) return kLdapNoConnection;

  // Declared before the result so the result is freed before the unbind.
  LdapConnection conn;
  if (!conn.open(uri, directoryTimeout())) return kLdapNoConnection;

  const bool withAccount = !bindDn.empty() || !bindPasswd.empty();
  if (!conn.bind(withAccount ? bindDn.c_str() : nullptr, withAccount ? bindPasswd : std::string()))
    return kLdapFirstBindRefused;

  const std::string filter = "(uid=" + escapeFilterValue(userId) + ")";
  SearchResult result;
  const int rc = ldap_search_ext_s(conn.handle(), baseDn.c_str(), LDAP_SCOPE_SUBTREE,
                                   filter.c_str(), nullptr, 0, nullptr, nullptr,
                                   conn.searchTimeout(), LDAP_NO_LIMIT, result.out());
  if (rc != LDAP_SUCCESS) return kLdapSearchFailed;

  LDAPMessage* entry = ldap_first_entry(conn.handle(), result.get());
  if (!entry) return kLdapNoEntry;
  char* dn = ldap_get_dn(conn.handle(), entry);
  const std::string userDn = dn ? dn : "";
  if (dn) ldap_memfree(dn);
  if (userDn.empty()) return kLdapNoEntry;

  // An empty password would make the bind an unauthenticated one, which
  // directories may accept without checking anything.
  if (userPasswd.empty()) return kLdapUserBindRefused;
  return conn.bind(userDn.c_str(), userPasswd) ? kLdapOk : kLdapUserBindRefused;
}

int Utils::checkPasswd_AD(std::string server, std::string loginName, std::string password) const {
  // Texts that are not UTF-8 count as the empty text they convert to.
  const bool loginLost = !loginName.empty() && utf8toWStr(loginName).empty();
  const bool passwordLost = !password.empty() && utf8toWStr(password).empty();
  const bool serverLost = !server.empty() && utf8toWStr(server).empty();
  if (loginLost || passwordLost || serverLost) {
    writeLog(WARN, "checkPasswd_AD: text is not UTF-8, login name %1%, server %2%", loginName,
             server);
    if (loginLost) loginName.clear();
    if (passwordLost) password.clear();
    if (serverLost) server.clear();
  }

  // Checked before any connection: an empty password would be an
  // unauthenticated bind, which a directory accepts as anonymous.
  if (loginName.empty() || password.empty()) return kAdRefused;

  // Without a server there is no directory to ask: this machine belongs to
  // no domain whose directory could stand in.
  if (server.empty()) return kAdRefused;
  const std::string uri = directoryServerUri(server);
  if (uri.empty()) return kAdRefused;

  LdapConnection conn;
  if (!conn.open(uri, directoryTimeout())) return kAdRefused;
  // The directory takes the login name itself (user@domain, DOMAIN\user or
  // a DN) as the bind name.
  return conn.bind(loginName.c_str(), password) ? kAdAccepted : kAdRefused;
}

}  // namespace WexUtils
}  // namespace TorvikServer
