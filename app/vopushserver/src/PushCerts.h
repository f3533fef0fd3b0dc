// Where the certificate pairs lie and how a pair is checked: the default
// pair in the certificate root, one pair per tenant and app in
// <root>/<TENANT>/<bundle id> (the tenant id upper-cased), uploads staged
// in "_tmp" and waiting in "_pem" folders until the next start promotes
// them. Each pair is "apns-dis-cert.pem" with "apns-dis-key.pem", and its
// folder is also a directory of trusted CA certificates.
#pragma once

#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace TorvikServer {
namespace VoPushServer {

constexpr const char* kCertFileName = "apns-dis-cert.pem";
constexpr const char* kKeyFileName = "apns-dis-key.pem";

// The names of the folders directly in folder, sorted; files are skipped,
// and a folder that cannot be listed has none.
std::vector<std::string> SubFolders(const std::string& folder);

// The folder of a pair: the root when both names are empty, else
// <root>/<tenant>/<folder> with the names as given.
std::string PairFolder(const std::string& tenant, const std::string& folder);
// The tenant's folder name: its id upper-cased.
std::string TenantFolderName(const std::string& tenantId);

// A client context for the pair of the folder, TLS 1.2 at least: the
// folder as CA directory (and, when trustGateway, the gateway's CA file or
// the system's trust store), the certificate, the key read with the
// password, the key checked against the certificate. Null with the
// failure text in error otherwise.
SSL_CTX* NewPairContext(const std::string& folder, const std::string& keyPassword,
                        bool trustGateway, std::string& error);

// Checks the pair in <root>/<tenant>/<folder> with the check password:
// false when it is usable, true with the failure text otherwise.
bool CheckPushCertFiles(const std::string& tenant, const std::string& folder, std::string& error);

// The start-up promotion: every <root>/<T>/<N>_pem (the suffix in any case)
// whose pair passes the check replaces <root>/<T>/<N>. Nothing without a
// root.
void PromotePushCerts();

}  // namespace VoPushServer
}  // namespace TorvikServer
