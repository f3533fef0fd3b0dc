// One entry of a file list: a root, a folder or a file of the document
// store. Shared by the list and every view of it, so a view stays readable
// after the list is reloaded or released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace TorvikServer {
namespace WexCom {

// Class ids as the list treats them; only a folder counts as a directory.
constexpr int32_t kClassFile = 100;
constexpr int32_t kClassRoot = 102;
constexpr int32_t kClassFolder = 105;

struct CFileInfoItem {
  std::string name;
  std::string displayName;
  std::string path;
  int32_t haveSub = 0;
  std::string creatorName;
  std::string createDate;
  std::string version;
  int32_t type = 0;  // set by roots only
  int32_t ace = 0;
  int32_t usedSize = -1;
  int32_t rootFlag = 0;
  int32_t rootSize = -1;
  int32_t style = 0;
  int32_t flag = 0;
  int32_t classId = -1;
  int32_t objId = 0;
  std::string guid;
  int64_t fileSize = -1;

  bool isFolder() const { return classId == kClassFolder; }
};

using FileInfoItemPtr = std::shared_ptr<CFileInfoItem>;

}  // namespace WexCom
}  // namespace TorvikServer
