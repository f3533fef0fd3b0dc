/*
 * Carries out the exchanges for a login, a root list or a file. Each builds a CXDTPResponse, sends
 * it over the inherited m_socket and reads a CXDTPRequest; an "ERR" reply leaves its code in
 * m_nErrorCode. For an upload, SendFileBody opens the file, ties the command to this object and
 * sends it, and OnWriteSendBuffer supplies the body piece by piece. For a download, download_ is
 * in place before the send, and OnReceiveBody passes the arriving bytes to it. The open file, its
 * counters and the notice fields belong to the object, so one transfer must end before the next
 * begins.
 */
#include "CDocCmder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "CBaseFun.h"
#include "CLinkLoginInfo.h"
#include "LocalFile.h"
#include "Command/CMyXDTPFun.h"
#include "Command/CXDTPRequest.h"
#include "Command/CXDTPResponse.h"

namespace TorvikServer {
namespace WexCom {

namespace {

constexpr uint64_t kPiece = 1024;
constexpr std::size_t kReadAheadBytes = 128 * 1024;

std::mutex& openMutex() {
  static std::mutex m;
  return m;
}

CDocCmder::OpenFile& openFileHook() {
  static CDocCmder::OpenFile hook;
  return hook;
}

int openForReading(const std::string& path) {
  // The hook is copied under the lock and run outside it, so a slow open holds up no other thread
  // and the hook may itself call setOpenFile.
  CDocCmder::OpenFile hook;
  {
    std::lock_guard<std::mutex> lock(openMutex());
    hook = openFileHook();
  }
  return hook ? regularFileDescriptor(hook(path)) : openRegularFile(path);
}

}  // namespace

// An empty function brings back the default way of opening.
void CDocCmder::setOpenFile(OpenFile open) {
  std::lock_guard<std::mutex> lock(openMutex());
  openFileHook() = std::move(open);
}

CDocCmder::~CDocCmder() {
  closeFile();
  removeCopy();
}

void CDocCmder::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void CDocCmder::removeCopy() {
  // The file goes first, since rmdir(2) removes only an empty folder; clearing both paths makes a
  // repeated call do nothing.
  if (!copyPath_.empty()) ::unlink(copyPath_.c_str());
  if (!copyFolder_.empty()) ::rmdir(copyFolder_.c_str());
  copyPath_.clear();
  copyFolder_.clear();
}

ProgressRequest CDocCmder::progress() const {
  ProgressRequest p;
  p.owner = m_hOwner;
  p.option = m_nOption;
  p.name = m_strDisplayName;
  p.command = m_strCommand;
  p.userParam = m_strUserParam;
  return p;
}

int CDocCmder::DocLogin() {
  if (!m_pLinkInfo || !ConnectServer()) return 0;
  CXDTPResponse command;
  command.SetCmdWord("DUSE");
  command.AddParam("L");
  command.AddParam("NON");
  command.AddParam(m_pLinkInfo->loginName);
  command.AddParam(m_pLinkInfo->password);
  command.SetProperty("CmdID", "1");
  command.SetPropertyInt("Flag", m_pLinkInfo->loginFlag);
  // From here on, a return of 0 with this code still 0 means that no "ERR" code came from the
  // server.
  m_nErrorCode = 0;
  CXDTPRequest reply;
  if (!m_socket.SendCommand(command) || !m_socket.ReceiveCommand(reply)) return 0;
  if (reply.GetCmdWord() == "DUSE") {
    if (reply.GetParam(0) != "OK") return 0;
    m_pLinkInfo->userId = clampToInt32(reply.GetParamInt(1));
    m_pLinkInfo->userName = reply.GetParam(3);
    for (const auto& p : reply.GetProperties()) {
      // The key is lower-cased, so names differing only in case share one entry and the later one
      // wins.
      m_pLinkInfo->properties[lowerAscii(p.first)] = p.second;
      if (equalNoCase(p.first, "Roles")) m_pLinkInfo->roles = p.second;
    }
    return 1;
  }
  if (reply.GetCmdWord() == "ERR") m_nErrorCode = clampToInt32(reply.GetParamInt(1));
  return 0;
}

// Sends the user id and roles that DocLogin stored, so the login comes first. The body argument
// changes only on success.
int CDocCmder::ListMyRoots(std::string& body) {
  if (!m_pLinkInfo || !ConnectServer()) return 0;
  CXDTPResponse command;
  command.SetCmdWord("DLRI");
  command.SetProperty("CmdID", "1");
  command.SetPropertyInt("UserID", m_pLinkInfo->userId);
  command.SetPropertyInt("Flag", m_pLinkInfo->loginFlag);
  command.SetProperty("Roles", m_pLinkInfo->roles);
  m_nErrorCode = 0;
  CXDTPRequest reply;
  if (!m_socket.SendCommand(command) || !m_socket.ReceiveCommand(reply)) return 0;
  if (reply.GetCmdWord() == "DLRI") {
    body = reply.GetBodyText();
    return 1;
  }
  if (reply.GetCmdWord() == "ERR") m_nErrorCode = clampToInt32(reply.GetParamInt(1));
  return 0;
}

int CDocCmder::DownloadFile(int32_t rootId, int32_t classId, int32_t objId,
                            const std::string& savePath, int32_t flag, uint64_t owner,
                            int32_t option, const std::string& userParam) {
  if (!ConnectServer()) return 0;
  CXDTPResponse command;
  command.SetCmdWord("DDNF");
  // Bit 16 is set whatever the caller passes: flag 4 goes out as 20.
  command.AddParamInt(flag | 16);
  command.SetProperty("CmdID", "1");
  command.SetPropertyInt("RootID", rootId);
  command.SetPropertyInt("ClassID", classId);
  command.SetPropertyInt("ObjID", objId);
  m_strSavePath = savePath;
  m_hOwner = owner;
  m_nOption = option;
  m_strUserParam = userParam;
  m_strDisplayName = CBaseFun::GetPathName(savePath);
  // progress() copies the fields set above, so they must be filled first; the target must exist
  // before the send, since body bytes arrive while the reply is still being read.
  download_.reset(new DownloadTarget(savePath, progress()));
  m_nErrorCode = 0;
  CXDTPRequest reply;
  const bool read = m_socket.SendCommand(command) && m_socket.ReceiveCommand(reply);
  // Taken off the object even when the exchange failed, so the body of a later reply cannot land
  // in this file.
  std::unique_ptr<DownloadTarget> target = std::move(download_);
  if (!read) return 0;
  if (reply.GetCmdWord() == "ERR") {
    m_nErrorCode = clampToInt32(reply.GetParamInt(1));
    return 0;
  }
  return target->finish(reply) ? 1 : 0;
}

bool CDocCmder::OnReceiveBody(CXDTPRequest& reply, const char* bytes, std::size_t count) {
  if (!download_) return true;
  download_->setTotal(static_cast<uint64_t>(reply.GetContentLength()));
  return download_->write(bytes, count);
}

// -1 marks failure and keeps it apart from a FileID of 0: UploadDataFile counts 0 as success,
// while the other two uploads turn -1 into 0.
int32_t CDocCmder::upload(CXDTPResponse& command, const std::string& filePath) {
  if (!SendFileBody(filePath, command)) return -1;
  CXDTPRequest reply;
  const int read = m_socket.ReceiveCommand(reply);
  closeFile();
  removeCopy();
  if (!read) return -1;
  if (reply.GetCmdWord() == "ERR") {
    m_nErrorCode = clampToInt32(reply.GetParamInt(1));
    return -1;
  }
  return clampToInt32(reply.GetPropertyInt("FileID"));
}

int32_t CDocCmder::UploadFileTo(int32_t rootId, int32_t parentClassId, int32_t parentObjId,
                                int32_t flag, uint64_t owner, int32_t option,
                                const std::string& userParam, const std::string& filePath,
                                const std::string& paramText, int32_t) {
  if (!m_pLinkInfo) return 0;
  CXDTPResponse command;
  // The caller's properties go in first, so a FileName among them can be read back below and the
  // ids of this upload are set after them.
  CBaseFun::SetPropsFromText(command, paramText);
  const std::string given = command.GetProperty("FileName");
  const std::string name = given.empty() ? CBaseFun::GetPathName(filePath) : given;
  command.SetCmdWord("DUPF");
  command.AddParamInt(flag | 16);
  command.SetPropertyInt("RootID", rootId);
  command.SetPropertyInt("PClassID", parentClassId);
  command.SetPropertyInt("PObjID", parentObjId);
  command.SetProperty("FileName", name);
  command.SetProperty("CmdID", "1");
  command.SetPropertyInt("UserID", m_pLinkInfo->userId);
  command.SetProperty("UserName", m_pLinkInfo->userName);
  m_hOwner = owner;
  m_nOption = option;
  m_strUserParam = userParam;
  m_strDisplayName = name;
  const int32_t id = upload(command, filePath);
  return id < 0 ? 0 : id;
}

int32_t CDocCmder::UploadFileOver(int32_t rootId, int32_t classId, int32_t objId, int32_t flag,
                                  uint64_t owner, int32_t option, const std::string& userParam,
                                  const std::string& filePath, const std::string& paramText,
                                  int32_t) {
  if (!m_pLinkInfo) return 0;
  CXDTPResponse command;
  CBaseFun::SetPropsFromText(command, paramText);
  command.SetCmdWord("DUPF");
  command.AddParamInt(flag | 16);
  command.SetPropertyInt("ClassID", classId);
  command.SetPropertyInt("ObjID", objId);
  command.SetProperty("CmdID", "1");
  command.SetPropertyInt("RootID", rootId);
  command.SetPropertyInt("UserID", m_pLinkInfo->userId);
  command.SetProperty("UserName", m_pLinkInfo->userName);
  m_hOwner = owner;
  m_nOption = option;
  m_strUserParam = userParam;
  m_strDisplayName.clear();
  const int32_t id = upload(command, filePath);
  return id < 0 ? 0 : id;
}

int CDocCmder::UploadDataFile(int32_t rootId, int32_t flag, uint64_t owner, int32_t option,
                              const std::string& userParam, const std::string& filePath,
                              const std::string& fileName, const std::string& dataPath, int32_t) {
  CXDTPResponse command;
  command.SetCmdWord("DUPF");
  command.AddParamInt(flag | 4096 | 8192);
  command.SetPropertyInt("RootID", rootId);
  command.SetProperty("FileName", fileName.empty() ? CBaseFun::GetPathName(filePath) : fileName);
  command.SetProperty("DataPath", dataPath);
  command.SetProperty("CmdID", "1");
  m_hOwner = owner;
  m_nOption = option;
  m_strUserParam = userParam;
  m_strDisplayName.clear();
  // An "ERR" answer is a failure, not an upload.
  return upload(command, filePath) < 0 ? 0 : 1;
}

bool CDocCmder::copyToPrivateFolder(const std::string& filePath, std::string& copy) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wexcom-XXXXXX";
  // mkdtemp makes the folder exclusively, owner-only.
  if (!::mkdtemp(&pattern[0])) return false;
  // Recorded at once, so removeCopy finds the folder whichever later step fails.
  copyFolder_ = pattern;
  std::string name = CBaseFun::GetPathName(filePath);
  // A folder name or a dot name cannot serve as the file's name in the private folder.
  if (name.empty() || name.back() == '\\' || name == "." || name == "..") name = "upload";
  copyPath_ = copyFolder_ + "/" + name;
  const int in = openForReading(filePath);
  if (in < 0) return false;
  const int out = ::open(copyPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    // The file was not created here, so removeCopy must not unlink that path; the folder is still
    // removed.
    copyPath_.clear();
    return false;
  }
  std::unique_ptr<char[]> block(new char[kReadAheadBytes]);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, block.get(), kReadAheadBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!writeAll(out, block.get(), static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // A write error may be reported only at close(2), so it counts as a failed copy.
  if (::close(out) != 0) ok = false;
  copy = copyPath_;
  return ok;
}

int CDocCmder::SendFileBody(const std::string& filePath, CXDTPResponse& command) {
  closeFile();
  removeCopy();
  fd_ = openForReading(filePath);
  if (fd_ < 0) {
    // A file another program holds may still be read through a copy.
    std::string copy;
    if (!copyToPrivateFolder(filePath, copy)) {
      removeCopy();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fd_ = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
      removeCopy();
      return 0;
    }
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    closeFile();
    return 0;
  }
  // The size is fixed at this point: bytes added to the file later are not sent, and
  // OnWriteSendBuffer returns 0 if the file turns out shorter.
  m_nFileLength = static_cast<int64_t>(st.st_size);
  m_nBytesRead = 0;
  // Empties the read-ahead window, which could still hold bytes of the previous file.
  readAt_ = readEnd_ = 0;
  command.SetBaseHandle(this);
  command.SetProperty("Content-Type", "Appliction/Download");
  command.SetProperty("Modified", utcText(st.st_mtime));
  command.SetContentLength(m_nFileLength);
  if (!ConnectServer()) return 0;
  m_nErrorCode = 0;
  const bool sent = m_socket.SendCommand(command);
  // The command belongs to the caller, so it keeps no pointer to this object after the send.
  command.SetBaseHandle(nullptr);
  return sent ? 1 : 0;
}

int CDocCmder::OnWriteSendBuffer(CXDTPResponse&, CAtBuffer& send) {
  if (fd_ < 0) return 0;
  const uint64_t length = static_cast<uint64_t>(m_nFileLength);
  if (m_nBytesRead >= length) return 0;
  // Pieces end at every 1024 bytes of the file, so the notices fall on
  // them, and never pass the declared length.
  uint64_t piece = std::min<uint64_t>(kPiece - m_nBytesRead % kPiece, length - m_nBytesRead);
  // With 1000 of 5000 bytes sent, the piece is the 24 up to 1024; with 4096 sent it is the last
  // 904. Less room in the buffer shortens it, and later calls make up the rest.
  piece = std::min<uint64_t>(piece, send.GetRoom());
  if (piece == 0) return 0;
  if (readAt_ == readEnd_) {
    if (!readAhead_) readAhead_.reset(new char[kReadAheadBytes]);
    ssize_t n;
    do {
      n = ::read(fd_, readAhead_.get(), kReadAheadBytes);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;  // the file ended before its declared length
    readAt_ = 0;
    readEnd_ = static_cast<std::size_t>(n);
  }
  // The window may hold less than a piece after a short read; the next call then refills it.
  const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(piece, readEnd_ - readAt_));
  send.Append(readAhead_.get() + readAt_, take);
  readAt_ += take;
  m_nBytesRead += take;
  // Bit 4 of the option and a non-zero owner ask for notices. A file of 2500 bytes gives them at
  // 1024, 2048 and 2500.
  if (m_hOwner != 0 && (m_nOption & 4) != 0 &&
      (m_nBytesRead % kPiece == 0 || m_nBytesRead == length))
    sendProgress(progress(), length, m_nBytesRead);
  // Closed once the last byte is in the send buffer, before the reply is awaited; a further call
  // then returns 0.
  if (m_nBytesRead == length) closeFile();
  return 1;
}

}  // namespace WexCom
}  // namespace TorvikServer
