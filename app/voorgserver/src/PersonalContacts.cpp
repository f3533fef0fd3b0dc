// Users' personal contact groups and contacts: the rows of hs_friend_group
// and hs_friend, written first, and each user's contact view in the
// tenant's container, kept in step with them (through ChangeTenant, so a
// change made during a rebuild is in the rebuilt container too); and the two contact reads,
// the list with its sync id and the changed-contact details.
//
// A group is its hs_friend_group row plus a tie row of its owner in
// hs_friend (empty FRIEND_ID). Statements that change a group name its
// owner as well as its id: a user can file contacts under anyone's group
// id, and a group chosen by id alone would then be his to rename or
// delete.
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/TextHelpers.h"
#include "wexutils/MD5Encrypt.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::SqlQuoted;

// ---- the tenant database -------------------------------------------------------------------------

bool UserMgr::AddFriendGroupDB(const std::string& ssid, const std::string& ownerId, const std::string& groupName,
                               const std::string& groupId, const std::string& createTime) {
  // Writes the group row alone. The owner's tie row in hs_friend is a separate insert, for which
  // AddFriendDB takes an empty friendId.
  return db().InsertData(ssid, "INSERT INTO hs_friend_group (GROUP_ID, GROUP_NAME, GROUP_CREATE_DATE, USER_ID) "
                               "VALUES (" +
                                   SqlQuoted(groupId) + ", " + SqlQuoted(groupName) + ", " + SqlQuoted(createTime) +
                                   ", " + SqlQuoted(ownerId) + ")");
}

bool UserMgr::AddFriendDB(const std::string& ssid, const std::string& rowId, const std::string& ownerId,
                          const std::string& ownerName, const std::string& friendId, const std::string& friendName,
                          const std::string& groupId, const std::string& createTime) {
  return db().InsertData(ssid,
                         "INSERT INTO hs_friend (GID, USER_ID, USER_NAME, FRIEND_ID, FRIEND_NAME, GROUP_ID, "
                         "CREATE_DATE) VALUES (" +
                             SqlQuoted(rowId) + ", " + SqlQuoted(ownerId) + ", " + SqlQuoted(ownerName) + ", " +
                             SqlQuoted(friendId) + ", " + SqlQuoted(friendName) + ", " + SqlQuoted(groupId) + ", " +
                             SqlQuoted(createTime) + ")");
}

bool UserMgr::RenameFriendGroupDB(const std::string& ssid, const std::string& ownerId, const std::string& groupId,
                                  const std::string& newName) {
  return db().UpdateData(ssid, "UPDATE hs_friend_group SET GROUP_NAME = " + SqlQuoted(newName) +
                                   " WHERE GROUP_ID = " + SqlQuoted(groupId) + " AND USER_ID = " + SqlQuoted(ownerId));
}

// The old group is not a condition: the owner's row for this contact is moved wherever it was.
// friendId must not be empty, because the tie rows have an empty FRIEND_ID and the owner's would
// all match.
bool UserMgr::MoveFriendDB(const std::string& ssid, const std::string& ownerId, const std::string& friendId,
                           const std::string& /*oldGroupId*/, const std::string& newGroupId) {
  return db().UpdateData(ssid, "UPDATE hs_friend SET GROUP_ID = " + SqlQuoted(newGroupId) + " WHERE USER_ID = " +
                                   SqlQuoted(ownerId) + " AND FRIEND_ID = " + SqlQuoted(friendId));
}

namespace {

// One direction only, the owner's row for the contact. As with a move, an empty friendId would
// match the owner's tie rows.
std::string deleteFriendStatement(const std::string& ownerId, const std::string& friendId) {
  return "DELETE FROM hs_friend WHERE USER_ID = " + SqlQuoted(ownerId) + " AND FRIEND_ID = " + SqlQuoted(friendId);
}

}  // namespace

bool UserMgr::DeleteFriendDB(const std::string& ssid, const std::string& ownerId, const std::string& friendId) {
  return db().DeleteData(ssid, deleteFriendStatement(ownerId, friendId));
}

// Each user has his own row for the other. Both deletes run in one transaction, so a failure does
// not leave the contact on one side only.
bool UserMgr::DeleteFriendBothDB(const std::string& ssid, const std::string& ownerId, const std::string& friendId) {
  return db().ExecInTransaction(ssid, {deleteFriendStatement(ownerId, friendId),
                                       deleteFriendStatement(friendId, ownerId)});
}

// Removes the group row, then the tie row, then moves the contacts to no group. The tie row has to
// go before the update: the update blanks GROUP_ID, and a tie row changed that way would no longer
// be found by its group. Example: with contact F in group G, F's row stays and its group becomes
// ''.
bool UserMgr::DeleteFriendGroupDB(const std::string& ssid, const std::string& ownerId, const std::string& groupId) {
  const std::string owner = SqlQuoted(ownerId);
  const std::string group = SqlQuoted(groupId);
  // No transaction: a failing step leaves the earlier ones done, and the
  // cache is left alone.
  return db().DeleteData(ssid, "DELETE FROM hs_friend_group WHERE GROUP_ID = " + group + " AND USER_ID = " + owner) &&
         db().DeleteData(ssid, "DELETE FROM hs_friend WHERE USER_ID = " + owner + " AND GROUP_ID = " + group +
                                   " AND FRIEND_ID = ''") &&
         db().UpdateData(ssid,
                         "UPDATE hs_friend SET GROUP_ID = '' WHERE USER_ID = " + owner + " AND GROUP_ID = " + group);
}

