// Work across the records of one tenant: which roles apply to a user, which
// departments he may see and which add-ins he may use, and the department
// lists clients load. Records are read shared (none is written while a map
// holds it), one lookup at a time.
#include <vector>

#include "OrgItem.h"
#include "UserListItem.h"
#include "UserMgr.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::EscapeXml;
using Shared = std::shared_lock<std::shared_mutex>;

// ---- department records, sub-departments looked up in their tenant ---------------------

namespace {

// The container the directory manager holds now for the department's
// tenant; an empty one when the tenant is not loaded.
std::shared_ptr<const UserListItem> tenantOf(const OrgItem& org) {
  static const auto empty = std::make_shared<const UserListItem>();
  const auto tenant = UserMgr::instance().GetUserListItem(org.SSID());
  return tenant ? std::shared_ptr<const UserListItem>(tenant) : empty;
}

}  // namespace

IdSet upperIds(const IdSet& ids) {
  IdSet out;
  for (std::string id : ids) {
    WexCommon::ToUpperInPlace(id);
    out.insert(out.end(), std::move(id));
  }
  return out;
}

std::string OrgItem::GenSubOrgItemXml(const UserListItem& tenant, const std::string& id) const {
  const OrgItemPtr sub = tenant.GetOrgItem(id, false);
  if (!sub) return std::string();
  return "<o s1=\"\" s2=\"" + sub->OrgID() + "\" s3=\"" + EscapeXml(sub->OrgName()) + "\" s4=\"" +
         std::to_string(sub->GetOrderID()) + "\" />";
}

std::string OrgItem::GenSubOrgItemXml(const std::string& id) const {
  return GenSubOrgItemXml(*tenantOf(*this), id);
}

void OrgItem::appendSubOrgs(const UserListItem& tenant, const IdSet* visible, std::string& out) const {
  for (const auto& id : subOrgIds_) {
    // The set holds upper-cased ids, as the visible set does.
    if (visible && !visible->count(id)) continue;
    out += GenSubOrgItemXml(tenant, id);
  }
}

std::string OrgItem::GenVisibleSubOrgXml(const IdSet& visible) const {
  std::string out;
  appendSubOrgs(*tenantOf(*this), &visible, out);
  return out;
}

std::string OrgItem::GenSubOrgXml() const {
  std::string out;
  appendSubOrgs(*tenantOf(*this), nullptr, out);
  return out;
}

void OrgItem::AppendOrgXml(const UserListItem& tenant, const IdSet* visible, std::string& out) const {
  // An empty cache is built for this answer only: this never writes the
  // record.
  if (headXml_.empty()) {
    appendHeadXml(out);
  } else {
    out += headXml_;
  }
  appendSubOrgs(tenant, visible, out);
  if (memberXml_.empty()) {
    appendMemberXml(out);
  } else {
    out += memberXml_;
  }
  out += "</o>";
}

std::string OrgItem::GenOrgXml(const IdSet& visible) const {
  std::string out;
  AppendOrgXml(*tenantOf(*this), &visible, out);
  return out;
}

std::string OrgItem::GenOrgXmlAll() const {
  std::string out;
  AppendOrgXml(*tenantOf(*this), nullptr, out);
  return out;
}

void OrgItem::GetAllUserIds(const UserListItem& tenant, IdSet& out) const {
  // Parent ids may form a cycle (a department may even be its own child):
  // each department is walked once.
  std::string self = orgId_;
  WexCommon::ToUpperInPlace(self);
  IdSet visited{self};
  AddUserMemberIds(out);
  std::vector<std::string> pending(subOrgIds_.rbegin(), subOrgIds_.rend());
  while (!pending.empty()) {
    const std::string id = std::move(pending.back());
    pending.pop_back();
    if (!visited.insert(id).second) continue;
    const OrgItemPtr sub = tenant.GetOrgItem(id, false);
    if (!sub) continue;
    sub->AddUserMemberIds(out);
    pending.insert(pending.end(), sub->SubOrgIds().rbegin(), sub->SubOrgIds().rend());
  }
}

void OrgItem::GetAllUserIds(IdSet& out) const { GetAllUserIds(*tenantOf(*this), out); }

// ---- the tenant container -----------------------------------------------------------------

void UserListItem::GetAllOrgIds(IdSet& out) const {
  Shared lock(mutex_);
  out.clear();
  for (const auto& org : orgs_)
    if (org.second) out.insert(org.second->OrgID());
}

void UserListItem::GetUserRoleSet(const std::string& userId, IdSet& out) const {
  out.clear();
  const UserItemPtr user = GetUserItem(userId, false);
  if (!user) return;
  IdSet candidates = user->RoleIds();
  for (const auto& orgId : user->OrgIds())
    if (const OrgItemPtr org = GetOrgItem(orgId, false))
      candidates.insert(org->RoleIds().begin(), org->RoleIds().end());
  for (const auto& roleId : candidates) {
    const RoleItemPtr role = GetRoleItem(roleId, false);
    if (role && role->GetRoleStatus() == 1) out.insert(roleId);
  }
  if (!everyoneRoleId_.empty()) out.insert(everyoneRoleId_);
}

