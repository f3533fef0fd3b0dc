/*
 * Keeps one user's contacts and groups in two maps keyed by upper-cased id, and writes them out as
 * XML with names taken from the tenant's directory. The changing operations are chains of small
 * steps, each taking and releasing the view lock itself. That mutex is not recursive, so code
 * holding it must not call GetUser, GetGroup or HasGroupName. Steps that need a contact's current
 * group run before the step that overwrites or erases it.
 */
#include "CusViewItem.h"

#include "UserListItem.h"
#include "UserMgr.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::EscapeXml;

namespace {

using Lock = std::lock_guard<std::mutex>;

}  // namespace

// ---- CusUserItem ---------------------------------------------------------------

CusUserItem::~CusUserItem() = default;

// Getters return a copy made under the lock, so the caller's string stays whole while another
// thread sets the field.
std::string CusUserItem::GetFriendId() const {
  Lock lock(mutex_);
  return FRIEND_ID;
}
void CusUserItem::SetFriendId(const std::string& v) {
  Lock lock(mutex_);
  FRIEND_ID = v;
}
std::string CusUserItem::GetCreateDate() const {
  Lock lock(mutex_);
  return CREATE_DATE;
}
void CusUserItem::SetCreateDate(const std::string& v) {
  Lock lock(mutex_);
  CREATE_DATE = v;
}
std::string CusUserItem::GetGroupId() const {
  Lock lock(mutex_);
  return GROUP_ID;
}
// Changes the contact's side of the filing only; the caller changes the group's member set, as
// MoveUser and DetachGroupMembers do.
void CusUserItem::SetGroupId(const std::string& v) {
  Lock lock(mutex_);
  GROUP_ID = v;
}

// ---- CusGroupItem --------------------------------------------------------------

CusGroupItem::CusGroupItem() : GROUP_CREATE_DATE(WexCommon::NowMicrosText()) {}

CusGroupItem::~CusGroupItem() = default;

std::string CusGroupItem::GetGroupId() const {
  Lock lock(mutex_);
  return GROUP_ID;
}
// Does not move the group within a view's map, where it stays under the id it had when stored.
// CreateGroup therefore sets the id first.
void CusGroupItem::SetGroupId(const std::string& v) {
  Lock lock(mutex_);
  GROUP_ID = v;
}
std::string CusGroupItem::GetGroupName() const {
  Lock lock(mutex_);
  return GROUP_NAME;
}
void CusGroupItem::SetGroupName(const std::string& v) {
  Lock lock(mutex_);
  GROUP_NAME = v;
}
std::string CusGroupItem::GetCreateDate() const {
  Lock lock(mutex_);
  return GROUP_CREATE_DATE;
}
void CusGroupItem::SetCreateDate(const std::string& v) {
  Lock lock(mutex_);
  GROUP_CREATE_DATE = v;
}

// Adding an id twice, or once as ab1 and once as AB1, leaves the single entry AB1.
void CusGroupItem::AddMember(const std::string& id) {
  const std::string key = WexCommon::ToUpperCopy(id);
  Lock lock(mutex_);
  members_.insert(key);
}

void CusGroupItem::RemoveMember(const std::string& id) {
  const std::string key = WexCommon::ToUpperCopy(id);
  Lock lock(mutex_);
  members_.erase(key);
}

// Replaces what out held. The copy lets DetachGroupMembers walk the members and lock their
// contacts without holding this group's lock.
void CusGroupItem::GetMembers(std::set<std::string>& out) const {
  Lock lock(mutex_);
  out = members_;
}

void CusGroupItem::ClearMembers() {
  Lock lock(mutex_);
  members_.clear();
}

// Reads the fields directly, because the getters would lock the same mutex a second time.
std::string CusGroupItem::GetGroupXml() const {
  Lock lock(mutex_);
  return "<g s1=\"" + GROUP_ID + "\" s2=\"" + EscapeXml(GROUP_NAME) + "\" s3=\"" + GROUP_CREATE_DATE + "\"/>";
}

// ---- CusViewItem ----------------------------------------------------------------

