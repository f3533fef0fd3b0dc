// A department of a tenant's directory cache (a row of hs_dept) with its
// place in the tree, the roles that list it, its user members (rows of
// hs_user_tree) and two cached pieces of its client XML: the open tag and
// the member elements. A record reachable from a container is never
// written: a change is made on a copy (operator=) stored in its place, and
// member records are replaced, never changed.
//
// The member table is split into chunks by the hash of the upper-cased
// member id. Copies of the record share the chunks and a copy copies a
// chunk only when it first changes it, and each chunk keeps its members'
// elements: changing one member of a department of thousands copies and
// renders one chunk, not the whole table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace TorvikServer {
namespace VOOrgServer {

class OrgItem;
using IdSet = std::set<std::string>;
// Ids in ascending byte order, each once: the sets the department lists
// filter with, kept flat because a list may hold every department.
using IdList = std::vector<std::string>;
// The ids upper-cased, as the id sets of the records hold them.
IdSet upperIds(const IdSet& ids);
IdList upperIdList(const IdSet& ids);
IdList upperIdList(const IdList& ids);

// Finds the departments of one tenant by upper-cased id while the XML of
// another is written.
class OrgLookup {
 public:
  virtual ~OrgLookup();
  virtual const OrgItem* FindOrg(const std::string& upperId) const = 0;
};

class OrgMemberItem {
 public:
  OrgMemberItem() = default;
  virtual ~OrgMemberItem();

  void SetMemberType(int32_t type) { memberType_ = type; }
  int32_t GetMemberType() const { return memberType_; }
  std::string GetMemberID() const { return memberId_; }
  void SetMemberID(const std::string& id) { memberId_ = id; }
  std::string GetMemberName() const { return name_; }
  void SetMemberName(const std::string& name) { name_ = name; }
  int32_t GetOrderID() const { return order_; }
  void SetOrderID(int32_t order) { order_ = order; }
  std::string GetPositionID() const { return positionId_; }
  void SetPositionID(const std::string& id) { positionId_ = id; }
  void SetPicture(const std::string& picture) { picture_ = picture; }
  int32_t GetUserStatus() const { return userStatus_; }
  void SetUserStatus(int32_t status) { userStatus_ = status; }
  std::string GetUserXml() const { return UserXml(); }
  const std::string& UserXml() const;
  void SetUserXml(const std::string& xml) { userXml_ = std::make_shared<const std::string>(xml); }
  // The user's own element, shared rather than copied.
  void SetUserXml(std::shared_ptr<const std::string> xml) { userXml_ = std::move(xml); }
  int64_t GetModifyDate() const { return modifyDate_; }
  void SetModifyDate(int64_t date) { modifyDate_ = date; }

  // Status 0 or 1: the member shows in the department's lists.
  bool IsListed() const { return userStatus_ == 0 || userStatus_ == 1; }
  // The member element; empty for a member that is not a user.
  std::string GenMemberXml() const;
  void AppendMemberXml(std::string& out) const;

 private:
  int32_t memberType_ = 1;
  std::string memberId_;
  std::string name_;
  int32_t order_ = 10000;
  std::string positionId_;
  std::string picture_;
  int32_t userStatus_ = 0;
  std::shared_ptr<const std::string> userXml_;
  int64_t modifyDate_ = 0;
};

using OrgMemberItemPtr = std::shared_ptr<OrgMemberItem>;
// Upper-cased member id to member.
using OrgMemberMap = std::unordered_map<std::string, OrgMemberItemPtr>;

class OrgItem {
 public:
  OrgItem() = default;
  virtual ~OrgItem();
  // Every field, both caches and both id sets; the member table holds the
  // very same member records as the source's.
  OrgItem(const OrgItem&) = default;
  OrgItem& operator=(const OrgItem&) = default;

  std::string GetSSID() const { return ssid_; }
  const std::string& SSID() const { return ssid_; }
  void SetSSID(const std::string& ssid) { ssid_ = ssid; }
  std::string GetRootID() const { return rootId_; }
  void SetRootID(const std::string& id) { rootId_ = id; }
  std::string GetOrgID() const { return orgId_; }
  const std::string& OrgID() const { return orgId_; }
  void SetOrgID(const std::string& id) { orgId_ = id; }
  std::string GetOrgName() const { return name_; }
  const std::string& OrgName() const { return name_; }
  void SetOrgName(const std::string& name) { name_ = name; }
  void SetOrgCode(const std::string& code) { code_ = code; }
  std::string GetOrgDesc() const { return desc_; }
  int32_t GetOrderID() const { return order_; }
  void SetOrderID(int32_t order) { order_ = order; }
  void SetOrgStyle(int32_t style) { style_ = style; }
  std::string GetParentID() const { return parentId_; }
  const std::string& ParentID() const { return parentId_; }
  void SetParentID(const std::string& id) { parentId_ = id; }

