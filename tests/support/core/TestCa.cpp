/*
 * Makes a private certificate authority with OpenSSL and writes PEM files that TLS servers and
 * clients can load. The constructor creates the CA, signs one server certificate with it and keeps
 * the CA's key and certificate in memory, so that client certificates can be signed later. Each
 * certificate takes the same path: makeKey, makeCert, addExtension calls, then sign, which has to
 * come last because the signature covers everything before it. OpenSSL failures go through fail,
 * which throws, and the files it names itself land in the object's temporary folder.
 */
#include "core/TestCa.h"

#include <arpa/inet.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "core/Hex.h"
#include "core/TempDir.h"

namespace wextest {
namespace {

// Reports the oldest queued OpenSSL error, then empties the queue so a later failure is not
// described by leftovers of this one.
[[noreturn]] void fail(const std::string& what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error("TestCa: " + what + ": " + text);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// P-256 keys: quick to make, and every TLS client of the suite takes them.
PkeyPtr makeKey() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("key generation");
  return key;
}

void setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fail("serial");
  // A first byte of 0xff becomes 0x7f, so the DER integer fits in 16 bytes without a leading zero.
  bytes[0] &= 0x7f;  // a positive serial
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  // Writes into the certificate's own serial object; bn stays ours and is freed on both paths.
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert))) {
    BN_free(bn);
    fail("serial");
  }
  BN_free(bn);
}

// The context tells OpenSSL where computed values come from: "hash" digests the key of cert, while
// "keyid:always" copies the subject key identifier of issuer, which must therefore already have
// one.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("extension " + value);
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so ours is freed before the result is checked and a throw leaks
  // nothing.
  X509_EXTENSION_free(ext);
  if (!ok) fail("extension " + value);
}

// Returns an unsigned certificate, valid for seven days from now. A null issuer makes it name
// itself as issuer, as a root does.
X509Ptr makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer) {
  X509Ptr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || !X509_set_version(cert.get(), 2)) fail("certificate");
  setRandomSerial(cert.get());
  // An hour of slack before now covers a clock that differs a little.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600))
    fail("validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("wextest"), -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                  -1, 0))
    fail("subject");
  X509* signer = issuer ? issuer : cert.get();
  // Copies the signer's subject, so for a self-issued certificate the subject above has to be
  // filled in first.
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) ||
      !X509_set_pubkey(cert.get(), key))
    fail("issuer");
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  if (!X509_sign(cert, key, EVP_sha256())) fail("signing");
}

bool isIpAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

template <typename Write>
void writePem(const std::string& path, Write write) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("TestCa: cannot write " + path);
  // The file is closed even when the write failed, and fclose is checked too, since buffered data
  // may only reach the disk there.
  const bool ok = write(f);
  if (std::fclose(f) != 0 || !ok) fail("writing " + path);
}

}  // namespace

// The CA's own key and certificate, kept to sign client certificates later.
struct TestCa::Keys {
  PkeyPtr caKey;
  X509Ptr ca;
  // Numbers the client files, so repeated common names do not overwrite each other: client-1.pem,
  // then client-2.pem.
  mutable int issued = 0;
};

TestCa::TestCa(const std::vector<std::string>& serverNames)
    : dir_(new TempDir("wextestca")), keys_(new Keys) {
  if (serverNames.empty()) throw std::runtime_error("TestCa: no server name");

  PkeyPtr caKey = makeKey();
  unsigned char tag[4];
  RAND_bytes(tag, sizeof tag);
  // A distinct name per CA, so a client that trusts another test CA cannot
  // even find this one's issuer by name.
  X509Ptr ca = makeCert("wextest CA " + toHex(tag, sizeof tag), caKey.get(), nullptr);
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needed before the server certificate is built, whose authority key identifier is copied from
  // this one.
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), caKey.get());

  PkeyPtr serverKey = makeKey();
  X509Ptr server = makeCert(serverNames.front(), serverKey.get(), ca.get());
  std::string altNames;
  for (const auto& n : serverNames) {
    if (!altNames.empty()) altNames += ",";
    altNames += (isIpAddress(n) ? "IP:" : "DNS:") + n;
  }
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  addExtension(server.get(), ca.get(), NID_subject_alt_name, altNames);
  sign(server.get(), caKey.get());

  caFile_ = dir_->file("ca.pem");
  certFile_ = dir_->file("server.pem");
  keyFile_ = dir_->file("server-key.pem");
  writePem(caFile_, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  writePem(certFile_, [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
  // No cipher is given, so the key is stored unencrypted and loads without a password.
  writePem(keyFile_, [&](FILE* f) {
    return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  // Handed over last, as the steps above still use the local pointers.
  keys_->caKey = std::move(caKey);
  keys_->ca = std::move(ca);
}

// Keys is complete only in this file, so code that deletes one has to be compiled here.
TestCa::~TestCa() = default;

const std::string& TestCa::folder() const { return dir_->path(); }

TestCa::ClientCert TestCa::issueClientCert(const std::string& commonName,
                                           const std::string& keyPassword) const {
  PkeyPtr key = makeKey();
  X509Ptr cert = makeCert(commonName, key.get(), keys_->ca.get());
  addExtension(cert.get(), keys_->ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), keys_->ca.get(), NID_ext_key_usage, "clientAuth");
  addExtension(cert.get(), keys_->ca.get(), NID_authority_key_identifier, "keyid:always");
  sign(cert.get(), keys_->caKey.get());

  const std::string stem = "client-" + std::to_string(++keys_->issued);
  ClientCert out{dir_->file(stem + ".pem"), dir_->file(stem + "-key.pem"), commonName};
  writePem(out.certFile, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
  writePem(out.keyFile, [&](FILE* f) {
    // An empty password means a plain key file; otherwise the key is encrypted as PKCS#8 with
    // AES-256-CBC.
    if (keyPassword.empty())
      return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return PEM_write_PKCS8PrivateKey(f, key.get(), EVP_aes_256_cbc(), keyPassword.data(),
                                     static_cast<int>(keyPassword.size()), nullptr, nullptr) == 1;
  });
  return out;
}

std::string TestCa::writeHashedCa(const std::string& folder) const {
  char name[16];
  // OpenSSL looks up a CA in a certificate directory by this name: the subject hash as eight hex
  // digits, then a counter. A hash of 0x1a2b3c gives "001a2b3c.0". The folder must exist already.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(keys_->ca.get()));
  const std::string path = folder + "/" + name;
  writePem(path, [&](FILE* f) { return PEM_write_X509(f, keys_->ca.get()) == 1; });
  return path;
}

}  // namespace wextest