CusViewItem::CusViewItem(const std::string& ssid, const std::string& userId) : SSID(ssid), USER_ID(userId) {}

CusViewItem::~CusViewItem() = default;

std::string CusViewItem::GetSSID() const {
  Lock lock(fieldMutex_);
  return SSID;
}
void CusViewItem::SetSSID(const std::string& v) {
  Lock lock(fieldMutex_);
  SSID = v;
}
std::string CusViewItem::GetUserId() const {
  Lock lock(fieldMutex_);
  return USER_ID;
}
void CusViewItem::SetUserId(const std::string& v) {
  Lock lock(fieldMutex_);
  USER_ID = v;
}

// Null for an unknown id. The shared pointer keeps the record alive after the lock is released,
// even if EraseUser drops it from the map.
CusUserItemPtr CusViewItem::GetUser(const std::string& id) const {
  const std::string key = WexCommon::ToUpperCopy(id);
  Lock lock(mutex_);
  const auto found = users_.find(key);
  return found == users_.end() ? CusUserItemPtr() : found->second;
}

bool CusViewItem::HasUser(const std::string& id) const { return GetUser(id) != nullptr; }

CusGroupItemPtr CusViewItem::GetGroup(const std::string& id) const {
  const std::string key = WexCommon::ToUpperCopy(id);
  Lock lock(mutex_);
  const auto found = groups_.find(key);
  return found == groups_.end() ? CusGroupItemPtr() : found->second;
}

bool CusViewItem::HasGroup(const std::string& id) const { return GetGroup(id) != nullptr; }

bool CusViewItem::HasGroupName(const std::string& name) const {
  // Under the view lock: groups are added and removed while others look.
  Lock lock(mutex_);
  // Names are not keys, so every group may have to be looked at. Each name is read under the
  // group's own lock, taken inside the view lock and not the other way round.
  for (const auto& g : groups_)
    if (WexCommon::CompareNoCase(g.second->GetGroupName(), name) == 0) return true;
  return false;
}

void CusViewItem::AddGroup(const CusGroupItemPtr& group) {
  // Tested before the view lock is taken, since HasGroupName takes it too.
  if (!group || HasGroupName(group->GetGroupName())) return;
  const std::string key = WexCommon::ToUpperCopy(group->GetGroupId());
  Lock lock(mutex_);
  groups_[key] = group;
}

// The group is filled before it enters the map, so no other thread finds it half set. It starts
// without members, also when it replaces a group.
bool CusViewItem::CreateGroup(const std::string& name, const std::string& id, const std::string& createDate) {
  auto group = std::make_shared<CusGroupItem>();
  group->SetGroupName(name);
  group->SetGroupId(id);
  group->SetCreateDate(createDate);
  const std::string key = WexCommon::ToUpperCopy(id);
  Lock lock(mutex_);
  groups_[key] = group;
  return true;
}

// The map is keyed by id, so a new name leaves it untouched. The name is not compared with those
// of other groups.
bool CusViewItem::RenameGroup(const std::string& id, const std::string& name) {
  const auto group = GetGroup(id);
  if (!group) return false;
  group->SetGroupName(name);
  return true;
}

// The members are copied before the set is cleared, as the copy is what leads to the contacts to
// reset. Ids without a contact are passed over.
void CusViewItem::DetachGroupMembers(const std::string& id) {
  const auto group = GetGroup(id);
  if (!group) return;
  std::set<std::string> members;
  group->GetMembers(members);
  group->ClearMembers();
  for (const auto& member : members)
    if (const auto contact = GetUser(member)) contact->SetGroupId("");
}

void CusViewItem::RemoveGroup(const std::string& id) {
  const std::string key = WexCommon::ToUpperCopy(id);
  // Must come before the erase: it finds the group through the map, and without it the contacts
  // would keep the id of a deleted group.
  DetachGroupMembers(key);
  Lock lock(mutex_);
  groups_.erase(key);
}