  // Ids upper-cased on the way in.
  void AddRoleId(const std::string& id);
  void RemoveRoleId(const std::string& id);
  void GetRoleIds(IdSet& out) const { out = roleIds_; }
  const IdSet& RoleIds() const { return roleIds_; }
  void AddSubOrgId(const std::string& id);
  void RemoveSubOrgId(const std::string& id);
  void GetSubOrgIds(IdSet& out) const { out = subOrgIds_; }
  const IdSet& SubOrgIds() const { return subOrgIds_; }

  // Stores the member as a user (type 1) under its upper-cased id,
  // replacing the one there; the caches are left as they are.
  void AddOrgMemberItem(const OrgMemberItemPtr& member);
  OrgMemberItemPtr GetOrgMemberItem(const std::string& id) const;
  bool RemoveOrgMemberItem(const std::string& id);
  std::size_t MemberCount() const { return memberCount_; }
  // Listed members only (status 0 or 1).
  void GetUserMemberIds(IdSet& out) const;
  void AddUserMemberIds(IdSet& out) const;
  // Every member, ids as the members hold them.
  void GetAllMemberIds(IdSet& out) const;
  // out[member id] = user XML of every listed member; other entries stay.
  void GetUserMemberXmls(std::map<std::string, std::string>& out) const;
  // The same for every member changed at or after since (read as atoll
  // reads it), whatever its status.
  void GetUserMemberXmlsSince(const std::string& since, std::map<std::string, std::string>& out) const;

  // The open tag and the member XML, each also kept in its cache.
  std::string GenOrgHeadXml();
  std::string GenUserMemberXml();
  void GenOrgXmlData();
  // The caches as they stand (empty until built).
  const std::string& CachedHeadXml() const { return headXml_; }
  const std::string& CachedMemberXml() const { return memberXml_; }
  // How many members one chunk holds at most before the table splits
  // further.
  static constexpr std::size_t kMembersPerChunk = 128;

  // ---- the department for clients, sub-departments looked up by id ----------
  // These look the sub-departments up in the container the directory
  // manager holds for the department's tenant, found once per call, so one
  // answer never mixes two generations of the tenant. None of them writes
  // the record.
  std::string GenSubOrgItemXml(const std::string& id) const;
  std::string GenVisibleSubOrgXml(const IdSet& visible) const;
  std::string GenSubOrgXml() const;
  // Open tag, sub-departments (those in visible / all), member XML, "</o>".
  std::string GenOrgXml(const IdSet& visible) const;
  std::string GenOrgXmlAll() const;
  // Adds the listed members of this department and of every department
  // below it; a department met twice (a cycle in the parent ids) is walked
  // once.
  void GetAllUserIds(IdSet& out) const;

  // The same with the lookup given; visible holds upper-cased ids, null
  // lets every sub-department through.
  void AppendOrgXml(const OrgLookup& lookup, const IdList* visible, std::string& out) const;
  void AppendSubOrgs(const OrgLookup& lookup, const IdList* visible, std::string& out) const;
  void GetAllUserIds(const OrgLookup& lookup, IdSet& out) const;
  // This department as a sub-department element: <o s1="" s2=... />.
  void AppendSubOrgElement(std::string& out) const;

 private:
  struct MemberChunk {
    OrgMemberMap members;
    // The listed members' elements, in the chunk's order, when built.
    std::string xml;
    bool xmlBuilt = false;
  };
  using MemberChunkPtr = std::shared_ptr<MemberChunk>;

  void appendHeadXml(std::string& out) const;
  void appendMemberXml(std::string& out) const;
  static void appendChunkXml(const MemberChunk& chunk, std::string& out);
  std::size_t chunkIndex(const std::string& upperId) const;
  // The chunk of the id, this record's own (copied first when shared).
  MemberChunk& ownChunk(std::size_t index);
  // Splits the table into that many chunks (a power of two).
  void rechunk(std::size_t count);
  template <typename Visit>
  void forEachMember(Visit&& visit) const {
    for (const auto& chunk : chunks_)
      for (const auto& m : chunk->members) visit(*m.second);
  }

  std::string ssid_;
  std::string rootId_;
  std::string orgId_;
  std::string name_;
  std::string code_;
  std::string desc_;
  int32_t order_ = 10000;
  int32_t style_ = 0;
  std::string parentId_;
  IdSet roleIds_;
  std::vector<MemberChunkPtr> chunks_;
  std::size_t memberCount_ = 0;
  IdSet subOrgIds_;
  std::string headXml_;
  std::string memberXml_;
};

using OrgItemPtr = std::shared_ptr<OrgItem>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
