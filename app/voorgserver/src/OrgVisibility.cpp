// Work across the records of one tenant: which roles apply to a user, which
// departments he may see and which add-ins he may use, and the department
// lists clients load. Records are read shared (none is written while a map
// holds it), one lookup at a time.
#include <algorithm>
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

// ---- lookups ----------------------------------------------------------------------------

OrgLookup::~OrgLookup() = default;

namespace {

// Byte order of the upper-cased text against an upper-cased key, without
// copying either.
int compareUpper(const std::string& text, const std::string& upperKey) {
  // Only text is folded, and only the letters a to z; upperKey must arrive upper-cased or equal
  // ids will not match. Example: "ab1" against "AB2" agrees on A and B, then '1' is below '2', so
  // the result is -1.
  const std::size_t n = std::min(text.size(), upperKey.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]);
    if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 'a' + 'A');
    // Compared as unsigned bytes, so bytes above 127 sort after ASCII, as std::string's own order
    // has them. The binary search in FindOrg relies on both orders agreeing.
    const unsigned char b = static_cast<unsigned char>(upperKey[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  // With an equal common part the shorter text comes first: "AB" against "AB1" gives -1.
  return text.size() == upperKey.size() ? 0 : text.size() < upperKey.size() ? -1 : 1;
}

// The container the directory manager holds now for the department's
// tenant; an empty one when the tenant is not loaded.
std::shared_ptr<const UserListItem> tenantOf(const OrgItem& org) {
  // Callers dereference the result at once, so it must never be null. The one shared empty
  // container makes every lookup miss instead.
  static const auto empty = std::make_shared<const UserListItem>();
  const auto tenant = UserMgr::instance().GetUserListItem(org.SSID());
  return tenant ? std::shared_ptr<const UserListItem>(tenant) : empty;
}

}  // namespace

// Ids that differ only in case become one: {"A", "a"} gives {"A"}. The end position is only a hint
// for speed; the set stays ordered when folding changes the order.
IdSet upperIds(const IdSet& ids) {
  IdSet out;
  for (std::string id : ids) {
    WexCommon::ToUpperInPlace(id);
    out.insert(out.end(), std::move(id));
  }
  return out;
}

