#include "CAttachItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace TorvikServer {
namespace WexCom {

CAttachItem::CAttachItem(const CAttachItem& other)
    : name(other.name),
      path(other.path),
      size(other.size),
      folderFlag(other.folderFlag),
      msgId(other.msgId),
      sizeToSend(other.sizeToSend),
      modifyDate(other.modifyDate) {}

CAttachItem& CAttachItem::operator=(const CAttachItem& other) {
  if (this == &other) return *this;
  CloseFile();
  name = other.name;
  path = other.path;
  size = other.size;
  folderFlag = other.folderFlag;
  msgId = other.msgId;
  sizeToSend = other.sizeToSend;
  modifyDate = other.modifyDate;
  return *this;
}

CAttachItem::~CAttachItem() { CloseFile(); }

void CAttachItem::CloseFile() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int CAttachItem::OpenRead() const {
  if (path.empty()) return -1;
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  struct stat st {};
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(file);
    return -1;
  }
  return file;
}

bool CAttachItem::ReadFileInfo(int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return false;
  size = sizeToSend = static_cast<int64_t>(st.st_size);
  std::tm tm{};
  const time_t when = st.st_mtime;
  if (!::gmtime_r(&when, &tm)) return false;
  char text[64];
  if (!std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm)) return false;
  modifyDate = text;
  return true;
}

bool CAttachItem::RefreshFileInfo() {
  if (IsFolder()) return true;
  const int file = OpenRead();
  if (file < 0) return true;
  ReadFileInfo(file);
  ::close(file);
  return true;
}

std::string CAttachItem::GetKey() const {
  return name + "/" + std::to_string(size) + "/" + modifyDate;
}

}  // namespace WexCom
}  // namespace TorvikServer
