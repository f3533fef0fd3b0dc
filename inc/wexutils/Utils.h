// The utilities facade: one process-wide object through which every server
// reaches text, time, id, digest, cipher, compression, escaping, directory and
// download helpers, the thread pools and the logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "wexutils/Logger.h"

namespace TorvikServer {
namespace WexUtils {

// One entry of the edge-connection list (edgeconnection.xml).
struct EdgeConnectionInfo {
  std::string id;
  std::string ip;
  std::string type;
  int32_t port = 0;
  int32_t num = 0;
};

class Utils {
 public:
  static Utils& instance();
  ~Utils();
  Utils(const Utils&) = delete;
  Utils& operator=(const Utils&) = delete;

  // ---- thread pools (forward to IOManager) --------------------------------
  void run();
  void stop();
  void setThreadNumber(const uint64_t& count);
  uint64_t threadNumber() const;
  boost::asio::io_context& ioService();
  boost::asio::io_context& AsyncIoService();

  // ---- logger ---------------------------------------------------------------
  void initLogger(const LoggerLevel& level, std::ostream* out);

  template <typename... Args>
  void writeLog(const LoggerLevel& level, const char* format, const Args&... args) const {
    if (logSwitch_ != 1) return;
    try {
      LoggerSingleton<BitWexLoggerSingleton>::GetInstance().writeLog(level, format, args...);
    } catch (...) {
      BitWexLoggerSingleton::reportFormatFailure();
    }
  }

  // ---- strings ------------------------------------------------------------
  std::vector<std::string> splitString(const std::string& text, std::string separator) const;
  std::vector<std::string> splitStringBoost(const std::string& text, std::string separators) const;
  bool stringReplace(std::string& text, const std::string& search, const std::string& replacement) const;
  std::string toLower(const std::string& text) const;
  std::string toUpper(const std::string& text) const;
  void trimLeft(std::string& text, char c);
  void trimRight(std::string& text, char c);
  int compareNoCase(const std::string& a, const std::string& b) const;
  std::string Zchinohalf(std::string text, int32_t limit);
  // Text in the "ANSI" code page (a setting, CP936 by default) to UTF-8.
  std::string Unicode2Utf8(const char* ansi) const;
  std::u16string utf8toWStr(const std::string& utf8) const;
  std::string wstrToUtf8(const std::u16string& wide) const;
  void setAnsiCodePage(const std::string& codePage);
  std::string ansiCodePage() const;

  // ---- identifiers and random numbers -------------------------------------
  std::string randUuidToStringWithBraces() const;
  std::string randUuidToString() const;
  int32_t randIntValue(int32_t low, int32_t high);

  // ---- frame-text escaping and the message key ----------------------------
  std::string encodeURL(const std::string& text) const;
  std::string decodeURL(const std::string& text) const;
  // The same decoding without the log line: false (out empty) for a "%" too
  // near the end to complete its escape. For stored texts, whose damaged
  // copies must not be written to the log.
  bool decodeURL(const std::string& text, std::string& out) const;
  std::string GetMsgEncryptKey() const;
  void SetMsgEncryptKey(const std::string& key);
  // The key used while no message key is set (a setting; built-in default;
  // an empty text is ignored).
  std::string defaultMsgEncryptKey() const;
  void setDefaultMsgEncryptKey(const std::string& key);

  // ---- ciphers --------------------------------------------------------------
  int AES_ECB_EncryptString(const std::string& plain, const std::string& key, int keyBits,
                            std::string& out) const;
  int AES_ECB_EncryptMemory(const void* data, uint32_t length, const std::string& key,
                            int keyBits, std::string& out) const;
  int AES_ECB_DecryptString(const std::string& cipher, const std::string& key, int keyBits,
                            std::string& out) const;
  int AES_ECB_DecryptMemory(const void* data, uint32_t length, const std::string& key,
                            int keyBits, std::string& out) const;
  void SM4Encrypt(const std::string& plain, const std::string& key, std::string& out) const;
  void SM4Decrypt(const std::string& cipher, const std::string& key, std::string& out) const;
  void encrypt(std::string& text, const char* key) const;
  bool decrypt(std::string& text, const char* key) const;

  // ---- digests, Base64, compression ---------------------------------------
  void MD5Encrypt(std::string& text) const;
  void MD5UnicodeEncrypt(std::string& text) const;
  std::string SHA1Encrypt(const std::string& text) const;
  std::string SHA256Encrypt(const std::string& text) const;
  std::string base64Encode(const unsigned char* data, int32_t length, bool lineBreaks) const;
  bool base64Decode(const std::string& text, std::string& out) const;
  bool Compress(const std::string& data, std::string& out, int level = -1) const;
  bool UnCompress(const std::string& data, std::string& out) const;

  // ---- directory password checks --------------------------------------------
  int checkPasswd_ldap(const std::string& host, const int32_t& port, const std::string& baseDn,
                       const std::string& bindDn, const std::string& bindPasswd,
                       const std::string& userId, const std::string& userPasswd) const;
  // The directory-service check: an LDAP simple bind of the login name
  // (login@domain) against the given server.
  int checkPasswd_AD(std::string server, std::string loginName, std::string password) const;
  // Network time-out of the directory checks, in seconds.
  void setDirectoryTimeout(int seconds);
  int directoryTimeout() const;

  // ---- edge-connection list and HTTP download ------------------------------
  bool ParseXml(const std::string& path, std::vector<EdgeConnectionInfo>& list) const;
  // Downloads the URL (http or https only, redirects followed) into the
  // file. An HTTP error status, a failed transfer or, when maxBytes is not
  // 0, a body longer than maxBytes is a failure and leaves no file.
  bool loadFile(const char* url, const char* path, uint64_t maxBytes = 0) const;
  static size_t load_data(void* data, size_t size, size_t count, void* file);
  // Total time-out of loadFile, in seconds (1500 by default).
  void setDownloadTimeout(long seconds);
  long downloadTimeout() const;

  // ---- time -------------------------------------------------------------------
  int64_t DateTimeMsecs() const;
  int32_t DateTimeSeconds() const;
  std::string GetAllDateTimeFromMicroSeconds(int64_t micros) const;
  std::string GetAllDateTimeFromSeconds(int64_t seconds) const;
  std::string gmtAllDateTime() const;
  std::string gmtDate() const;
  std::string gmtDateTime() const;
  std::string gmtTime() const;
  std::string localAllDateTime() const;
  std::string localDate() const;
  std::string localDate(int64_t seconds) const;
  std::string localDateTime() const;
  std::string localTime() const;

  // ---- file system ------------------------------------------------------------
  std::string currentPath() const;
  bool createPathDirs(const std::string& path) const;
  bool isDir(const std::string& path) const;
  bool isExistsDir(const std::string& path) const;
  bool isFile(const std::string& path) const;
  bool removeDirAndFiles(const std::string& path) const;
  bool removeDirOrFile(const std::string& path) const;
  bool renameDirOrFile(const std::string& from, const std::string& to);

 private:
  Utils();

  int32_t logSwitch_ = 1;

  struct Settings;  // message key, code page, time-outs (guarded inside)
  std::unique_ptr<Settings> settings_;
};

}  // namespace WexUtils
}  // namespace TorvikServer
