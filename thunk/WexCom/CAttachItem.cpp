/*
 * Carries the name, path, size and date of an attachment, together with a file descriptor that
 * belongs to one object alone. Copies take the description but never the descriptor, since two
 * destructors would otherwise close the same one.
 */
#include "CAttachItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "LocalFile.h"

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
  // Assignment closes this object's own file, as its path is about to change.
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

int CAttachItem::OpenRead() const { return openRegularFile(path); }

// Leaves the descriptor open for its caller. The sizes are already updated when an empty date
// makes it return false.
bool CAttachItem::ReadFileInfo(int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return false;
  size = sizeToSend = static_cast<int64_t>(st.st_size);
  modifyDate = utcText(st.st_mtime);
  return !modifyDate.empty();
}

bool CAttachItem::RefreshFileInfo() {
  if (IsFolder()) return true;
  const int file = OpenRead();
  // A file that cannot be opened keeps its earlier size and date, and the result is still true.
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
