// Fetches a file of the messaging server by path ("GET <path> HTTP/1.1" in
// the text framing) into a local file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CSyscCmderBase.h"
#include "DownloadTarget.h"

namespace TorvikServer {
namespace WexCom {

class CWebCmder : public CSyscCmderBase {
 public:
  // 1 when a reply other than "ERR" (for an HTTP reply: a 2xx status with
  // Content-Length) came whole and its body is in the local path.
  int DownloadWebFile(const std::string& path, const std::string& localPath, uint64_t owner,
                      int32_t option);
  bool OnReceiveBody(CXDTPRequest& reply, const char* bytes, std::size_t count) override;

 private:
  std::string m_strLocalPath;
  uint64_t m_hOwner = 0;
  int32_t m_nOption = 0;
  std::unique_ptr<DownloadTarget> download_;
};

}  // namespace WexCom
}  // namespace TorvikServer
