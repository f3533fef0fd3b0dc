/*
 * Keeps the receivers and attachments of a message and turns them into the texts the send command
 * carries. Receivers are matched by login name and attachments by path, both ignoring case, and
 * the add methods search first so an entry is not listed twice. The lists are public, so code that
 * appends to them directly bypasses that check. Order of adding is kept, and it decides the order
 * in the joined texts and of the uploads.
 */
#include "CMsgItem.h"

#include "CBaseFun.h"
#include "Command/CMyXDTPFun.h"

namespace TorvikServer {
namespace WexCom {

int CMsgItem::AddReceiver(const std::string& loginName, const std::string& userName,
                          const std::string& text3, const std::string& text4,
                          const std::string& text5) {
  if (loginName.empty()) return 0;
  // A repeated receiver counts as success, but the texts of the first entry stay and the new ones
  // are dropped.
  if (FindReceiver(loginName) >= 0) return 1;
  m_arrReceiver.push_back({loginName, userName, text3, text4, text5});
  return 1;
}

int CMsgItem::FindReceiver(const std::string& loginName) const {
  if (loginName.empty()) return -1;
  for (std::size_t i = 0; i < m_arrReceiver.size(); ++i)
    if (equalNoCase(m_arrReceiver[i].loginName, loginName)) return static_cast<int>(i);
  return -1;
}

// Joins the login names with semicolons and no trailing one: "ann" and "bob" give "ann;bob", and
// no receivers give an empty text.
std::string CMsgItem::GetAllReceiver() const {
  std::string all;
  for (std::size_t i = 0; i < m_arrReceiver.size(); ++i) {
    if (i > 0) all += ';';
    all += m_arrReceiver[i].loginName;
  }
  return all;
}

int CMsgItem::AddAttach(const std::string& path, const std::string& displayName,
                        const std::string& msgId) {
  if (path.empty()) return 0;
  if (FindAttach(path) >= 0) return 1;
  auto item = std::make_unique<CAttachItem>();
  int folder = 0;
  item->name = displayName.empty() ? CBaseFun::GetPathName(path, folder) : displayName;
  item->folderFlag = folder;
  item->path = path;
  item->msgId = msgId;
  m_listAttach.push_back(std::move(item));
  return 1;
}

// Like AddAttach, but the caller supplies size and date, so the file itself need not be consulted
// here. With both given and the size not 0, GetAttachList does not refresh them.
int CMsgItem::AddAttachInfo(const std::string& path, int64_t size, const std::string& modifyDate,
                            const std::string& msgId) {
  if (path.empty()) return 0;
  if (FindAttach(path) >= 0) return 1;
  auto item = std::make_unique<CAttachItem>();
  int folder = 0;
  item->name = CBaseFun::GetPathName(path, folder);
  item->folderFlag = folder;
  item->path = path;
  item->size = item->sizeToSend = size;
  item->modifyDate = modifyDate;
  item->msgId = msgId;
  m_listAttach.push_back(std::move(item));
  return 1;
}

int CMsgItem::FindAttach(const std::string& path) const {
  if (path.empty()) return -1;
  for (std::size_t i = 0; i < m_listAttach.size(); ++i)
    if (equalNoCase(m_listAttach[i]->path, path)) return static_cast<int>(i);
  return -1;
}

// Removes only the first attachment with this name; files from different folders may share one.
int CMsgItem::RemoveAttach(const std::string& name) {
  if (name.empty()) return 0;
  for (auto it = m_listAttach.begin(); it != m_listAttach.end(); ++it) {
    if (equalNoCase((*it)->name, name)) {
      // Destroys the item, as the list owns it. The loop must end here because erase invalidates
      // the iterator.
      m_listAttach.erase(it);
      return 1;
    }
  }
  return 0;
}

void CMsgItem::RemoveAllAttach(const std::string& listName) {
  // A name other than "m_listAttach" leaves the attachments untouched.
  if (listName.empty() || listName == "m_listAttach") m_listAttach.clear();
}

std::string CMsgItem::GetAttachList() {
  std::string list;
  for (std::size_t i = 0; i < m_listAttach.size(); ++i) {
    CAttachItem& a = *m_listAttach[i];
    // Fills in missing facts before the key is built. This is why the method is not const, and an
    // empty file is looked up again on each call.
    if (a.modifyDate.empty() || a.size == 0) a.RefreshFileInfo();
    if (i > 0) list += '|';
    list += a.GetKey();
  }
  return list;
}

}  // namespace WexCom
}  // namespace TorvikServer
