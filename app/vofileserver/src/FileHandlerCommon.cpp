/*
 * Builds and sends the replies of the transfer commands and does the entry checks they share. A
 * handler first takes the request, which supplies the connection to answer on, then settles the
 * transfer key and finds its record, and only then checks the request and its GUID. Each builder
 * empties the reply before filling it, so sequence and key are put on afterwards, by answer and
 * sendResponse. Without a connection nothing is sent.
 */
#include "FileHandlerCommon.h"

#include "common/DBManager.h"
#include "common/StoredFiles.h"
#include "wexnetio/TcpConnection.h"

namespace TorvikServer {
namespace VoFileServer {

FileHandlerCommon::FileHandlerCommon()
    : cache_(DataCacheManager::instance()), settings_(FileServerConfig::instance()) {}

void FileHandlerCommon::sendErrorReply(int code) {
  const std::string ssid = getProperty("_ssid_");
  resetResponse();
  if (request_buffer_) {
    setCommand(request_buffer_->command_);
    setSequence(request_buffer_->sequence_);
  }
  addParamInt(code);
  setProperty("_ssid_", ssid);
  setErrorFlag(1);
  sendResponse();
}

// The key is stamped last because the builders empty the reply; without a connection the reply is
// dropped silently.
void FileHandlerCommon::sendResponse() {
  if (!response_buffer_->connection_) return;
  setProperty("_connect_id_", connect_id_);
  HandlerCommon::sendResponse();
}

void FileHandlerCommon::setFCancelResponse(const std::string& fguid, const std::string& ferror) {
  resetResponse();
  setCommand(629);
  setProperty("fguid", fguid);
  setProperty("ferror", ferror);
}

// The content is copied, so the caller may release its buffer as soon as this returns.
void FileHandlerCommon::setFDataResponse(const std::string& fguid, int64_t fpointer,
                                         const char* data, std::size_t length) {
  resetResponse();
  setCommand(625);
  setProperty("fguid", fguid);
  setProperty("fpointer", std::to_string(fpointer));
  setProperty("charset", "UTF-8");
  setContentLength(static_cast<int64_t>(length));
  response_buffer_->content_.assign(data, length);
}

void FileHandlerCommon::setFInfoResponse(const std::string& fguid, const std::string& ferror,
                                         const std::string& fname, const std::string& fmd5,
                                         const std::string& fsize) {
  resetResponse();
  setCommand(630);
  setProperty("fguid", fguid);
  setProperty("ferror", ferror);
  setProperty("fname", fname);
  setProperty("fmd5", fmd5);
  setProperty("fsize", fsize);
}

void FileHandlerCommon::setFOkResponse(const std::string& fguid, const std::string& ferror) {
  resetResponse();
  setCommand(628);
  setProperty("fguid", fguid);
  setProperty("ferror", ferror);
}

void FileHandlerCommon::setFStartResponse(const std::string& fguid, int64_t fpointer) {
  resetResponse();
  setCommand(627);
  setProperty("fguid", fguid);
  setProperty("fpointer", std::to_string(fpointer));
}

void FileHandlerCommon::takeRequest(const WexNetIO::RequestBufferPtr& request) {
  request_buffer_ = request;
  if (request) response_buffer_->connection_ = request->connection_;
}

// A request that names no key falls back to its connection's id, so all such requests on one
// connection share a record; with neither, the key is empty.
std::string FileHandlerCommon::transferKey() const {
  const std::string key = getProperty("_connect_id_");
  if (!key.empty()) return key;
  return request_buffer_ && request_buffer_->connection_ ? request_buffer_->connection_->id()
                                                         : std::string();
}

bool FileHandlerCommon::acceptGuid() {
  if (WexCommon::IsPlainName(getProperty("fguid"))) return true;
  sendErrorReply(201);
  return false;
}

bool FileHandlerCommon::takeRecord() {
  connect_id_ = transferKey();
  file_cache_ = cache_.GetFileDataCache(connect_id_);
  if (file_cache_) return true;
  sendErrorReply(220);
  return false;
}

// The order decides the answer: a key without a record gets 220 even when its GUID is bad too,
// which alone would give 201. The key is set before any check, so refusals carry it as well.
bool FileHandlerCommon::enterWithRecord(const WexNetIO::RequestBufferPtr& request) {
  takeRequest(request);
  return takeRecord() && acceptRequest(request) && acceptGuid();
}

void FileHandlerCommon::answer() {
  if (request_buffer_) setSequence(request_buffer_->sequence_);
  sendResponse();
}

// Needs connect_id_ settled beforehand. The link's id is kept beside the link because
// sendNextBlocks picks a link's items by comparing ids.
FileTransferItem FileHandlerCommon::newItem() const {
  FileTransferItem item;
  item.ssid = getProperty("_ssid_");
  item.userId = getProperty("_userid_");
  item.key = connect_id_;
  if (request_buffer_ && request_buffer_->connection_) {
    item.link = request_buffer_->connection_;
    item.linkId = request_buffer_->connection_->id();
  }
  return item;
}

bool FileHandlerCommon::storedFile(const FileInfoItem& row, std::string& fullPath) const {
  return WexCommon::StoredFileFullPath(settings_.dataFolder, row.FileStorePath, fullPath);
}

// A row whose path is not accepted counts as having no file, and the disk is not asked.
bool FileHandlerCommon::storedFileExists(const FileInfoItem& row) const {
  std::string full;
  return storedFile(row, full) && DiskFileExists(full);
}

void FileHandlerCommon::dropRow(const std::string& ssid, const FileInfoItem& row) {
  DropFileRow(table_, settings_.dataFolder, ssid, row);
}

}  // namespace VoFileServer
}  // namespace TorvikServer
