// A role of a tenant's directory cache (a row of hs_role) with the
// departments and users it lists as members and the departments it makes
// visible. Stored roles are never written; changes go to copies.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace TorvikServer {
namespace VOOrgServer {

class RoleItem {
 public:
  using IdSet = std::set<std::string>;

  RoleItem() = default;
  virtual ~RoleItem();
  RoleItem(const RoleItem&) = default;
  RoleItem& operator=(const RoleItem&) = default;

  std::string GetRoleID() const { return roleId_; }
  void SetRoleID(const std::string& id) { roleId_ = id; }
  std::string GetRoleName() const { return name_; }
  void SetRoleName(const std::string& name) { name_ = name; }
  void SetRoleDesc(const std::string& desc) { desc_ = desc; }
  void SetCreateDate(const std::string& date) { createDate_ = date; }
  int64_t GetRoleStatus() const { return status_; }
  void SetRoleStatus(int64_t status) { status_ = status; }

  // Ids upper-cased on the way in.
  void AddMemberOrgId(const std::string& id);
  void RemoveMemberOrgId(const std::string& id);
  void GetMemberOrgIds(IdSet& out) const { out = memberOrgIds_; }
  void AddMemberUserId(const std::string& id);
  void RemoveMemberUserId(const std::string& id);
  void GetMemberUserIds(IdSet& out) const { out = memberUserIds_; }
  void AddVisibleOrgId(const std::string& id);
  void GetVisibleOrgIds(IdSet& out) const { out = visibleOrgIds_; }
  const IdSet& VisibleOrgIds() const { return visibleOrgIds_; }
  // Empties the visible departments, then adds every id given.
  void SetVisibleOrgIds(const IdSet& ids);

 private:
  std::string roleId_;
  std::string name_;
  std::string desc_;
  std::string createDate_;
  int64_t status_ = 1;
  IdSet memberOrgIds_;
  IdSet memberUserIds_;
  IdSet visibleOrgIds_;
};

using RoleItemPtr = std::shared_ptr<RoleItem>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
