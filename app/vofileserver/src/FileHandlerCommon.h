// The base of the file server's transfer handlers: the transfer key and
// record of the request, the five replies of the file protocol, and the
// bodies of the transfer commands. Every frame the file server sends
// carries the transfer key in _connect_id_, so the login server finds the
// client it is for.
#pragma once

#include <cstdint>
#include <string>

#include "DataCacheManager.h"
#include "FileInfoTable.h"
#include "FileServerConfig.h"
#include "common/HandlerCommon.h"

namespace TorvikServer {
namespace VoFileServer {

// What an FUPLOAD asks for, read once from its request.
struct UploadAsk {
  std::string ssid;
  std::string fguid;
  std::string fname;
  std::string fmd5;  // lower-cased; may be empty
  int64_t size = 0;
};

class FileHandlerCommon : public WexCommon::HandlerCommon {
 public:
  FileHandlerCommon();

  // A fresh reply of the request's command with the code as its only
  // parameter, the request's _ssid_, flag 1 and the request's sequence.
  void sendErrorReply(int code) override;
  void sendResponse() override;

  // ---- the replies (each starts from an empty reply) ----------------------------
  void setFCancelResponse(const std::string& fguid, const std::string& ferror);
  void setFDataResponse(const std::string& fguid, int64_t fpointer, const char* data,
                        std::size_t length);
  void setFInfoResponse(const std::string& fguid, const std::string& ferror,
                        const std::string& fname, const std::string& fmd5,
                        const std::string& fsize);
  void setFOkResponse(const std::string& fguid, const std::string& ferror);
  void setFStartResponse(const std::string& fguid, int64_t fpointer);

  // ---- the bodies --------------------------------------------------------------------
  void startUpload();     // 624
  void writeFileData();   // 625
  void cancelTransfer();  // 629
  void getFileInfo();     // 626
  void startDownload();   // 627
  void finishDownload();  // 628
  void revokeFile();      // 640
  // The push of a link's downloads after one of its writes completed.
  void sendNextBlocks(const WexNetIO::TcpConnectionPtr& link);
  // The item's next block into the reply (not sent): 0, or -1 when the
  // file could not be read.
  int prepareFileBlock(FileTransferItem& item);

  const std::string& connectId() const { return connect_id_; }

 protected:
  // Keeps the request and answers on its connection.
  void takeRequest(const WexNetIO::RequestBufferPtr& request);
  // The transfer key: _connect_id_, else the id of the connection.
  std::string transferKey() const;
  // The file GUID must be a plain name; otherwise 201 and false.
  bool acceptGuid();
  // The entry of the handlers that need the key's record: false (and 220)
  // when there is none.
  bool takeRecord();
  // The whole entry step of FDATA, FCANCEL and FOK: the request, the key's
  // record, a request that parsed, a plain GUID; false when refused.
  bool enterWithRecord(const WexNetIO::RequestBufferPtr& request);
  void answer();  // the request's sequence, then sent

  std::string connect_id_;
  FileDataCachePtr file_cache_;
  DataCacheManager& cache_;
  FileServerConfig& settings_;
  FileInfoTable table_;

 private:
  // A new item for this request (tenant, user, key, link).
  FileTransferItem newItem() const;
  // The row's stored file, when its path lies under the data folder.
  bool storedFile(const FileInfoItem& row, std::string& fullPath) const;
  bool storedFileExists(const FileInfoItem& row) const;
  // Deletes the row, and its stored file when no other unrevoked row of the
  // tenant has it.
  void dropRow(const std::string& ssid, const FileInfoItem& row);
  // The resume pass of an upload over the rows, in their order: true when
  // the FUPLOAD was answered or left to go on elsewhere (a row was taken,
  // its upload registered as resuming and its read-back left to the
  // workers, which answer; or it waits for an ended resume to let go of a
  // stored file, and runs again then); false: upload anew.
  bool resumeUpload(const UploadAsk& ask, const std::vector<FileInfoItem>& rows);
  // Takes the first resumable row from the index on for the ticket's
  // resume: claimed ("1"), in the journal, its stored file open for
  // writing and as long as recorded. Its index, or rows.size() when none
  // was taken (or the resume ended); a row tried and not taken is as it
  // was (or gone, with its file, when the file was not what the row says).
  // With waitFor, a stored file that an ended resume still holds ends the
  // pass with that resume in waitFor.
  std::size_t takeResumable(const std::string& ssid, const std::vector<FileInfoItem>& rows,
                            std::size_t from, FileDataCache& record, ResumeTicket& ticket,
                            DiskFilePtr& file, std::string& full, ResumeTicketPtr* waitFor);
  // A copy of this handler for the request, to go on with it elsewhere.
  std::shared_ptr<FileHandlerCommon> continuation() const;
  // A resume's read-back on the workers (FileUpload.cpp).
  struct ReadBack;
  // The digest of the taken row's stored bytes, then the upload takes data
  // from there and the client hears 627; a row whose bytes cannot be read
  // or stored goes, and the next one is tried, else a new upload.
  void readBack(ReadBack& job);
  // A job that failed, or stopped or was dropped with the server: unless
  // the upload was ended already, it leaves its record, its row is let go
  // and the client hears 629.
  void abandonReadBack(ReadBack& job);
  // A new upload of the asked content, and its answer.
  void uploadAnew(const UploadAsk& ask);
  void newUpload(const std::string& ssid, const FileInfoItem& image);
  // Registers the upload under the key unless the key uploads that GUID
  // already, or its link was lost before it was in the record (the loss
  // would not end it); the record it is in, null when refused.
  FileDataCachePtr registerUpload(const FileTransferItem& item);
  // Tells the clients of transfers a revoke ended.
  void tellEnded(const std::vector<EndedTransfer>& ended);
  // The revoke once the transfers it ended let go of the stored file: the
  // file deleted (unless other rows share it) and the answer.
  void finishRevoke(const FileInfoItem* row);

  // How often this FUPLOAD waited for ended resumes to let go of a file.
  int resumeWaits_ = 0;
};

// Installs a handler of a session command with an empty _connect_id_ on its
// replies, as every frame of the file server carries one.
template <typename Handler>
class ConnectIdStamped : public Handler {
 public:
  void sendResponse() override {
    this->setProperty("_connect_id_", std::string());
    Handler::sendResponse();
  }
};

}  // namespace VoFileServer
}  // namespace TorvikServer
