// The file-list object ("WexCom.ADFileFind") and its entry view
// ("WexCom.ADFileItem"). The document session fills lists from the file-list
// replies of the document server; a list a program creates stays empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CFileInfoItem.h"
#include "WexComObject.h"

class TiXmlElement;

namespace TorvikServer {
namespace WexCom {

class CADFileFind : public WexComObject {
 public:
  // Replies nested deeper than this are not read (the XML parser recurses).
  static constexpr int kMaxDepth = 256;

  CADFileFind();

  // DISPIDs 1 to 9.
  HRESULT GetItemCount(int32_t& pnCount);
  HRESULT GetItemName(int32_t nIndex, std::u16string& pbszFileName);
  HRESULT IsDirectory(int32_t nIndex, int32_t& pnIsDir);
  HRESULT FindNextFile(DispatchPtr& pFileItem);
  HRESULT GetFileItem(int32_t nIndex, DispatchPtr& pFileItem);
  HRESULT GetItemAce(int32_t nIndex, int32_t& pnFileAce);
  HRESULT GetItemStyle(int32_t nIndex, int32_t& pnStyle);
  HRESULT GetItemID(int32_t nIndex, int32_t& pnID);
  HRESULT GetItemType(int32_t nIndex, int32_t& pnType);

  // Replaces the entries with those of a file-list reply body (ANSI code
  // page); the cursor keeps its place.
  void LoadFileList(const std::string& body);
  FileInfoItemPtr FindItem(int32_t classId, int32_t objId) const;
  const std::vector<FileInfoItemPtr>& items() const { return items_; }

 private:
  const CFileInfoItem* at(int32_t index) const;
  HRESULT view(DispatchPtr& pFileItem);
  void readItems(const TiXmlElement& element);
  void readFolder(const TiXmlElement& element);
  void readFile(const TiXmlElement& element);
  void readRoot(const TiXmlElement& element);

  std::vector<FileInfoItemPtr> items_;
  int64_t cursor_ = -1;
};

class CADFileItem : public WexComObject {
 public:
  explicit CADFileItem(FileInfoItemPtr item = nullptr);
  const FileInfoItemPtr& item() const { return item_; }

 private:
  FileInfoItemPtr item_;
};

// True when the text's elements nest no deeper than the limit (comments,
// processing instructions, CDATA and quoted attribute values skipped).
bool xmlDepthWithin(const std::string& text, int limit);

}  // namespace WexCom
}  // namespace TorvikServer