void CusViewItem::AddUserItem(const CusUserItemPtr& contact) {
  if (!contact) return;
  const std::string key = WexCommon::ToUpperCopy(contact->GetFriendId());
  // Must come before the store, while the map still leads to the old contact and its group.
  // Replacing a contact in G1 by one for G2 takes the id out of G1 here.
  LeaveCurrentGroup(key);
  Lock lock(mutex_);
  users_[key] = contact;
}

void CusViewItem::AddUserToGroup(const std::string& id, const std::string& groupId) {
  if (const auto group = GetGroup(groupId)) group->AddMember(id);
}

// Storing comes first because it takes the id out of its old group; the other way round, a contact
// staying in its group would be added and then removed.
void CusViewItem::AddUser(const CusUserItemPtr& contact, const std::string& groupId) {
  if (!contact) return;
  AddUserItem(contact);
  AddUserToGroup(contact->GetFriendId(), groupId);
}

void CusViewItem::EraseUser(const std::string& id) {
  const std::string key = WexCommon::ToUpperCopy(id);
  Lock lock(mutex_);
  users_.erase(key);
}

void CusViewItem::RemoveUserFromGroup(const std::string& id, const std::string& groupId) {
  if (const auto group = GetGroup(groupId)) group->RemoveMember(id);
}

void CusViewItem::LeaveCurrentGroup(const std::string& id) {
  if (const auto contact = GetUser(id)) RemoveUserFromGroup(id, contact->GetGroupId());
}

bool CusViewItem::RemoveUser(const std::string& id, const std::string& groupId) {
  std::string group = groupId;
  if (const auto contact = GetUser(id)) {
    // Read before the contact is erased, as its group is known only from the record.
    if (group.empty()) group = contact->GetGroupId();
    EraseUser(id);
  }
  // Runs for an unknown contact too, so a leftover id still leaves the group named by the caller.
  RemoveUserFromGroup(id, group);
  return true;
}

bool CusViewItem::MoveUser(const std::string& id, const std::string& oldGroupId, const std::string& newGroupId) {
  const auto contact = GetUser(id);
  if (!contact) return false;
  // Read before GROUP_ID is overwritten below. For a contact in G1, an empty old id and new group
  // G2, this gives G1: the id enters G2, leaves G1, and GROUP_ID becomes G2.
  const std::string oldGroup = oldGroupId.empty() ? contact->GetGroupId() : oldGroupId;
  AddUserToGroup(id, newGroupId);
  // Into the group it is in already: taking it out again would leave the
  // contact filed under a group whose members no longer name it.
  if (WexCommon::ToUpperCopy(oldGroup) != WexCommon::ToUpperCopy(newGroupId)) RemoveUserFromGroup(id, oldGroup);
  contact->SetGroupId(newGroupId);
  return true;
}

void CusViewItem::GetContactIds(std::vector<std::string>& out) const {
  const auto tenant = UserMgr::instance().GetUserListItem(GetSSID());
  Lock lock(mutex_);
  for (const auto& u : users_) {
    const std::string friendId = u.second->GetFriendId();
    if (tenant && tenant->HasUserItem(friendId)) out.push_back(friendId);
  }
}

std::string CusViewItem::GetCusGroupXml() const {
  // One generation of the tenant's directory for the whole answer.
  const auto tenant = UserMgr::instance().GetUserListItem(GetSSID());
  Lock lock(mutex_);
  std::string xml = "<l>";
  for (const auto& g : groups_) xml += g.second->GetGroupXml();
  for (const auto& u : users_) {
    const auto user = tenant ? tenant->GetUserItem(u.second->GetFriendId(), false) : UserItemPtr();
    // Such a contact stays in the view and is only left out of the answer. Without a tenant the
    // answer holds the groups alone.
    if (!user || (user->GetStatus() != 0 && user->GetStatus() != 1)) continue;
    xml += "<u s1=\"" + user->GetUserID() + "\" s2=\"" + EscapeXml(user->GetUserName()) + "\" s3=\"" +
           u.second->GetGroupId() + "\" s4=\"" + u.second->GetCreateDate() + "\" />";
  }
  xml += "</l>";
  return xml;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