namespace {

// Folds each id and keeps the result sorted and free of duplicates, which binary_search in
// AppendSubOrgs needs. The sort is skipped when folding left the ids in order.
template <typename Ids>
IdList upperSortedList(const Ids& ids) {
  IdList out;
  out.reserve(ids.size());
  bool sorted = true;
  for (std::string id : ids) {
    WexCommon::ToUpperInPlace(id);
    // Strictly less, so an equal neighbour clears the flag as well and the duplicate is removed
    // below. Example: "B", "a" folds to "B", "A", which is out of order and gets sorted to "A",
    // "B".
    if (!out.empty() && !(out.back() < id)) sorted = false;
    out.push_back(std::move(id));
  }
  if (!sorted) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

}  // namespace

IdList upperIdList(const IdSet& ids) { return upperSortedList(ids); }
IdList upperIdList(const IdList& ids) { return upperSortedList(ids); }

// Binary search, right only while orgs_ is ordered by upper-cased id, which TakeOrgSnapshot gets
// from the map's order. The id must come upper-cased. The pointer returned belongs to the snapshot
// and is good only as long as it lives.
const OrgItem* OrgSnapshot::FindOrg(const std::string& upperId) const {
  std::size_t lo = 0, hi = orgs_.size();
  while (lo < hi) {
    // With five departments the first probe is index 2; if that id is too small, lo becomes 3 and
    // the next probe is index 4.
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = compareUpper(orgs_[mid]->OrgID(), upperId);
    if (c == 0) return orgs_[mid].get();
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

// The pointers are borrowed from the snapshot, so the list must not outlive it.
std::vector<const OrgItem*> OrgSnapshot::ByStoredId() const {
  std::vector<const OrgItem*> out;
  out.reserve(orgs_.size());
  for (const auto& org : orgs_) out.push_back(org.get());
  // Upper-cased order is the stored order unless ids differ in case.
  auto byId = [](const OrgItem* a, const OrgItem* b) { return a->OrgID() < b->OrgID(); };
  // Example: "a1" and "B1" stand in that order when upper-cased, but as stored "B1" sorts first,
  // since capitals precede small letters in byte order.
  if (!std::is_sorted(out.begin(), out.end(), byId)) std::sort(out.begin(), out.end(), byId);
  // unique only drops neighbours, so it has to follow the sort. Ids are compared as stored, case
  // included.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const OrgItem* a, const OrgItem* b) { return a->OrgID() == b->OrgID(); }),
            out.end());
  return out;
}

// Each hit is kept in held_, so the raw pointer stays good while this lookup lives, even if the
// tenant drops the record meanwhile. Growth of held_ moves the shared pointers, not the
// departments, so earlier results stay valid.
const OrgItem* LiveOrgLookup::FindOrg(const std::string& upperId) const {
  OrgItemPtr org = tenant_.GetOrgItem(upperId, false);
  if (!org) return nullptr;
  held_.push_back(std::move(org));
  return held_.back().get();
}

// ---- department records ------------------------------------------------------------------

void OrgItem::AppendSubOrgElement(std::string& out) const {
  out += "<o s1=\"\" s2=\"";
  out += orgId_;
  out += "\" s3=\"";
  WexCommon::AppendEscapedXml(out, name_);
  out += "\" s4=\"";
  out += std::to_string(order_);
  out += "\" />";
}

// A null visible list means no filter, while an empty one lets nothing through; callers must not
// swap the two. The list has to be sorted in byte order for the binary search. A sub-department
// the lookup does not find is left out.
void OrgItem::AppendSubOrgs(const OrgLookup& lookup, const IdList* visible, std::string& out) const {
  for (const auto& id : subOrgIds_) {
    // The set holds upper-cased ids, as the visible list does.
    if (visible && !std::binary_search(visible->begin(), visible->end(), id)) continue;
    if (const OrgItem* sub = lookup.FindOrg(id)) sub->AppendSubOrgElement(out);
  }
}

// Head and member parts may come from the cache, but the sub-departments between them are written
// anew on each call, because they depend on the lookup and on what this user may see.
void OrgItem::AppendOrgXml(const OrgLookup& lookup, const IdList* visible, std::string& out) const {
  // An empty cache is built for this answer only: this never writes the
  // record.
  if (headXml_.empty()) {
    appendHeadXml(out);
  } else {
    out += headXml_;
  }
  AppendSubOrgs(lookup, visible, out);
  if (memberXml_.empty()) {
    appendMemberXml(out);
  } else {
    out += memberXml_;
  }
  out += "</o>";
}

// This record only supplies the tenant: the id is looked up among all its departments, without a
// check that it is a child of this one. An unknown id gives an empty string.
std::string OrgItem::GenSubOrgItemXml(const std::string& id) const {
  std::string key = id;
  WexCommon::ToUpperInPlace(key);
  const LiveOrgLookup lookup(*tenantOf(*this));
  std::string out;
  if (const OrgItem* sub = lookup.FindOrg(key)) sub->AppendSubOrgElement(out);
  return out;
}

std::string OrgItem::GenVisibleSubOrgXml(const IdSet& visible) const {
  // The visible set is matched exactly, as the sub-department ids stand.
  const IdList list(visible.begin(), visible.end());
  std::string out;
  // The tenant pointer and the lookup are temporaries that live to the end of this statement, so
  // the container stays held while the elements are written.
  AppendSubOrgs(LiveOrgLookup(*tenantOf(*this)), &list, out);
  return out;
}

std::string OrgItem::GenSubOrgXml() const {
  std::string out;
  AppendSubOrgs(LiveOrgLookup(*tenantOf(*this)), nullptr, out);
  return out;
}

std::string OrgItem::GenOrgXml(const IdSet& visible) const {
  const IdList list(visible.begin(), visible.end());
  std::string out;
  AppendOrgXml(LiveOrgLookup(*tenantOf(*this)), &list, out);
  return out;
}

std::string OrgItem::GenOrgXmlAll() const {
  std::string out;
  AppendOrgXml(LiveOrgLookup(*tenantOf(*this)), nullptr, out);
  return out;
}

// Walks the department tree depth first with its own stack rather than by recursion, so a deep
// tree does not use up the call stack. Member ids are added to out, which is not cleared.
void OrgItem::GetAllUserIds(const OrgLookup& lookup, IdSet& out) const {
  // Parent ids may form a cycle (a department may even be its own child):
  // each department is walked once.
  std::string self = orgId_;
  // Sub-department ids are upper-cased, so this department's own id must be folded too, or a cycle
  // back to it would not be recognised.
  WexCommon::ToUpperInPlace(self);
  IdSet visited{self};
  AddUserMemberIds(out);
  // Pushed in reverse, so the first child is popped first: children A and B go in as B, A, and A's
  // own children are then handled before B.
  std::vector<std::string> pending(subOrgIds_.rbegin(), subOrgIds_.rend());
  while (!pending.empty()) {
    const std::string id = std::move(pending.back());
    pending.pop_back();
    // Marked before the lookup, so an id with no record is also tried just once however many
    // departments name it.
    if (!visited.insert(id).second) continue;
    const OrgItem* sub = lookup.FindOrg(id);
    if (!sub) continue;
    sub->AddUserMemberIds(out);
    pending.insert(pending.end(), sub->SubOrgIds().rbegin(), sub->SubOrgIds().rend());
  }
}

void OrgItem::GetAllUserIds(IdSet& out) const { GetAllUserIds(LiveOrgLookup(*tenantOf(*this)), out); }

// ---- the tenant container -----------------------------------------------------------------

void UserListItem::GetAllOrgIds(IdSet& out) const {
  // The ids go out as the departments store them, not upper-cased. Empty map entries are skipped.
  Shared lock(mutex_);
  out.clear();
  for (const auto& org : orgs_)
    if (org.second) out.insert(org.second->OrgID());
}

// Collects the user's own roles and those of the departments he belongs to directly, then keeps
// the ones that exist with status 1. Parent departments are not consulted. An unknown user ends
// with an empty set, without even the everyone role.
void UserListItem::GetUserRoleSet(const std::string& userId, IdSet& out) const {
  out.clear();
  const UserItemPtr user = GetUserItem(userId, false);
  if (!user) return;
  // A copy, because the departments' roles are merged into it and the user's record must not
  // change.
  IdSet candidates = user->RoleIds();
  for (const auto& orgId : user->OrgIds())
    if (const OrgItemPtr org = GetOrgItem(orgId, false))
      candidates.insert(org->RoleIds().begin(), org->RoleIds().end());
  for (const auto& roleId : candidates) {
    const RoleItemPtr role = GetRoleItem(roleId, false);
    if (role && role->GetRoleStatus() == 1) out.insert(roleId);
  }
  // Added after the filter, so this role's status is not looked at here.
  if (!everyoneRoleId_.empty()) out.insert(everyoneRoleId_);
}

void UserListItem::GetUserRoleIds(const std::string& userId, std::string& inOut) const {
  IdSet roles;
  GetUserRoleSet(userId, roles);
  for (const auto& role : roles) inOut += ";" + role;
  if (!inOut.empty()) inOut.erase(0, 1);
}

// The union of what the roles show: one role is enough to make a department visible. A user
// without roles, or an unknown one, gets an empty set.
void UserListItem::GetUserVisibleOrgIds(const std::string& userId, IdSet& out) const {
  IdSet roles;
  GetUserRoleSet(userId, roles);
  out.clear();
  for (const auto& roleId : roles)
    if (const RoleItemPtr role = GetRoleItem(roleId, false))
      out.insert(role->VisibleOrgIds().begin(), role->VisibleOrgIds().end());
}

// A tenant without a SaaS item counts as 0. The kRoleVisibility bit is then off, and callers take
// their branch for all departments.
int64_t UserListItem::GetServerConfig() const {
  WexCommon::SysDataMgr& sys = sys_ ? *sys_ : WexCommon::SysDataMgr::instance();
  const auto saas = sys.GetSysSaasItem(ssid_);
  return saas ? saas->GetServerConfig() : 0;
}

// The branches differ in letter case: role ids come upper-cased, the full list as stored. A caller
// that compares these ids must fold them first.
void UserListItem::GetUserOrgIds(const std::string& userId, IdSet& out) const {
  if (GetServerConfig() & kRoleVisibility) {
    GetUserVisibleOrgIds(userId, out);
  } else {
    GetAllOrgIds(out);
  }
}

// Copies shared pointers, not records, so the lock is held only briefly and the departments live
// on with the snapshot even after the map drops them. The map's order is kept, since
// OrgSnapshot::FindOrg searches by it.
OrgSnapshot UserListItem::TakeOrgSnapshot() const {
  OrgSnapshot snapshot;
  Shared lock(mutex_);
  snapshot.orgs_.reserve(orgs_.size());
  for (const auto& org : orgs_)
    if (org.second) snapshot.orgs_.push_back(org.second);
  return snapshot;
}

void UserListItem::GetUserOrgIdList(const std::string& userId, IdList& out) const {
  out.clear();
  if ((GetServerConfig() & kRoleVisibility) != 0) {
    // Roles give the ids upper-cased; the client holds them as the full
    // list sent them, as the departments store them. A department no
    // longer cached is no longer the user's to hold.
    IdSet visible;
    // Worked out before the lock is taken, so the lock below covers only the reads of orgs_.
    GetUserVisibleOrgIds(userId, visible);
    Shared lock(mutex_);
    out.reserve(visible.size());
    for (const auto& id : visible) {
      const auto found = orgs_.find(id);
      if (found != orgs_.end() && found->second) out.push_back(found->second->OrgID());
    }
  } else {
    Shared lock(mutex_);
    out.reserve(orgs_.size());
    for (const auto& org : orgs_)
      if (org.second) out.push_back(org.second->OrgID());
  }
  // The ids were gathered in upper-cased order, which can differ from the order of the stored ids,
  // so the list is checked again before duplicates are dropped.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The snapshot owns the departments that orgs points to, so it must stay alive until the text is
// finished. Visible ids without a department are skipped, and a user who sees none gets an empty
// list and still true.
bool UserListItem::GenAllOrgXml(const std::string& userId, std::string& xml, std::string& syncId) const {
  xml.clear();
  syncId.clear();
  // One state of the tenant for the whole list.
  const OrgSnapshot snapshot = TakeOrgSnapshot();
  std::vector<const OrgItem*> orgs;
  IdList visible;
  const bool byRole = (GetServerConfig() & kRoleVisibility) != 0;
  if (byRole) {
    IdSet ids;
    GetUserVisibleOrgIds(userId, ids);
    visible.assign(ids.begin(), ids.end());  // upper-cased, as roles keep them
    orgs.reserve(visible.size());
    for (const auto& id : visible)
      if (const OrgItem* org = snapshot.FindOrg(id)) orgs.push_back(org);
  } else {
    // Every department, each with every sub-department it has.
    orgs = snapshot.ByStoredId();
  }
  // An estimate to save reallocations: 32 covers the outer tags, and a sub-department counts as
  // 64. A head of 100, members of 200 and three sub-departments add 100 + 200 + 192 + 8 = 500. Too
  // low a figure only costs a reallocation.
  std::size_t size = 32;
  for (const OrgItem* org : orgs)
    size += org->CachedHeadXml().size() + org->CachedMemberXml().size() + org->SubOrgIds().size() * 64 + 8;
  xml.reserve(size);
  xml += "<l><ao>";
  for (const OrgItem* org : orgs) org->AppendOrgXml(snapshot, byRole ? &visible : nullptr, xml);
  xml += "</ao></l>";
  // Made from the finished text, so nothing may be appended to xml after this.
  syncId = MakeDirectorySyncId(xml);
  return true;
}

// An unknown department and one the user may not see look the same to the caller: false with empty
// xml.
bool UserListItem::GetOrgFullXml(const std::string& userId, const std::string& orgId, std::string& xml) const {
  xml.clear();
  const OrgItemPtr org = GetOrgItem(orgId, false);
  if (!org) return false;
  const LiveOrgLookup lookup(*this);
  if (GetServerConfig() & kRoleVisibility) {
    // Role visibility: a department the user may not see is not given, and
    // of a visible one only the visible sub-departments.
    IdSet ids;
    GetUserVisibleOrgIds(userId, ids);
    // The key is taken from the record and folded, because the roles' ids are upper-cased and the
    // requested id may be in any case.
    std::string key = org->OrgID();
    WexCommon::ToUpperInPlace(key);
    if (!ids.count(key)) return false;
    const IdList visible(ids.begin(), ids.end());
    org->AppendOrgXml(lookup, &visible, xml);
    return true;
  }
  org->AppendOrgXml(lookup, nullptr, xml);
  return true;
}

// Members are gathered for each department the user may see, but not for sub-departments unless
// those are visible themselves. memberIds receives the members whether or not their details are
// sent. Neither output is cleared, so results add to what the caller passed in.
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

// Each root goes in with a leading ";" and the first one is cut off: ";R1;R2" becomes "R1;R2". Two
// departments under one root give that root twice.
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
  // Cleared once here, because both helpers below only add. Public add-ins are added last and do
  // not depend on roles, so a user without roles still gets them.
  out.clear();
  for (const auto& role : roles) AddEmpAddinIds(role, out);
  GetPublicAddinIds(out);
}

void UserListItem::AddEmpAddinIds(const std::string& roleId, IdSet& inOut) const {
  EmpIdSet addins;
  powers_->GetEmpAddins(roleId, addins);
  inOut.insert(addins.begin(), addins.end());
}

// An add-in counts only when it is public and its status is 1; both must hold.
void UserListItem::GetPublicAddinIds(IdSet& inOut) const {
  Shared lock(mutex_);
  for (const auto& addin : addins_)
    if (addin.second && addin.second->GetIsPublic() == 1 && addin.second->GetStatus() == 1)
      inOut.insert(addin.second->GetAddinId());
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
