// One attachment of a message: the name the receiver sees (ending in "\"
// for a folder), the local path, the size and the last write time.
#pragma once

#include <cstdint>
#include <string>

namespace TorvikServer {
namespace WexCom {

struct CAttachItem {
  std::string name;
  std::string path;
  int64_t size = 0;
  int32_t folderFlag = 0;
  std::string msgId;
  int64_t sizeToSend = 0;
  std::string modifyDate;  // UTC, "%Y-%m-%d %H:%M:%S"
  int fd = -1;             // an open file, or -1

  CAttachItem() = default;
  // A copy holds no file.
  CAttachItem(const CAttachItem& other);
  CAttachItem& operator=(const CAttachItem& other);
  ~CAttachItem();

  bool IsFolder() const { return folderFlag != 0 || (!name.empty() && name.back() == '\\'); }
  // A regular file, opened for reading; -1 when it cannot be.
  int OpenRead() const;
  // Size, size to send and modify date from the open file.
  bool ReadFileInfo(int file);
  // Nothing for a folder; otherwise from the file on disk, when it opens.
  bool RefreshFileInfo();
  // "name/size/date".
  std::string GetKey() const;
  void CloseFile();
};

}  // namespace WexCom
}  // namespace TorvikServer
