#include "common/StoredFiles.h"

#include "common/DBManager.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexCommon {

namespace {

constexpr std::size_t kPlainNameMax = 200;

bool pathBreaking(char c) { return c == '/' || c == '\\' || c == '\0'; }

std::string replaced(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (pathBreaking(c) || c == ':') c = '_';
  return out;
}

// The longest prefix of at most max bytes that ends on a character boundary.
std::string cutUtf8(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > kPlainNameMax || name == "." || name == "..") return false;
  for (char c : name)
    if (pathBreaking(c)) return false;
  return true;
}

std::string StoredFileName(const std::string& name, const std::string& guid, int attempt) {
  const std::string tail =
      "-" + replaced(guid) + (attempt > 0 ? "~" + std::to_string(attempt) : std::string());
  const std::size_t room = tail.size() < kStoredFileNameMax ? kStoredFileNameMax - tail.size() : 0;
  return cutUtf8(replaced(name), room) + tail;
}

std::string StoredFilePath(const std::string& date, const std::string& name,
                           const std::string& guid, int attempt) {
  return "/" + date + "/" + StoredFileName(name, guid, attempt);
}

bool StoredFileFullPath(const std::string& dataFolder, const std::string& storePath,
                        std::string& fullPath) {
  if (storePath.size() < 2 || storePath[0] != '/') return false;
  std::size_t begin = 1;
  while (begin <= storePath.size()) {
    std::size_t end = storePath.find('/', begin);
    if (end == std::string::npos) end = storePath.size();
    const std::string part = storePath.substr(begin, end - begin);
    if (part.empty() || part == "." || part == ".." || part.size() > kStoredFileNameMax) return false;
    for (char c : part)
      if (c == '\\' || c == '\0') return false;
    begin = end + 1;
  }
  fullPath = dataFolder + storePath;
  return true;
}

int64_t StoredFileReferences(DBManager& db, const std::string& ssid, const std::string& storePath,
                             const std::string& exceptGuid) {
  DBIO::Rows rows;
  const std::string sql = "SELECT COUNT(*) FROM im_fileinfo WHERE FileStorePath = " +
                          SqlQuoted(storePath) + " AND FileStatus <> '3' AND FileGUID <> " +
                          SqlQuoted(exceptGuid);
  if (!db.SelectData(ssid, sql, rows) || rows.empty() || rows[0].empty()) return -1;
  return ParseLeadingInt(rows[0][0]);
}

}  // namespace WexCommon
}  // namespace TorvikServer