void UserListItem::GetUserRoleIds(const std::string& userId, std::string& inOut) const {
  IdSet roles;
  GetUserRoleSet(userId, roles);
  for (const auto& role : roles) inOut += ";" + role;
  if (!inOut.empty()) inOut.erase(0, 1);
}

void UserListItem::GetUserVisibleOrgIds(const std::string& userId, IdSet& out) const {
  IdSet roles;
  GetUserRoleSet(userId, roles);
  out.clear();
  for (const auto& roleId : roles)
    if (const RoleItemPtr role = GetRoleItem(roleId, false))
      out.insert(role->VisibleOrgIds().begin(), role->VisibleOrgIds().end());
}

int64_t UserListItem::GetServerConfig() const {
  WexCommon::SysDataMgr& sys = sys_ ? *sys_ : WexCommon::SysDataMgr::instance();
  const auto saas = sys.GetSysSaasItem(ssid_);
  return saas ? saas->GetServerConfig() : 0;
}

void UserListItem::GetUserOrgIds(const std::string& userId, IdSet& out) const {
  if (GetServerConfig() & kRoleVisibility) {
    GetUserVisibleOrgIds(userId, out);
  } else {
    GetAllOrgIds(out);
  }
}

bool UserListItem::GenAllOrgXml(const std::string& userId, std::string& xml, std::string& syncId) const {
  xml.clear();
  syncId.clear();
  IdSet ids;
  GetUserOrgIds(userId, ids);
  // Sub-department ids are kept upper-cased, so the filter is too: a
  // department stored with a lower-case id is still listed as a
  // sub-department when visibility does not follow roles.
  const IdSet filter = upperIds(ids);
  std::vector<OrgItemPtr> orgs;
  orgs.reserve(ids.size());
  std::size_t size = 32;
  {
    // One hold of the lock for the lookups; the XML is written outside it.
    Shared lock(mutex_);
    for (const auto& id : ids) {
      std::string key = id;
      WexCommon::ToUpperInPlace(key);
      const auto found = orgs_.find(key);
      if (found == orgs_.end() || !found->second) continue;
      orgs.push_back(found->second);
      size += found->second->CachedHeadXml().size() + found->second->CachedMemberXml().size() +
              found->second->SubOrgIds().size() * 64 + 8;
    }
  }
  xml.reserve(size);
  xml += "<l><ao>";
  for (const auto& org : orgs) org->AppendOrgXml(*this, &filter, xml);
  xml += "</ao></l>";
  syncId = MakeDirectorySyncId(xml);
  return true;
}

bool UserListItem::GetOrgFullXml(const std::string& userId, const std::string& orgId, std::string& xml) const {
  xml.clear();
  const OrgItemPtr org = GetOrgItem(orgId, false);
  if (!org) return false;
  if (GetServerConfig() & kRoleVisibility) {
    // Role visibility: a department the user may not see is not given, and
    // of a visible one only the visible sub-departments.
    IdSet visible;
    GetUserVisibleOrgIds(userId, visible);
    std::string key = org->OrgID();
    WexCommon::ToUpperInPlace(key);
    if (!visible.count(key)) return false;
    org->AppendOrgXml(*this, &visible, xml);
    return true;
  }
  org->AppendOrgXml(*this, nullptr, xml);
  return true;
}

bool UserListItem::GetOrgUserInfoXml(const std::string& userId, const std::string& since,
                                     std::map<std::string, std::string>& xmls, IdSet& memberIds,
                                     bool full) const {
  IdSet ids;
  GetUserOrgIds(userId, ids);
  for (const auto& id : ids) {
    const OrgItemPtr org = GetOrgItem(id, false);
    if (!org) continue;
    org->AddUserMemberIds(memberIds);
    if (full) {
      org->GetUserMemberXmls(xmls);
    } else {
      org->GetUserMemberXmlsSince(since, xmls);
    }
  }
  return true;
}

void UserListItem::GetUserDeptRootIds(const std::string& userId, std::string& out) const {
  out.clear();
  const UserItemPtr user = GetUserItem(userId, false);
  if (!user) return;
  for (const auto& orgId : user->OrgIds())
    if (const OrgItemPtr org = GetOrgItem(orgId, false)) out += ";" + org->GetRootID();
  if (!out.empty()) out.erase(0, 1);
}

void UserListItem::GetUserAddinIds(const std::string& userId, IdSet& out) const {
  IdSet roles;
  GetUserRoleSet(userId, roles);
  out.clear();
  for (const auto& role : roles) AddEmpAddinIds(role, out);
  GetPublicAddinIds(out);
}

void UserListItem::AddEmpAddinIds(const std::string& roleId, IdSet& inOut) const {
  EmpIdSet addins;
  powers_->GetEmpAddins(roleId, addins);
  inOut.insert(addins.begin(), addins.end());
}

void UserListItem::GetPublicAddinIds(IdSet& inOut) const {
  Shared lock(mutex_);
  for (const auto& addin : addins_)
    if (addin.second && addin.second->GetIsPublic() == 1 && addin.second->GetStatus() == 1)
      inOut.insert(addin.second->GetAddinId());
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
