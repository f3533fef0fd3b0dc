// The document-store session's sender for what a plain command and reply
// cannot express: the login, the list of the user's roots, the download of
// a stored file and the three forms of upload, whose file goes out from
// disk as the command body with progress notices to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CSyscCmderBase.h"
#include "DownloadTarget.h"

namespace TorvikServer {
namespace WexCom {

class CDocCmder : public CSyscCmderBase {
 public:
  CDocCmder() = default;
  ~CDocCmder() override;

  // "DUSE": 1 on an "OK" answer, which fills the link's user id, user name,
  // properties and roles.
  int DocLogin();
  // "DLRI": 1 and the reply's body text.
  int ListMyRoots(std::string& body);
  // "DDNF": 1 when a reply other than "ERR" came whole and its body is in
  // the save path (through a temporary file beside it).
  int DownloadFile(int32_t rootId, int32_t classId, int32_t objId, const std::string& savePath,
                   int32_t flag, uint64_t owner, int32_t option, const std::string& userParam);
  // "DUPF" into a folder; the reply's FileID (0 on failure or "ERR").
  int32_t UploadFileTo(int32_t rootId, int32_t parentClassId, int32_t parentObjId, int32_t flag,
                       uint64_t owner, int32_t option, const std::string& userParam,
                       const std::string& filePath, const std::string& paramText, int32_t extra);
  // "DUPF" over a stored file; the reply's FileID.
  int32_t UploadFileOver(int32_t rootId, int32_t classId, int32_t objId, int32_t flag,
                         uint64_t owner, int32_t option, const std::string& userParam,
                         const std::string& filePath, const std::string& paramText,
                         int32_t extra);
  // "DUPF" of a data file: 1 when a reply other than "ERR" was read.
  int UploadDataFile(int32_t rootId, int32_t flag, uint64_t owner, int32_t option,
                     const std::string& userParam, const std::string& filePath,
                     const std::string& fileName, const std::string& dataPath, int32_t extra);

  // Opens the file (or a private copy of it when it cannot be opened),
  // declares it as the command's body and sends the command: 1 when sent.
  int SendFileBody(const std::string& filePath, CXDTPResponse& command);

  int OnWriteSendBuffer(CXDTPResponse& command, CAtBuffer& send) override;
  bool OnReceiveBody(CXDTPRequest& reply, const char* bytes, std::size_t count) override;

  // How a file to upload is opened (open(2) read-only by default); tests
  // make the first attempt fail.
  using OpenFile = std::function<int(const std::string& path)>;
  static void setOpenFile(OpenFile open);

 private:
  int32_t upload(CXDTPResponse& command, const std::string& filePath);
  bool copyToPrivateFolder(const std::string& filePath, std::string& copy);
  void closeFile();
  void removeCopy();
  ProgressRequest progress() const;

  int fd_ = -1;
  uint64_t m_nBytesRead = 0;
  std::string m_strSavePath;
  uint64_t m_hOwner = 0;
  int32_t m_nOption = 0;
  std::string m_strUserParam;
  std::string m_strDisplayName;
  int64_t m_nFileLength = 0;
  std::string copyFolder_;
  std::string copyPath_;
  // Reads ahead of the 1024-byte pieces in larger blocks.
  std::unique_ptr<char[]> readAhead_;
  std::size_t readAt_ = 0;
  std::size_t readEnd_ = 0;
  std::unique_ptr<DownloadTarget> download_;
};

}  // namespace WexCom
}  // namespace TorvikServer
