/*
 * Downloads a file by sending a GET command and streaming the reply's body into a local target.
 * DownloadWebFile creates the target and starts the exchange, OnReceiveBody writes the pieces, and
 * finish decides the result once the reply is judged good. The target exists only for the length
 * of one exchange.
 */
#include "CWebCmder.h"

#include "CBaseFun.h"
#include "Command/CMyXDTPFun.h"
#include "Command/CXDTPRequest.h"
#include "Command/CXDTPResponse.h"

namespace TorvikServer {
namespace WexCom {

int CWebCmder::DownloadWebFile(const std::string& path, const std::string& localPath,
                               uint64_t owner, int32_t option) {
  if (!ConnectServer()) return 0;
  CXDTPResponse command;
  command.SetCmdWord("GET");
  command.AddParam(path);
  command.AddParam("HTTP/1.1");
  m_strLocalPath = localPath;
  m_hOwner = owner;
  m_nOption = option;
  m_nErrorCode = 0;
  ProgressRequest progress;
  progress.owner = owner;
  progress.option = option;
  progress.name = CBaseFun::GetPathName(localPath);
  progress.command = m_strCommand;
  // Must be in place before the reply is read, because OnReceiveBody writes into it while the body
  // arrives.
  download_.reset(new DownloadTarget(localPath, progress));
  CXDTPRequest reply;
  const bool read = m_socket.SendCommand(command) && m_socket.ReceiveCommand(reply);
  // Taken out of the member at once, so every return below releases the target and a later body
  // finds none.
  std::unique_ptr<DownloadTarget> target = std::move(download_);
  if (!read) return 0;
  const std::string& word = reply.GetCmdWord();
  if (word == "ERR") return 0;
  // Only HTTP replies have a status to test: 206 with a length passes, 304 does not. Other reply
  // words go straight to finish.
  if (word == "HTTP/1.0" || word == "HTTP/1.1") {
    const int64_t status = reply.GetParamInt(0);
    if (status < 200 || status > 299 || reply.GetProperty("Content-Length").empty()) return 0;
  }
  return target->finish(reply) ? 1 : 0;
}

bool CWebCmder::OnReceiveBody(CXDTPRequest& reply, const char* bytes, std::size_t count) {
  // Without a download under way the body is accepted and dropped, so the exchange can go on.
  if (!download_) return true;
  download_->setTotal(static_cast<uint64_t>(reply.GetContentLength()));
  return download_->write(bytes, count);
}

}  // namespace WexCom
}  // namespace TorvikServer
