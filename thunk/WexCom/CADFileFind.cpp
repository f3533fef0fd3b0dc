/*
 * Turns the XML of a file-list reply into a flat list of entries and serves it to automation
 * callers by index or through a cursor. LoadFileList converts the body to UTF-8, checks its
 * nesting with xmlDepthWithin, parses it and passes the FSML elements to readItems, which picks a
 * reader by element name. Folders recurse into readItems, so an entry's place in the list follows
 * document order and not its level. The entry views share ownership of their entries with the
 * list, so a view stays usable after the list is loaded again.
 */
#include "CADFileFind.h"

#include <cstring>
#include <limits>

#include "Command/CMyXDTPFun.h"
#include "wexutils/AnsiText.h"
#include "wexutils/TinyXml.h"

namespace TorvikServer {
namespace WexCom {

namespace {

// Trailing spaces are cut after the conversion, so "12  " reads as "12"; leading spaces stay.
std::string attributeText(const TiXmlAttribute& a) {
  std::string value = WexUtils::utf8ToAnsi(a.ValueStr());
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

int32_t attributeNumber(const TiXmlAttribute& a) { return readInt32(attributeText(a)); }

// The text of the element and everything in it, in document order.
void gatherText(const TiXmlNode& node, std::string& out) {
  for (const TiXmlNode* c = node.FirstChild(); c; c = c->NextSibling()) {
    if (c->ToText()) {
      out += c->ValueStr();
    } else if (c->ToElement()) {
      gatherText(*c, out);
    }
  }
}

std::string textContent(const TiXmlElement& element) {
  std::string utf8;
  gatherText(element, utf8);
  return WexUtils::utf8ToAnsi(utf8);
}

}  // namespace

// Scans the text without recursion, so it can run before the parser does. With a limit of 2, a
// start tag inside two open elements makes depth 3 and returns false at once; a self-closing tag
// there is not counted. Whether the tags match is left to the parser.
bool xmlDepthWithin(const std::string& text, int limit) {
  int depth = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skipPast = [&](const char* end) {
    const std::size_t at = text.find(end, i);
    i = at == std::string::npos ? n : at + std::strlen(end);
  };
  while (i < n) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    // The comment and CDATA tests must come before the plain "<!" test, which would stop at the
    // first ">" inside them and count tags in their content.
    if (text.compare(i, 4, "<!--") == 0) {
      skipPast("-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      skipPast("]]>");
    } else if (text.compare(i, 2, "<?") == 0) {
      skipPast("?>");
    } else if (text.compare(i, 2, "<!") == 0) {
      skipPast(">");
    } else if (text.compare(i, 2, "</") == 0) {
      --depth;
      skipPast(">");
    } else {
      // A start tag: to its end, past quoted values; "/>" closes it again.
      char quote = 0;
      bool closed = false;
      std::size_t j = i + 1;
      for (; j < n; ++j) {
        const char c = text[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          closed = j > i + 1 && text[j - 1] == '/';
          break;
        }
      }
      i = j < n ? j + 1 : n;
      if (!closed && ++depth > limit) return false;
    }
  }
  return true;
}

// Binds the DISPIDs to the methods below. The wrappers store the result whatever the HRESULT, so a
// bad index gives the caller 0, an empty name or an empty object along with S_FALSE.
CADFileFind::CADFileFind() {
  member(1, u"GetItemCount", {}, [this](std::vector<Variant>&, Variant& out) {
    int32_t n = 0;
    const HRESULT hr = GetItemCount(n);
    out = Variant(n);
    return hr;
  });
  member(2, u"GetItemName", {ParamKind::InLong}, [this](std::vector<Variant>& in, Variant& out) {
    std::u16string name;
    const HRESULT hr = GetItemName(in[0].asLong(), name);
    out = Variant(name);
    return hr;
  });
  using Getter = HRESULT (CADFileFind::*)(int32_t, int32_t&);
  // One wrapper serves the getters that take an index and give a number; get is copied into the
  // inner lambda because byIndex ends with the constructor.
  const auto byIndex = [this](DISPID id, const char16_t* name, Getter get) {
    member(id, name, {ParamKind::InLong}, [this, get](std::vector<Variant>& in, Variant& out) {
      int32_t value = 0;
      const HRESULT hr = (this->*get)(in[0].asLong(), value);
      out = Variant(value);
      return hr;
    });
  };
  byIndex(3, u"IsDirectory", &CADFileFind::IsDirectory);
  member(4, u"FindNextFile", {}, [this](std::vector<Variant>&, Variant& out) {
    DispatchPtr item;
    const HRESULT hr = FindNextFile(item);
    out = Variant(item);
    return hr;
  });
  member(5, u"GetFileItem", {ParamKind::InLong}, [this](std::vector<Variant>& in, Variant& out) {
    DispatchPtr item;
    const HRESULT hr = GetFileItem(in[0].asLong(), item);
    out = Variant(item);
    return hr;
  });
  byIndex(6, u"GetItemAce", &CADFileFind::GetItemAce);
  byIndex(9, u"GetItemStyle", &CADFileFind::GetItemStyle);
  byIndex(7, u"GetItemID", &CADFileFind::GetItemID);
  byIndex(8, u"GetItemType", &CADFileFind::GetItemType);
}

// The negative test comes first, since -1 cast to size_t would be a huge index. The raw pointer is
// good while the entry is in the list.
const CFileInfoItem* CADFileFind::at(int32_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return nullptr;
  return items_[static_cast<std::size_t>(index)].get();
}

HRESULT CADFileFind::GetItemCount(int32_t& pnCount) {
  pnCount = static_cast<int32_t>(items_.size());
  return S_OK;
}

HRESULT CADFileFind::GetItemName(int32_t nIndex, std::u16string& pbszFileName) {
  const CFileInfoItem* item = at(nIndex);
  pbszFileName = item ? wide(item->name) : std::u16string();
  return item ? S_OK : S_FALSE;
}

HRESULT CADFileFind::IsDirectory(int32_t nIndex, int32_t& pnIsDir) {
  const CFileInfoItem* item = at(nIndex);
  pnIsDir = item && item->isFolder() ? 1 : 0;
  return item ? S_OK : S_FALSE;
}

// Gives the entry at the cursor without moving it. The cursor is 64 bits wide, so it is checked
// before the cast to the 32-bit index; a negative one is turned away by at().
HRESULT CADFileFind::view(DispatchPtr& pFileItem) {
  const CFileInfoItem* item = cursor_ <= std::numeric_limits<int32_t>::max()
                                  ? at(static_cast<int32_t>(cursor_))
                                  : nullptr;
  if (!item) {
    pFileItem = nullptr;
    return S_FALSE;
  }
  pFileItem = std::make_shared<CADFileItem>(items_[static_cast<std::size_t>(cursor_)]);
  return S_OK;
}

// Moves first and reads then: the cursor starts at -1, so with two entries the calls give entry 0,
// entry 1 and then S_FALSE. Calls past the end keep moving it, up to the 32-bit maximum.
HRESULT CADFileFind::FindNextFile(DispatchPtr& pFileItem) {
  if (cursor_ < std::numeric_limits<int32_t>::max()) ++cursor_;
  return view(pFileItem);
}

// Also sets where FindNextFile goes on: after index 5 it gives entry 6, and after -1 it starts
// again at entry 0. The cursor moves even when the index has no entry.
HRESULT CADFileFind::GetFileItem(int32_t nIndex, DispatchPtr& pFileItem) {
  cursor_ = nIndex;
  return view(pFileItem);
}

#define WEXCOM_ENTRY_FIELD(method, field)                         \
  HRESULT CADFileFind::method(int32_t nIndex, int32_t& value) {   \
    const CFileInfoItem* item = at(nIndex);                       \
    value = item ? item->field : 0;                               \
    return item ? S_OK : S_FALSE;                                 \
  }
WEXCOM_ENTRY_FIELD(GetItemAce, ace)
WEXCOM_ENTRY_FIELD(GetItemStyle, style)
WEXCOM_ENTRY_FIELD(GetItemID, objId)
WEXCOM_ENTRY_FIELD(GetItemType, type)
#undef WEXCOM_ENTRY_FIELD

FileInfoItemPtr CADFileFind::FindItem(int32_t classId, int32_t objId) const {
  // The first match wins. The pointer is shared with the list, so a change made through it shows
  // there too, which readRoot uses to merge.
  for (const FileInfoItemPtr& item : items_)
    if (item->classId == classId && item->objId == objId) return item;
  return nullptr;
}

void CADFileFind::LoadFileList(const std::string& body) {
  // Cleared before the checks: a body that is empty, too deep or malformed leaves an empty list
  // and not the old one.
  items_.clear();
  const std::string utf8 = WexUtils::ansiToUtf8(body);
  if (utf8.empty() || !xmlDepthWithin(utf8, kMaxDepth)) return;
  TiXmlDocument document;
  document.Parse(utf8.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document.Error()) return;
  const TiXmlElement* root = document.RootElement();
  if (!root) return;
  // The walk ends at the first child that is not an element, such as a comment, and siblings after
  // it are not read; readItems walks the same way.
  for (const TiXmlNode* child = root->FirstChild(); child && child->ToElement();
       child = child->NextSibling()) {
    if (child->ValueStr() == "FSML") readItems(*child->ToElement());
  }
}

void CADFileFind::readItems(const TiXmlElement& element) {
  for (const TiXmlNode* child = element.FirstChild(); child && child->ToElement();
       child = child->NextSibling()) {
    const TiXmlElement& e = *child->ToElement();
    const std::string& name = e.ValueStr();
    if (name == "FOLDER") {
      readFolder(e);
    } else if (name == "FILE") {
      readFile(e);
    } else if (name == "ROOT") {
      readRoot(e);
    } else if (name == "FSITEM") {
      // FSITEM names no kind of its own, so its ClassID picks the reader; without one, or with a
      // number not listed here, the element is skipped along with what it holds.
      int32_t classId = -1;
      bool found = false;
      for (const TiXmlAttribute* a = e.FirstAttribute(); a; a = a->Next()) {
        if (a->NameTStr() == "ClassID") {
          classId = attributeNumber(*a);
          found = true;
        }
      }
      if (!found) continue;
      if (classId == 100) {
        readFile(e);
      } else if (classId == 101 || classId == 105) {
        readFolder(e);
      } else if (classId == 102) {
        readRoot(e);
      }
    }
  }
}

void CADFileFind::readFolder(const TiXmlElement& element) {
  auto item = std::make_shared<CFileInfoItem>();
  // The text is the fallback name and includes that of nested elements; a Name attribute replaces
  // it, even with an empty value.
  item->name = textContent(element);
  item->classId = 1;
  item->haveSub = 0;
  for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next()) {
    const std::string& n = a->NameTStr();
    if (n == "bHaveSub") {
      if (attributeText(*a) == "1") item->haveSub = 1;
    } else if (n == "ObjID") {
      item->objId = attributeNumber(*a);
    } else if (n == "Flag") {
      item->flag = attributeNumber(*a);
    } else if (n == "Name") {
      item->name = attributeText(*a);
    } else if (n == "ClassID") {
      item->classId = attributeNumber(*a);
    } else if (n == "Style") {
      item->style = attributeNumber(*a);
    } else if (n == "CreateDate") {
      item->createDate = attributeText(*a);
    } else if (n == "CreatorName") {
      item->creatorName = attributeText(*a);
    }
  }
  // A ClassID of 0 or below counts as a plain folder; a positive one is kept, so 105 stays 105.
  if (item->classId <= 0) item->classId = kClassFolder;
  item->displayName = item->name;
  items_.push_back(item);
  readItems(element);
}