// ---- the views -------------------------------------------------------------------------------------

bool UserMgr::DeleteCusGroup(const std::string& ssid, const std::string& ownerId, const std::string& groupId) {
  // The values are captured by copy, so the change does not depend on the caller's strings if it
  // is applied again to another container.
  return ChangeTenant(ssid, [ownerId, groupId](const UserListItemPtr& tenant) {
    return tenant->DeleteCusGroup(ownerId, groupId);
  });
}

bool UserMgr::RenameCusGroup(const std::string& ssid, const std::string& ownerId, const std::string& groupId,
                             const std::string& newName) {
  return ChangeTenant(ssid, [ownerId, groupId, newName](const UserListItemPtr& tenant) {
    return tenant->RenameCusGroup(ownerId, groupId, newName);
  });
}

bool UserMgr::GetCusUserInfoXml(const std::string& ssid, const std::string& ownerId, const std::string& since,
                                std::map<std::string, std::string>& xmls, IdSet& contactIds, bool full) const {
  // The pointer keeps this container alive for the whole read, even if another takes its place
  // meanwhile. A tenant that is not loaded gives false and leaves the outputs untouched.
  const auto tenant = GetUserListItem(ssid);
  return tenant && tenant->GetCusUserInfoXml(ownerId, since, xmls, contactIds, full);
}

// The client's sync id is not consulted: the full list and its id are produced on each call, and
// comparing the two ids is left to others.
bool UserMgr::GetCusUserListXml(const std::string& ssid, const std::string& /*clientSyncId*/,
                                const std::string& ownerId, std::string& xml, std::string& syncId,
                                bool /*flag*/) const {
  const auto tenant = GetUserListItem(ssid);
  return tenant && tenant->GetCusUserListXml(ownerId, xml, syncId);
}

CusViewItemPtr UserListItem::GetOrAddCusViewItem(const std::string& userId) {
  const std::string key = WexCommon::ToUpperCopy(userId);
  // Exclusive, because the map may gain an entry. The check and the creation are under one lock,
  // so two callers for the same user get the same view.
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // The index inserts an empty pointer for a new user, and it is filled before the lock is
  // released. The reference is used only under the lock; the caller gets a shared pointer of his
  // own.
  CusViewItemPtr& view = views_[key];
  if (!view) view = std::make_shared<CusViewItem>(ssid_, userId);
  return view;
}

// The first group of a user also creates his view, so no separate setup call is needed.
bool UserListItem::AddCusGroup(const std::string& userId, const std::string& name, const std::string& groupId,
                               const std::string& createTime) {
  return GetOrAddCusViewItem(userId)->CreateGroup(name, groupId, createTime);
}

// Not const, since asking about a user without a view creates an empty one.
bool UserListItem::HasCusGroupName(const std::string& userId, const std::string& name) {
  return GetOrAddCusViewItem(userId)->HasGroupName(name);
}

// Does not create a view: a user without one gives false. With a view the answer is true, whatever
// RemoveGroup found.
bool UserListItem::DeleteCusGroup(const std::string& userId, const std::string& groupId) {
  const CusViewItemPtr view = GetCusViewItem(userId);
  if (!view) return false;
  view->RemoveGroup(groupId);
  return true;
}

bool UserListItem::RenameCusGroup(const std::string& userId, const std::string& groupId, const std::string& name) {
  const CusViewItemPtr view = GetCusViewItem(userId);
  // The name is checked before the rename, so a name already in use in this view is refused and
  // the group keeps its old one.
  if (!view || view->HasGroupName(name)) return false;
  return view->RenameGroup(groupId, name);
}

bool UserListItem::GetCusUserInfoXml(const std::string& userId, const std::string& since,
                                     std::map<std::string, std::string>& xmls, IdSet& contactIds,
                                     bool full) const {
  const int64_t from = WexCommon::ParseLeadingInt(since);
  const CusViewItemPtr view = GetCusViewItem(userId);
  if (!view) return false;
  std::vector<std::string> ids;
  view->GetContactIds(ids);
  // Contacts without a user record in this tenant are skipped. The others go into contactIds even
  // when their details are unchanged, under the same upper-cased key that xmls uses.
  for (const auto& id : ids) {
    const std::string key = WexCommon::ToUpperCopy(id);
    const UserItemPtr user = GetUserItem(key, false);
    if (!user) continue;
    contactIds.insert(key);
    // Strictly later: with since "100", a contact changed at 100 is not sent again but one changed
    // at 101 is. A full read ignores the date.
    if (full || user->GetModifyDate() > from) xmls[key] = user->CachedUserXml();
  }
  return true;
}

bool UserListItem::GetCusUserListXml(const std::string& userId, std::string& xml, std::string& syncId) const {
  syncId.clear();
  // The answer for a user without a view, who is not an error here: he gets this empty list and
  // true.
  xml = "<l></l>";
  if (const CusViewItemPtr view = GetCusViewItem(userId)) xml = view->GetCusGroupXml();
  WexUtils::CMD5Encrypt md5;
  // The id is the MD5 of the text and its length in bytes, so an unchanged list keeps its id. The
  // empty list above has 7 bytes, so its id ends in "_7".
  syncId = md5.Encrypt(xml.data(), xml.size()) + "_" + std::to_string(xml.size());
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
