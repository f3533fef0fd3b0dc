// A user's personal contacts and the personal groups he files them under:
// one contact (CusUserItem), one group with the ids of its contacts
// (CusGroupItem) and one user's whole view (CusViewItem), which the tenant's
// directory cache holds per user. Views are changed in place under their own
// locks. Filing a contact is kept twice, in the contact's GROUP_ID and in
// the group's member set, and the operations change both.
//
// Locks: a view's lock guards its two maps; each record's field lock guards
// its text fields (and a group's member set). Field locks are leaves: no
// other lock is taken while one is held. GetContactIds and GetCusGroupXml
// read the directory cache while holding the view lock, so the directory
// cache never takes a view lock while it holds a lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace TorvikServer {
namespace VOOrgServer {

class CusUserItem {
 public:
  CusUserItem() = default;
  virtual ~CusUserItem();

  std::string GetFriendId() const;
  void SetFriendId(const std::string& v);
  // Microseconds since 1970 in decimal; empty for a contact read from the
  // database.
  std::string GetCreateDate() const;
  void SetCreateDate(const std::string& v);
  // Empty: filed under no group.
  std::string GetGroupId() const;
  void SetGroupId(const std::string& v);

 private:
  mutable std::mutex mutex_;
  std::string FRIEND_ID;
  std::string CREATE_DATE;
  std::string GROUP_ID;
};

class CusGroupItem {
 public:
  // The creation time starts as now.
  CusGroupItem();
  virtual ~CusGroupItem();

  std::string GetGroupId() const;
  void SetGroupId(const std::string& v);
  std::string GetGroupName() const;
  void SetGroupName(const std::string& v);
  std::string GetCreateDate() const;
  void SetCreateDate(const std::string& v);

  // Ids upper-cased.
  void AddMember(const std::string& id);
  void RemoveMember(const std::string& id);
  void GetMembers(std::set<std::string>& out) const;
  void ClearMembers();

  // <g s1="id" s2="name" s3="created"/>, the name escaped.
  std::string GetGroupXml() const;
  int32_t GetOrderNumber() const { return orderNumber_; }

 private:
  mutable std::mutex mutex_;
  std::string GROUP_ID;
  std::string GROUP_NAME;
  int32_t orderNumber_ = 10000;  // nothing reads it
  std::string GROUP_CREATE_DATE;
  std::set<std::string> members_;
};

using CusUserItemPtr = std::shared_ptr<CusUserItem>;
using CusGroupItemPtr = std::shared_ptr<CusGroupItem>;

class CusViewItem {
 public:
  CusViewItem() = default;
  CusViewItem(const std::string& ssid, const std::string& userId);
  virtual ~CusViewItem();
  CusViewItem(const CusViewItem&) = delete;
  CusViewItem& operator=(const CusViewItem&) = delete;

  std::string GetSSID() const;
  void SetSSID(const std::string& v);
  std::string GetUserId() const;
  void SetUserId(const std::string& v);

  // Lookups by upper-cased id; the live records, not copies.
  CusUserItemPtr GetUser(const std::string& id) const;
  bool HasUser(const std::string& id) const;
  CusGroupItemPtr GetGroup(const std::string& id) const;
  bool HasGroup(const std::string& id) const;
  // Some group's name equals it ignoring case.
  bool HasGroupName(const std::string& name) const;

  // Stores the group unless one of that name exists already.
  void AddGroup(const CusGroupItemPtr& group);
  // Stores a new group under the id, replacing one there; no name test.
  bool CreateGroup(const std::string& name, const std::string& id, const std::string& createDate);
  bool RenameGroup(const std::string& id, const std::string& name);
  // The group's contacts stay, filed under no group.
  void RemoveGroup(const std::string& id);
  void DetachGroupMembers(const std::string& id);

  // Stores the contact (it leaves the group of the contact it replaces).
  void AddUserItem(const CusUserItemPtr& contact);
  void AddUserToGroup(const std::string& id, const std::string& groupId);
  // AddUserItem, then into the group given (callers pass its own GROUP_ID).
  void AddUser(const CusUserItemPtr& contact, const std::string& groupId);
  void EraseUser(const std::string& id);
  void RemoveUserFromGroup(const std::string& id, const std::string& groupId);
  void LeaveCurrentGroup(const std::string& id);
  // Always true; an empty group id means the contact's own group.
  bool RemoveUser(const std::string& id, const std::string& groupId);
  // False for an unknown contact. An empty old group id means the
  // contact's own group; moving a contact into the group it is in keeps it
  // there.
  bool MoveUser(const std::string& id, const std::string& oldGroupId, const std::string& newGroupId);

  // Appends, in key order, the contacts whose user the tenant still has.
  void GetContactIds(std::vector<std::string>& out) const;
  // "<l>", the groups, the contacts whose user is listed (status 0 or 1),
  // "</l>".
  std::string GetCusGroupXml() const;

 private:
  mutable std::mutex fieldMutex_;  // SSID and USER_ID; a leaf
  std::string SSID;
  std::string USER_ID;
  mutable std::mutex mutex_;  // the two maps
  std::map<std::string, CusUserItemPtr> users_;
  std::map<std::string, CusGroupItemPtr> groups_;
};

using CusViewItemPtr = std::shared_ptr<CusViewItem>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