void CADFileFind::readFile(const TiXmlElement& element) {
  auto item = std::make_shared<CFileInfoItem>();
  item->name = textContent(element);
  item->classId = kClassFile;
  item->haveSub = 0;
  for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next()) {
    const std::string& n = a->NameTStr();
    if (n == "ObjID") {
      item->objId = attributeNumber(*a);
    } else if (n == "Name") {
      item->name = attributeText(*a);
    } else if (n == "Ver") {
      item->version = attributeText(*a);
    } else if (n == "CreateDate") {
      item->createDate = attributeText(*a);
    } else if (n == "CreatorName") {
      item->creatorName = attributeText(*a);
    } else if (n == "FileSize") {
      item->fileSize = readInt64(attributeText(*a));
    }
  }
  // A file without a name is dropped, whereas readFolder keeps a nameless folder.
  if (item->name.empty()) return;
  item->displayName = item->name;
  items_.push_back(item);
}

void CADFileFind::readRoot(const TiXmlElement& element) {
  auto item = std::make_shared<CFileInfoItem>();
  item->classId = kClassRoot;
  for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next()) {
    const std::string& n = a->NameTStr();
    if (n == "ObjID") {
      item->objId = attributeNumber(*a);
    } else if (n == "Type") {
      item->type = attributeNumber(*a);
    } else if (n == "Style") {
      item->style = attributeNumber(*a);
    } else if (n == "Name") {
      item->name = attributeText(*a);
    } else if (n == "DispName") {
      item->displayName = attributeText(*a);
    } else if (n == "Ace") {
      item->ace = attributeNumber(*a);
    } else if (n == "RootSize") {
      item->rootSize = attributeNumber(*a);
    } else if (n == "UsedSize") {
      item->usedSize = attributeNumber(*a);
    }
  }
  // A root listed twice stays one entry: the ace bits are joined, so 1 and 4 make 5, and the other
  // values of the repeat are dropped. This comes before the name test, so a repeat without a name
  // still adds its bits.
  if (const FileInfoItemPtr known = FindItem(kClassRoot, item->objId)) {
    known->ace |= item->ace;
    return;
  }
  if (item->name.empty()) return;
  if (item->displayName.empty()) item->displayName = item->name;
  items_.push_back(item);
}

