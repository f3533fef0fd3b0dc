/*
 * Builds the names under which files are stored, checks store paths, counts the database rows that
 * still refer to a file, and removes files from disk. A store path is "/", a date, "/" and a file
 * name, and is resolved below the data folder. Removal first checks the text of the path, then
 * walks it folder by folder through descriptors, so that no link below the data folder is
 * followed. Counting and removing are separate calls: RemoveStoredFile does not ask whether a row
 * still refers to the file.
 */
#include "common/StoredFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/DBManager.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexCommon {

namespace {

bool pathBreaking(char c) { return c == '/' || c == '\\' || c == '\0'; }

// Swaps byte for byte, so the length stays the same and StoredFileName can reckon its room
// beforehand.
std::string replaced(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (pathBreaking(c) || c == ':') c = '_';
  return out;
}

// The longest prefix of at most max bytes that ends on a character boundary.
std::string cutUtf8(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  // Steps back over continuation bytes (10xxxxxx). With max 2, "aé" (61 C3 A9) has a continuation
  // byte at 2, so the cut moves to 1 and "a" is left.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

// The name gives way and the tail stays whole, since the guid and attempt tell files of one name
// apart. Name "a/b.txt", guid "G1" and attempt 2 give "a_b.txt-G1~2"; attempt 0 adds no "~".
std::string StoredFileName(const std::string& name, const std::string& guid, int attempt) {
  const std::string tail =
      "-" + replaced(guid) + (attempt > 0 ? "~" + std::to_string(attempt) : std::string());
  // The sizes are unsigned: without the test a tail longer than the limit would wrap to a huge
  // room.
  const std::size_t room = tail.size() < kStoredFileNameMax ? kStoredFileNameMax - tail.size() : 0;
  return cutUtf8(replaced(name), room) + tail;
}

std::string StoredFilePath(const std::string& date, const std::string& name,
                           const std::string& guid, int attempt) {
  return "/" + date + "/" + StoredFileName(name, guid, attempt);
}

// Judges the text alone and does not look at the disk. On false, fullPath is left as it was.
bool StoredFileFullPath(const std::string& dataFolder, const std::string& storePath,
                        std::string& fullPath) {
  if (storePath.size() < 2 || storePath[0] != '/') return false;
  std::size_t begin = 1;
  // Running up to and including the size makes a closing slash yield an empty last part: "/a/"
  // gives "a", then "", and is refused.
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

// Also -1 when the tenant has no database to ask.
int64_t StoredFileReferences(DBManager& db, const std::string& ssid, const std::string& storePath,
                             const std::string& exceptGuid) {
  DBIOPtr tenantDb = db.GetSaasDBIO(ssid);
  if (!tenantDb) return -1;
  return StoredFileReferences(*tenantDb, storePath, std::vector<std::string>{exceptGuid});
}

// -1 means the count is unknown, not that it is zero; a caller deciding on removal must keep the
// two apart.
int64_t StoredFileReferences(DBIO& tenantDb, const std::string& storePath,
                             const std::vector<std::string>& exceptGuids) {
  std::string sql = "SELECT COUNT(*) FROM im_fileinfo WHERE FileStorePath = " + SqlQuoted(storePath) +
                    " AND FileStatus <> '3'";
  // With no guid to leave out the clause is dropped, as an empty IN list is a syntax error in many
  // SQL databases.
  if (!exceptGuids.empty()) {
    sql += " AND FileGUID NOT IN (";
    for (std::size_t i = 0; i < exceptGuids.size(); ++i)
      sql += (i ? ", " : "") + SqlQuoted(exceptGuids[i]);
    sql += ")";
  }
  int32_t code = kDbOk;
  const DBIO::Rows rows = tenantDb.selectData(sql, code);
  if (code != kDbOk || rows.empty() || rows[0].empty()) return -1;
  return ParseLeadingInt(rows[0][0]);
}

namespace {

// A descriptor closed with its holder.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

StoredFileRemoval failed(int* error, int code) {
  if (error) *error = code;
  return StoredFileRemoval::Failed;
}

}  // namespace

StoredFileRemoval RemoveStoredFile(const std::string& dataFolder, const std::string& storePath,
                                   int* error) {
  if (error) *error = 0;
  std::string full;
  // Past this check each part is non-empty and neither "." nor "..", which the walk below relies
  // on.
  if (!StoredFileFullPath(dataFolder, storePath, full)) return StoredFileRemoval::NotAStoredFile;
  // The data folder itself is the installation's setting and may be a link.
  Fd dir(::open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return errno == ENOENT ? StoredFileRemoval::Missing : failed(error, errno);
  std::size_t begin = 1;
  // For "/d/a-G1" the first round opens folder "d" and the second, finding no further slash,
  // removes "a-G1" inside it.
  for (;;) {
    const std::size_t end = storePath.find('/', begin);
    const std::string part = storePath.substr(begin, end == std::string::npos ? end : end - begin);
    if (end == std::string::npos) {
      // Looks at the entry itself, so a link is reported as not a stored file rather than removed.
      struct stat st {};
      if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? StoredFileRemoval::Missing : failed(error, errno);
      if (!S_ISREG(st.st_mode)) return StoredFileRemoval::NotAStoredFile;
      // The file may have gone since the look above; that counts as missing, not as a failure.
      if (::unlinkat(dir.get(), part.c_str(), 0) != 0)
        return errno == ENOENT ? StoredFileRemoval::Missing : failed(error, errno);
      return StoredFileRemoval::Removed;
    }
    const int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOENT) return StoredFileRemoval::Missing;
      // A link or a file where a folder should be.
      if (errno == ELOOP || errno == ENOTDIR) return StoredFileRemoval::NotAStoredFile;
      return failed(error, errno);
    }
    // The next folder was opened relative to this one, so the old descriptor is closed only now.
    dir.reset(next);
    begin = end + 1;
  }
}

}  // namespace WexCommon
}  // namespace TorvikServer
