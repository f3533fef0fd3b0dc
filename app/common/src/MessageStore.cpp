#include "common/MessageStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include "common/StorePaths.h"
#include "common/StoreWrites.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

namespace {

namespace fs = std::filesystem;

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

const char* const kNoticeExtension = ".nte";

// The files of one process that may be rewritten by one request while
// another removes or replaces them (a read mark and an acknowledgement of
// the same notice) take turns on one of these, chosen by path.
std::mutex& fileTurn(const std::string& path) {
  // Many, as a turn is held while its file is written and the storing
  // stage writes many files at once.
  static std::array<std::mutex, 4096> turns;
  return turns[std::hash<std::string>{}(path) % turns.size()];
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The rest of an open file.
bool readRest(int fd, std::string& content) {
  content.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

bool readAll(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = readRest(fd, content);
  ::close(fd);
  return ok;
}

// The body that a content-length header announces, from pos of text.
std::string announcedBody(const MsgHeaders& headers, const std::string& text, std::size_t pos) {
  const auto length = headers.find("content-length");
  if (length == headers.end()) return std::string();
  const int64_t n = ParseLeadingInt(length->second);
  if (n <= 0 || pos >= text.size()) return std::string();
  return text.substr(pos, static_cast<std::size_t>(n));
}

// The plain text of a notice: the command, a blank, the stored text and the
// body with its line feed.
std::string noticeText(uint16_t command, const MsgParams& params, const MsgHeaders& headers,
                       const std::string& body, StoredHeaderRule rule) {
  std::string text = std::to_string(command);
  text += ' ';
  AppendMsgParamLine(text, params);
  AppendMsgHeaders(text, headers, rule);
  if (!body.empty()) {
    text += body;
    text += '\n';
  }
  return text;
}

}  // namespace

namespace {

// Names an unnamed file (O_TMPFILE): directly where the kernel lets this
// process, else through its /proc entry. errno tells why it failed.
bool linkUnnamed(int fd, const std::string& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// What a write found at its name.
enum class Placed { Written, Exists, Failed };

void setIdentity(NoticeFile& f, const struct stat& st) {
  f.device = static_cast<uint64_t>(st.st_dev);
  f.inode = static_cast<uint64_t>(st.st_ino);
  f.writtenAt = static_cast<int64_t>(st.st_mtim.tv_sec);
  f.writtenNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Whether the file is the one identified: its inode (and, as a freed inode
// may be handed to a new file, its last write).
bool isFile(const struct stat& st, const NoticeFile& f) {
  return static_cast<uint64_t>(st.st_dev) == f.device && static_cast<uint64_t>(st.st_ino) == f.inode &&
         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == f.writtenNs;
}

// The identity of the file an open descriptor writes, once written.
void identify(int fd, NoticeFile* made) {
  if (!made) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) setIdentity(*made, st);
}

// A hidden name beside path, not ending in ".nte": no reader ever takes it
// for a file of the store.
std::string hiddenBeside(const std::string& path, const std::string& folder, const char* suffix) {
  static std::atomic<uint64_t> counter{0};
  return folder + "/." + path.substr(folder.size() + 1) + "." + std::to_string(::getpid()) + "." +
         std::to_string(++counter) + suffix;
}

// The classic way: a hidden temporary name in the folder, renamed into
// place, or (replace false) linked there, which refuses a name in use.
Placed writeRenamed(const std::string& path, const std::string& folder, const std::string& content, bool replace,
                    int fd = -1, NoticeFile* made = nullptr) {
  const std::string temporary = hiddenBeside(path, folder, ".tmp");
  bool placed = false;
  if (fd >= 0) {
    // An unnamed file already written: give it the temporary name first.
    placed = linkUnnamed(fd, temporary);
    ::close(fd);
  } else {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Placed::Failed;
    const bool written = WriteWhole(fd, content);
    identify(fd, made);
    placed = ::close(fd) == 0 && written;
  }
  Placed result = Placed::Failed;
  if (placed) {
    if (replace) result = ::rename(temporary.c_str(), path.c_str()) == 0 ? Placed::Written : Placed::Failed;
    else if (::link(temporary.c_str(), path.c_str()) == 0) result = Placed::Written;
    else if (errno == EEXIST) result = Placed::Exists;
  }
  if (!replace || result != Placed::Written) ::unlink(temporary.c_str());
  return result;
}

// made: the identity of the file written.
Placed placeNew(const std::string& path, const std::string& folder, const std::string& content, bool makeFolder,
                bool replace, bool& folderMade, NoticeFile* made) {
  // An unnamed file in the folder, named once it is whole: one step in the
  // folder for a new name, as a plain create would take.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT && makeFolder && (folderMade = utils().createPathDirs(folder)))
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // A file system without unnamed files.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
      return writeRenamed(path, folder, content, replace, -1, made);
    return Placed::Failed;
  }
  if (!WriteWhole(fd, content)) {
    ::close(fd);
    return Placed::Failed;
  }
  identify(fd, made);
  if (linkUnnamed(fd, path)) return ::close(fd) == 0 ? Placed::Written : Placed::Failed;
  if (errno == EEXIST) {
    if (!replace) {
      ::close(fd);
      return Placed::Exists;
    }
    // Without /proc the classic way serves.
    return writeRenamed(path, folder, content, true, fd);
  }
  ::close(fd);
  return writeRenamed(path, folder, content, replace, -1, made);
}

// Reads a regular file (a link is not followed) whole, with its identity.
// False with errno ENOENT when there is none.
bool readIdentified(const std::string& path, std::string& content, NoticeFile& found) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    found.path = path;
    setIdentity(found, st);
    ok = readRest(fd, content);
  } else {
    errno = EINVAL;
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// Removes the file under its name only while the name holds that very file:
// moved aside first, what is then under the hidden name is what goes, and
// is checked to be the file judged before it does. A file written under the
// name meanwhile is put back.
bool removeIdentified(const std::string& path, const NoticeFile& file) {
  const std::string folder = folderOf(path);
  const std::string aside = hiddenBeside(path, folder, ".gone");
  if (::rename(path.c_str(), aside.c_str()) != 0) return false;
  struct stat st {};
  const bool judged = ::lstat(aside.c_str(), &st) == 0 && isFile(st, file);
  if (!judged && ::link(aside.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ::rename(aside.c_str(), path.c_str());
    return false;
  }
  ::unlink(aside.c_str());
  if (judged) NoteStoreRemoval(path);
  return judged;
}

// The claim of a message id in its folder: the message file under a hidden
// name of the id folded as the tables fold it, so the message servers'
// sends of "ab" and of "AB" (one id to the tables, two file names to the
// file system) claim one name. It is the message file itself, under a
// second name.
std::string claimPathOf(const std::string& msgFile) {
  const std::string folder = folderOf(msgFile);
  std::string id = msgFile.substr(folder.size() + 1);
  if (id.size() > 4 && id.compare(id.size() - 4, 4, ".msg") == 0) id.resize(id.size() - 4);
  ToLowerInPlace(id);
  return folder + "/." + id + ".claim";
}

// The message file's claim goes with it: only while the claim is the very
// file that went.
void removeClaimOf(const std::string& msgFile, const NoticeFile& file) {
  const std::string claim = claimPathOf(msgFile);
  struct stat st {};
  if (::lstat(claim.c_str(), &st) == 0 && isFile(st, file)) removeIdentified(claim, file);
}

// Both names of a message file (its own and its claim) made to hold new
// content at once, with its identity; false (nothing changed) on failure.
bool replaceBothNames(const std::string& path, const std::string& claim, const std::string& content,
                      NoticeFile* made) {
  const std::string folder = folderOf(path);
  const std::string first = hiddenBeside(path, folder, ".tmp");
  const std::string second = hiddenBeside(path, folder, ".tmp");
  const int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = WriteWhole(fd, content);
  identify(fd, made);
  bool ok = ::close(fd) == 0 && written && ::link(first.c_str(), second.c_str()) == 0;
  ok = ok && ::rename(first.c_str(), path.c_str()) == 0;
  ok = ok && ::rename(second.c_str(), claim.c_str()) == 0;
  ::unlink(first.c_str());
  ::unlink(second.c_str());
  if (ok) {
    NoteStoreWrite(path, folder, false, &content);
    NoteStoreWrite(claim, folder, false, &content, path);
  }
  return ok;
}

// Writes content to path whole or not at all; a name in use is replaced
// whole, or with replace false left as it is (Exists). What it placed is
// noted for the storing stage's flush; made: the identity of the file.
Placed placeFile(const std::string& path, const std::string& content, bool makeFolder, bool replace,
                 NoticeFile* made = nullptr) {
  const std::string folder = folderOf(path);
  bool folderMade = false;
  const Placed placed = placeNew(path, folder, content, makeFolder, replace, folderMade, made);
  if (placed == Placed::Written) NoteStoreWrite(path, folder, folderMade, &content);
  return placed;
}

// A second name for a file of the store; Exists when the name is in use.
// content: what the file holds, when at hand.
Placed linkFile(const std::string& source, const std::string& target, const std::string& targetFolder,
                const std::string* content) {
  bool folderMade = false;
  if (::link(source.c_str(), target.c_str()) != 0 &&
      !(errno == ENOENT && (folderMade = utils().createPathDirs(targetFolder)) &&
        ::link(source.c_str(), target.c_str()) == 0))
    return errno == EEXIST ? Placed::Exists : Placed::Failed;
  NoteStoreWrite(target, targetFolder, folderMade, content, source);
  return Placed::Written;
}

}  // namespace

bool WriteWhole(int fd, const std::string& content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteStoredFile(const std::string& path, const std::string& content, bool makeFolder) {
  return placeFile(path, content, makeFolder, true) == Placed::Written;
}

MessageStore::MessageStore(std::string dataPath, StoreForm form)
    : dataPath_(std::move(dataPath)), form_(form) {}

bool MessageStore::fileContent(std::string plain, std::string& content) const {
  if (!form_.compressed) {
    content = std::move(plain);
    return true;
  }
  return CompressStoredText(plain, content);
}

bool MessageStore::readPlain(const std::string& path, std::string& plain, bool* compressed) {
  std::string content;
  if (!readAll(path, content)) return false;
  // A file that only looks compressed but does not inflate is taken as it is.
  const bool zipped = LooksCompressedStoredText(content) && InflateStoredText(content, plain);
  if (!zipped) plain = std::move(content);
  if (compressed) *compressed = zipped;
  return true;
}

bool MessageStore::noticeContent(uint16_t command, const std::string& tenantId, const std::string& fromUser,
                                 const std::string& receiverId, const std::string& name,
                                 WexNetIO::ResponseBuffer& frame, std::string& content) const {
  if (tenantId.empty() || fromUser.empty() || receiverId.empty() || name.empty()) {
    utils().writeLog(WexUtils::TRACE, "SaveNotifyMsg: recv_id.empty() or platform.empty() or ssid.empty()");
    return false;
  }
  frame.headers_.erase("_resource_type_");
  if (!IsPlainName(tenantId) || !IsPlainName(receiverId) || !IsPlainName(name)) {
    utils().writeLog(WexUtils::WARN, "SaveNotifyMsg: a tenant, receiver or notice name that is not a "
                                     "plain name is refused");
    return false;
  }
  const StoredHeaderRule rule = form_.compressed ? StoredHeaderRule::Message : form_.plainHeaders;
  const std::string& body = form_.noticeBody ? frame.content_ : std::string();
  return fileContent(noticeText(command, frame.params_, frame.headers_, body, rule), content);
}

bool MessageStore::SaveNotifyMsg(uint16_t command, const std::string& tenantId,
                                 const std::string& fromUser, const std::string& receiverId,
                                 const std::string& platform, const std::string& name,
                                 WexNetIO::ResponseBuffer& frame) const {
  if (platform.empty()) {
    utils().writeLog(WexUtils::TRACE, "SaveNotifyMsg: recv_id.empty() or platform.empty() or ssid.empty()");
    return false;
  }
  std::string content;
  if (!noticeContent(command, tenantId, fromUser, receiverId, name, frame, content)) return false;
  const std::string folder = NoticeFolder(dataPath_, tenantId, receiverId, platform);
  if (folder.empty()) {
    utils().writeLog(WexUtils::ERROR, "SaveNotifyMsg: createPathDirs");
    return false;
  }
  const std::string path = folder + "/" + name + kNoticeExtension;
  std::lock_guard<std::mutex> turn(fileTurn(path));
  if (WriteStoredFile(path, content, true)) return true;
  if (!utils().isExistsDir(folder)) utils().writeLog(WexUtils::ERROR, "SaveNotifyMsg: createPathDirs");
  return false;
}

std::vector<FileClaim> MessageStore::ClaimNotifyMsgs(uint16_t command, const std::string& tenantId,
                                                     const std::string& fromUser, const std::string& receiverId,
                                                     const std::vector<std::string>& platforms,
                                                     const std::string& name, WexNetIO::ResponseBuffer& frame,
                                                     const SameNotice& same, std::vector<NoticeFile>* made) const {
  std::vector<FileClaim> claims(platforms.size(), FileClaim::Failed);
  if (made) made->assign(platforms.size(), NoticeFile());
  std::string content;
  if (platforms.empty() || !noticeContent(command, tenantId, fromUser, receiverId, name, frame, content))
    return claims;
  std::string first;
  NoticeFile firstMade;
  for (std::size_t i = 0; i < platforms.size(); ++i) {
    const std::string folder = NoticeFolder(dataPath_, tenantId, receiverId, platforms[i]);
    if (folder.empty()) break;
    const std::string path = folder + "/" + name + kNoticeExtension;
    std::lock_guard<std::mutex> turn(fileTurn(path));
    // The later files hold the same text: the first under another name
    // costs the disk far less than a file of its own.
    NoticeFile mine = firstMade;
    Placed placed = first.empty() ? Placed::Failed : linkFile(first, path, folder, &content);
    if (placed == Placed::Failed) placed = placeFile(path, content, true, false, &mine);
    FileClaim claim = FileClaim::Failed;
    if (placed == Placed::Written) {
      claim = FileClaim::Created;
    } else if (placed == Placed::Exists) {
      StoredNotice found;
      const bool own = same && LoadNotifyMsg(path, found) && same(found);
      if (!own) claim = FileClaim::Taken;
      else if (placeFile(path, content, true, true, &mine) == Placed::Written) claim = FileClaim::Replaced;
    }
    claims[i] = claim;
    if (!OwnsFile(claim)) {
      if (claim == FileClaim::Taken)
        utils().writeLog(WexUtils::WARN, "MessageStore: notice %1% of %2% is another message's; it is kept",
                         name, receiverId);
      else if (!utils().isExistsDir(folder))
        utils().writeLog(WexUtils::ERROR, "SaveNotifyMsg: createPathDirs");
      break;
    }
    mine.path = path;
    if (made) (*made)[i] = mine;
    if (first.empty()) {
      first = path;
      firstMade = mine;
    }
  }
  return claims;
}

bool MessageStore::CopyNotifyMsg(const std::string& tenantId, const std::string& receiverId,
                                 const std::string& name, const std::string& from, const std::string& to) const {
  const std::string source = NoticeFolder(dataPath_, tenantId, receiverId, from);
  const std::string target = NoticeFolder(dataPath_, tenantId, receiverId, to);
  if (source.empty() || target.empty() || source == target || !IsPlainName(name)) return false;
  const std::string sourcePath = source + "/" + name + kNoticeExtension;
  const std::string targetPath = target + "/" + name + kNoticeExtension;
  std::lock_guard<std::mutex> turn(fileTurn(targetPath));
  const Placed linked = linkFile(sourcePath, targetPath, target, nullptr);
  if (linked != Placed::Failed) return linked == Placed::Written;
  // A file system without hard links: a copy of the text.
  std::string content;
  return readAll(sourcePath, content) && placeFile(targetPath, content, true, false) == Placed::Written;
}

bool MessageStore::DeleteNotifyMsg(const std::string& tenantId, const std::string& receiverId,
                                   const std::string& name, const std::string& platform) const {
  const std::string folder = NoticeFolder(dataPath_, tenantId, receiverId, platform);
  if (folder.empty() || !IsPlainName(name)) return false;
  const std::string path = folder + "/" + name + kNoticeExtension;
  std::lock_guard<std::mutex> turn(fileTurn(path));
  if (::unlink(path.c_str()) != 0) return false;
  NoteStoreRemoval(path);
  return true;
}

std::vector<std::string> MessageStore::ListNotifyMsgs(const std::string& tenantId,
                                                      const std::string& userId,
                                                      const std::string& platform) const {
  std::vector<std::string> paths;
  for (NoticeFile& f : ListNoticeFiles(tenantId, userId, platform)) paths.push_back(std::move(f.path));
  return paths;
}

std::vector<NoticeFile> MessageStore::ListNoticeFiles(const std::string& tenantId, const std::string& userId,
                                                      const std::string& platform) const {
  std::vector<NoticeFile> files;
  const std::string folder = NoticeFolder(dataPath_, tenantId, userId, platform);
  if (folder.empty()) return files;
  std::vector<std::pair<struct timespec, NoticeFile>> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != kNoticeExtension) continue;
    struct stat st {};
    // Gone since the listing, or no regular file (a link is not followed).
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    NoticeFile f;
    f.path = p.string();
    setIdentity(f, st);
    found.emplace_back(st.st_mtim, std::move(f));
  }
  if (ec) {
    utils().writeLog(WexUtils::ERROR, "MessageStore::ListNotifyMsgs: filesystem_error %1%", ec.message());
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec < b.first.tv_sec : a.first.tv_nsec < b.first.tv_nsec;
  });
  files.reserve(found.size());
  for (auto& f : found) files.push_back(std::move(f.second));
  return files;
}

bool MessageStore::RemoveNoticeFile(const NoticeFile& file) const {
  const std::string folder = folderOf(file.path);
  if (!IsPathUnder(dataPath_, folder) || folder.size() >= file.path.size()) return false;
  std::lock_guard<std::mutex> turn(fileTurn(file.path));
  return removeIdentified(file.path, file);
}

bool MessageStore::RemoveMadeFile(const NoticeFile& file) const {
  if (file.path.empty()) return false;
  const bool msgFile = file.path.size() > 4 && file.path.compare(file.path.size() - 4, 4, ".msg") == 0;
  if (!msgFile) return RemoveNoticeFile(file);
  const std::string folder = folderOf(file.path);
  if (!IsPathUnder(dataPath_, folder) || folder.size() >= file.path.size()) return false;
  std::lock_guard<std::mutex> turn(fileTurn(claimPathOf(file.path)));
  const bool removed = removeIdentified(file.path, file);
  removeClaimOf(file.path, file);
  return removed;
}

StoreRemoval MessageStore::RemoveNotifyMsgOf(const std::string& tenantId, const std::string& receiverId,
                                             const std::string& name, const std::string& platform,
                                             const SameNotice& of) const {
  const std::string folder = NoticeFolder(dataPath_, tenantId, receiverId, platform);
  if (folder.empty() || !IsPlainName(name)) return StoreRemoval::Failed;
  const std::string path = folder + "/" + name + kNoticeExtension;
  std::lock_guard<std::mutex> turn(fileTurn(path));
  std::string content;
  NoticeFile found;
  if (!readIdentified(path, content, found)) return errno == ENOENT ? StoreRemoval::Missing : StoreRemoval::Failed;
  StoredNotice notice;
  if (!parseNotice(content, notice) || !of || !of(notice)) return StoreRemoval::Another;
  return removeIdentified(path, found) ? StoreRemoval::Removed : StoreRemoval::Failed;
}

bool MessageStore::LoadNotifyMsg(const std::string& path, StoredNotice& notice) const {
  std::string content;
  return readAll(path, content) && parseNotice(content, notice);
}

bool MessageStore::parseNotice(const std::string& content, StoredNotice& notice) {
  std::string text;
  // A file that only looks compressed but does not inflate is taken as it is.
  const bool compressed = LooksCompressedStoredText(content) && InflateStoredText(content, text);
  const std::string& plain = compressed ? text : content;
  StoredNotice read;
  std::size_t pos = 0;
  const int64_t result = ParseMsgText(plain, pos, read.params, read.headers);
  // A plain notice without a stored header is one whose writing broke off.
  if (result < 0 || (!compressed && result == 0) || read.params.empty()) return false;
  read.command = static_cast<uint16_t>(ParseLeadingInt(read.params.front()));
  read.params.erase(read.params.begin());
  read.body = announcedBody(read.headers, plain, pos);
  notice = std::move(read);
  return true;
}

bool MessageStore::MarkNotifyMsgRead(const std::string& tenantId, const std::string& userId,
                                     const std::string& messageId, const std::string& readOn) const {
  const char* other = readOn == "pc" ? "mob" : readOn == "mob" ? "pc" : nullptr;
  const std::string folder = other ? NoticeFolder(dataPath_, tenantId, userId, other) : std::string();
  if (folder.empty() || !IsPlainName(messageId)) {
    utils().writeLog(WexUtils::ERROR,
                     "UpdateMsgNotifyOfOtherPlatform: ssid=%1%, recv_id=%2%, msg_id=%3%, resource=%4%",
                     tenantId, userId, messageId, readOn);
    return false;
  }
  const std::string path = folder + "/" + messageId + kNoticeExtension;
  std::lock_guard<std::mutex> turn(fileTurn(path));
  std::string text;
  bool compressed = false;
  if (!readPlain(path, text, &compressed)) {
    utils().writeLog(WexUtils::ERROR, "UpdateMsgNotifyOfOtherPlatform: fileStream.open error");
    return false;
  }
  MsgParams params;
  MsgHeaders headers;
  std::size_t pos = 0;
  if (ParseMsgText(text, pos, params, headers) < 1 || params.empty()) {
    utils().writeLog(WexUtils::ERROR, "UpdateMsgNotifyOfOtherPlatform: SerializeMsg error");
    return false;
  }
  const std::string body = announcedBody(headers, text, pos);
  headers["isreaded"] = "1";
  // The parameters begin with the stored command, so the line is rewritten
  // as it was: the command, a blank and the parameters.
  std::string rewritten;
  AppendMsgParamLine(rewritten, params);
  AppendMsgHeaders(rewritten, headers, compressed ? StoredHeaderRule::Message : form_.plainHeaders);
  if (!body.empty()) {
    rewritten += body;
    rewritten += '\n';
  }
  std::string content;
  if (compressed) {
    if (!CompressStoredText(rewritten, content)) return false;
  } else {
    content = std::move(rewritten);
  }
  return WriteStoredFile(path, content, false);
}

std::string MessageStore::MsgFilePath(const std::string& folder, const std::string& messageId) const {
  if (!IsMessageFolder(folder) || !IsPlainName(messageId)) return std::string();
  const std::size_t slash = folder.find('/');
  return dataPath_ + "/" + StoreIdFolder(folder.substr(0, slash)) + folder.substr(slash) + "/" +
         messageId + ".msg";
}

bool MessageStore::msgFileContent(const std::string& folder, const std::string& messageId, const MsgHeaders& headers,
                                  const std::string& body, std::string& path, std::string& content) const {
  path = MsgFilePath(folder, messageId);
  if (path.empty()) {
    utils().writeLog(WexUtils::WARN, "MessageStore::SaveMsgFile: folder %1% or message id %2% refused",
                     folder, messageId);
    return false;
  }
  std::string text;
  AppendMsgHeaders(text, headers, form_.compressed ? StoredHeaderRule::Message : form_.plainHeaders);
  text += body;
  text += '\n';
  return fileContent(std::move(text), content);
}

bool MessageStore::SaveMsgFile(const std::string& folder, const std::string& messageId,
                               const MsgHeaders& headers, const std::string& body) const {
  std::string path, content;
  return msgFileContent(folder, messageId, headers, body, path, content) && WriteStoredFile(path, content, true);
}

FileClaim MessageStore::ClaimMsgFile(const std::string& folder, const std::string& messageId,
                                     const MsgHeaders& headers, const std::string& body,
                                     const SameMsgFile& same, NoticeFile* made) const {
  std::string path, content;
  if (!msgFileContent(folder, messageId, headers, body, path, content)) return FileClaim::Failed;
  const std::string claim = claimPathOf(path);
  std::lock_guard<std::mutex> turn(fileTurn(claim));
  NoticeFile mine;
  mine.path = path;
  auto taken = [&] {
    utils().writeLog(WexUtils::WARN, "MessageStore: message file %1% is another message's; it is kept", path);
    return FileClaim::Taken;
  };
  auto owned = [&](FileClaim claimed) {
    if (made) *made = mine;
    return claimed;
  };
  // The claim first: of two sends of one id in any case, on any server,
  // one makes it.
  switch (placeFile(claim, content, true, false, &mine)) {
    case Placed::Written: break;
    case Placed::Failed: return FileClaim::Failed;
    case Placed::Exists: {
      // A claim made before: the same message's own only when its file
      // came from a send whose rows never came, under this very name (or
      // under none: the send stopped between the two names).
      std::string text;
      NoticeFile held;
      MsgHeaders found;
      std::size_t pos = 0;
      if (!readIdentified(claim, text, held)) return FileClaim::Failed;
      std::string plain;
      const std::string& parsed = LooksCompressedStoredText(text) && InflateStoredText(text, plain) ? plain : text;
      if (!same || ParseMsgHeaders(parsed, pos, found) < 0 || !same(found)) return taken();
      struct stat named {}, claimed {};
      const bool named_ = ::lstat(path.c_str(), &named) == 0;
      const bool underThisName = named_ && isFile(named, held);
      const bool underNone = !named_ && errno == ENOENT && ::lstat(claim.c_str(), &claimed) == 0 &&
                             claimed.st_nlink == 1;
      if (!underThisName && !underNone) return taken();
      return replaceBothNames(path, claim, content, &mine) ? owned(FileClaim::Replaced) : FileClaim::Failed;
    }
  }
  // The claim is this send's: its file under its own name follows, in the
  // same folder, which the flush of the claim makes durable with it.
  if (::link(claim.c_str(), path.c_str()) == 0) {
    NoteStoreWrite(path, folderOf(path), false, &content, claim);
    return owned(FileClaim::Created);
  }
  if (errno == EEXIST) {
    // A file of the name without a claim (written before claims were kept):
    // judged as the claim would be.
    MsgHeaders found;
    std::string foundBody;
    if (same && LoadMsgFile(folder, messageId, found, foundBody) && same(found) &&
        replaceBothNames(path, claim, content, &mine))
      return owned(FileClaim::Replaced);
    removeIdentified(claim, mine);
    return taken();
  }
  removeIdentified(claim, mine);
  return FileClaim::Failed;
}

StoreRemoval MessageStore::RemoveMsgFileOf(const std::string& folder, const std::string& messageId,
                                           const SameMsgFile& of) const {
  const std::string path = MsgFilePath(folder, messageId);
  if (path.empty()) return StoreRemoval::Failed;
  std::lock_guard<std::mutex> turn(fileTurn(claimPathOf(path)));
  std::string content;
  NoticeFile found;
  if (!readIdentified(path, content, found)) return errno == ENOENT ? StoreRemoval::Missing : StoreRemoval::Failed;
  std::string plain;
  const std::string& text = LooksCompressedStoredText(content) && InflateStoredText(content, plain) ? plain : content;
  MsgHeaders headers;
  std::size_t pos = 0;
  if (ParseMsgHeaders(text, pos, headers) < 0 || !of || !of(headers)) return StoreRemoval::Another;
  if (!removeIdentified(path, found)) return StoreRemoval::Failed;
  removeClaimOf(path, found);
  return StoreRemoval::Removed;
}

bool MessageStore::LoadMsgFile(const std::string& folder, const std::string& messageId,
                               MsgHeaders& headers, std::string& body) const {
  const std::string path = MsgFilePath(folder, messageId);
  std::string text;
  if (path.empty() || !readPlain(path, text)) return false;
  std::size_t pos = 0;
  MsgHeaders read;
  if (ParseMsgHeaders(text, pos, read) < 0) return false;
  body = text.substr(pos);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  headers = std::move(read);
  return true;
}

bool MessageStore::DeleteMsgFile(const std::string& folder, const std::string& messageId) const {
  const std::string path = MsgFilePath(folder, messageId);
  if (path.empty()) return false;
  std::lock_guard<std::mutex> turn(fileTurn(claimPathOf(path)));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || ::unlink(path.c_str()) != 0) return false;
  NoteStoreRemoval(path);
  NoticeFile gone;
  setIdentity(gone, st);
  removeClaimOf(path, gone);
  return true;
}

}  // namespace WexCommon
}  // namespace TorvikServer