// Reads the entry at the time of each property call, so a later change to it shows. Without an
// entry the texts are empty and the numbers 0. The settable flag decides whether a property gets
// ignored() as its setter or none.
CADFileItem::CADFileItem(FileInfoItemPtr item) : item_(std::move(item)) {
  const auto text = [this](DISPID id, const char16_t* name, std::string CFileInfoItem::*field,
                           bool settable) {
    property(id, name,
             [this, field](Variant& out) {
               out = Variant(item_ ? wide((*item_).*field) : std::u16string());
               return S_OK;
             },
             ParamKind::InString, settable ? ignored() : nullptr);
  };
  const auto number = [this](DISPID id, const char16_t* name, int32_t CFileInfoItem::*field,
                             bool settable) {
    property(id, name,
             [this, field](Variant& out) {
               out = Variant(item_ ? (*item_).*field : 0);
               return S_OK;
             },
             ParamKind::InLong, settable ? ignored() : nullptr);
  };
  text(1, u"sName", &CFileInfoItem::name, false);
  number(2, u"bHaveSub", &CFileInfoItem::haveSub, false);
  property(3, u"bIsFolder", [this](Variant& out) {
    out = Variant(item_ && item_->isFolder() ? 1 : 0);
    return S_OK;
  });
  text(4, u"sPath", &CFileInfoItem::path, true);
  number(5, u"nAce", &CFileInfoItem::ace, true);
  text(6, u"sDisplayName", &CFileInfoItem::displayName, true);
  number(7, u"bRootRemove", &CFileInfoItem::rootFlag, true);
  number(8, u"nShareRootFlag", &CFileInfoItem::rootFlag, true);
  number(9, u"nObjID", &CFileInfoItem::objId, true);
  text(10, u"sGUID", &CFileInfoItem::guid, true);
  number(11, u"nFlag", &CFileInfoItem::flag, false);
  number(12, u"nClassID", &CFileInfoItem::classId, true);
  number(13, u"nStyle", &CFileInfoItem::style, true);
  text(14, u"strVer", &CFileInfoItem::version, true);
  property(15, u"nFileSize",
           [this](Variant& out) {
             out = Variant(static_cast<int64_t>(item_ ? item_->fileSize : 0));
             return S_OK;
           },
           ParamKind::InLongLong, ignored());
  text(16, u"sCreateDate", &CFileInfoItem::createDate, true);
  text(17, u"sCreatorName", &CFileInfoItem::creatorName, true);
}

}  // namespace WexCom
}  // namespace TorvikServer
