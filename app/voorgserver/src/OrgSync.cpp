// The organisation sync: what changed in the departments a client holds
// since its last sync, rendered from the tenant's change log, and the
// filing of the changes the administration reports. Read-only: departments
// are read shared, and only those with change records are looked up.
#include <algorithm>
#include <iterator>

#include "UserMgr.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::ParseLeadingInt;

// Compares the departments the client holds with those the server lists for the user and renders
// the three outcomes in a fixed order. With "B;A;B" from the client and A, C on the server, C is
// added, A is kept and B is deleted. An unknown tenant returns false with xml and syncId left as
// the caller passed them.
bool UserMgr::GetOrgSyncXml(const std::string& ssid, const std::string& orgList, const std::string& userId,
                            std::string& xml, const std::string& since, std::string& syncId) const {
  IdList client = WexUtils::Utils::instance().splitString(orgList, ";");
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  xml.clear();
  // Ids compare byte by byte, case included, as the client sent them.
  std::sort(client.begin(), client.end());
  // unique drops only neighbouring repeats, so it must follow the sort; a repeated id would
  // otherwise be listed twice among the deleted.
  client.erase(std::unique(client.begin(), client.end()), client.end());
  IdList server;
  tenant->GetUserOrgIdList(userId, server);
  IdList added, kept, deleted;
  // The set algorithms need both lists in the same byte order. The client's was sorted above; the
  // server's has to come sorted from GetUserOrgIdList.
  std::set_difference(server.begin(), server.end(), client.begin(), client.end(), std::back_inserter(added));
  std::set_intersection(server.begin(), server.end(), client.begin(), client.end(), std::back_inserter(kept));
  std::set_difference(client.begin(), client.end(), server.begin(), server.end(), std::back_inserter(deleted));
  std::string part;
  xml = "<l>";
  // The results are not checked: each generator clears part first, so one that declines adds
  // nothing and no text of the previous one is repeated.
  GenAddOrgXml(tenant, added, since, part);
  xml += part;
  GenOrgMemberChangeXml(tenant, kept, since, part);
  xml += part;
  GenUpdateOrgXml(tenant, kept, since, part);
  xml += part;
  GenDelOrgXml(tenant, deleted, since, part);
  xml += part;
  xml += "</l>";
  // Made from the finished text, so it has to follow the closing tag.
  syncId = MakeDirectorySyncId(xml);
  return true;
}

// Renders the departments the client lacks, whatever its last sync time. One snapshot serves the
// whole list, so each department is rendered against the same state. An empty list gives no ao
// element at all, not an empty one.
bool UserMgr::GenAddOrgXml(const UserListItemPtr& tenant, const IdList& ids, const std::string&,
                           std::string& out) const {
  out.clear();
  if (ids.empty() || !tenant) return false;
  // Sub-departments are listed when they are sent as well.
  const IdList sent = upperIdList(ids);
  const OrgSnapshot snapshot = tenant->TakeOrgSnapshot();
  out = "<ao>";
  // The snapshot is searched by upper-case id, though the lists were compared with case; an id it
  // does not hold is skipped.
  for (const auto& id : ids)
    if (const OrgItem* org = snapshot.FindOrg(WexCommon::ToUpperCopy(id))) org->AppendOrgXml(snapshot, &sent, out);
  out += "</ao>";
  return true;
}

// Only the departments with records at or after the client's time are
// looked up: a client holding every department pays for what changed.
bool UserMgr::GenOrgMemberChangeXml(const UserListItemPtr& tenant, const IdList& ids, const std::string& since,
                                    std::string& out) const {
  out.clear();
  if (!tenant) return false;
  const EmpOperLogMgrPtr logs = tenant->GetEmpOperLogMgr();
  IdSet changed;
  logs->GetOrgMemberLogIds(since, changed);
  std::string block;
  for (const auto& id : ids) {
    // The set is asked in upper case, while the department is then fetched by the id as the client
    // sent it.
    if (!changed.count(WexCommon::ToUpperCopy(id))) continue;
    const OrgItemPtr org = tenant->GetOrgItem(id, false);
    if (!org) continue;
    logs->GetOrgMemberXml(*org, since, block);
    out += block;
  }
  return true;
}

// Asks the log once for the ids with update records, then renders just those of the given
// departments. With A and B kept and only B changed, one department is fetched; with none changed,
// an empty uo element is still written.
bool UserMgr::GenUpdateOrgXml(const UserListItemPtr& tenant, const IdList& ids, const std::string& since,
                              std::string& out) const {
  out.clear();
  if (ids.empty() || !tenant) return false;
  const EmpOperLogMgrPtr logs = tenant->GetEmpOperLogMgr();
  IdSet changed;
  logs->GetOrgUpdateLogIds(since, changed);
  out = "<uo>";
  std::string element;
  for (const auto& id : ids) {
    if (!changed.count(WexCommon::ToUpperCopy(id))) continue;
    const OrgItemPtr org = tenant->GetOrgItem(id, false);
    if (!org) continue;
    logs->GetUpdatedOrgXml(*org, since, element);
    out += element;
  }
  out += "</uo>";
  return true;
}

// Covers each department the client holds that is not in the user's list on the server, whether it
// was removed or only left that list. The client's time plays no part.
bool UserMgr::GenDelOrgXml(const UserListItemPtr& tenant, const IdList& ids, const std::string&,
                           std::string& out) const {
  out.clear();
  if (ids.empty() || !tenant) return false;
  const EmpOperLogMgrPtr logs = tenant->GetEmpOperLogMgr();
  out = "<do>";
  std::string element;
  // Not looked up: a removed department is gone from the cache.
  for (const auto& id : ids) {
    logs->GetRemovedOrgXml(id, element);
    out += element;
  }
  out += "</do>";
  return true;
}

int64_t UserMgr::GetLastOperDate(const std::string& ssid) const {
  const auto tenant = GetUserListItem(ssid);
  return tenant ? tenant->GetEmpOperLogMgr()->GetLastOperDate() : 0;
}

// The lock comes before the lookup, so the date goes to the container that is current once a
// rebuild has ended. Cache commands call this while holding the same tenant's lock, so it must
// admit its own thread again.
void UserMgr::SetLastOperDate(const std::string& ssid, int64_t date) const {
  const auto maintenance = LockMaintenance(ssid);
  if (const auto tenant = GetUserListItem(ssid)) tenant->GetEmpOperLogMgr()->SetLastOperDate(date);
}

namespace {

// Builds one change record: the department it is filed under, then what changed inside it. The
// callers pass sub-type 0 for the department itself, 1 for a user and 2 for a child department,
// and operation 2 for an update, 4 for an add and 5 for a removal.
EmpOperLogItemPtr logItem(const std::string& empId, const std::string& subId, int32_t subType, int32_t operType,
                          const std::string& time) {
  auto item = std::make_shared<EmpOperLogItem>();
  item->SetEmpId(empId);
  item->SetEmpType(2);
  item->SetEmpSubId(subId);
  item->SetEmpSubType(subType);
  item->SetOperType(operType);
  item->SetOperDate(ParseLeadingInt(time));
  return item;
}

}  // namespace

bool UserMgr::AddOperLogOrgUpdate(const std::string& ssid, const std::string& orgId,
                                  const std::string& time) const {
  if (ssid.empty() || orgId.empty() || time.empty()) return false;
  // Filed in the container a rebuild is about to publish, not the old one.
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant || !tenant->GetOrgItem(orgId, false)) return false;
  return tenant->GetEmpOperLogMgr()->AddOrgUpdateLog(logItem(orgId, "0", 0, 2, time));
}

// Files the removal under the parent: removing D below P gives a record of P with D as its sub-id.
// The parent is read from the cached department, so this must run before D leaves the cache.
bool UserMgr::AddOperLogOrgRemove(const std::string& ssid, const std::string& orgId,
                                  const std::string& time) const {
  if (ssid.empty() || orgId.empty()) return false;
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  const OrgItemPtr org = tenant ? tenant->GetOrgItem(orgId, false) : OrgItemPtr();
  if (!org) return false;
  return tenant->GetEmpOperLogMgr()->AddOrgRemoveLog(logItem(org->GetParentID(), orgId, 2, 5, time));
}

// Shared by the three member entries. Only the tenant has to be cached; the department and the
// user are not looked up.
bool UserMgr::addMemberLog(const std::string& ssid, const std::string& orgId, const std::string& userId,
                           const std::string& time, int32_t operType) const {
  if (ssid.empty() || orgId.empty() || userId.empty() || time.empty()) return false;
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  return tenant->GetEmpOperLogMgr()->AddOrgMemberLog(logItem(orgId, userId, 1, operType, time));
}

bool UserMgr::AddOperLogMemberAdd(const std::string& ssid, const std::string& orgId, const std::string& userId,
                                  const std::string& time) const {
  return addMemberLog(ssid, orgId, userId, time, 4);
}

bool UserMgr::AddOperLogMemberUpdate(const std::string& ssid, const std::string& orgId, const std::string& userId,
                                     const std::string& time) const {
  return addMemberLog(ssid, orgId, userId, time, 2);
}

bool UserMgr::AddOperLogMemberRemove(const std::string& ssid, const std::string& orgId, const std::string& userId,
                                     const std::string& time) const {
  return addMemberLog(ssid, orgId, userId, time, 5);
}

// Files one member removal for each department of the user: a user in A and B leaves two records.
// The departments come from the cached user, so this must run before the user is dropped. A user
// in no department files nothing and still returns true.
bool UserMgr::AddOperLogUserRemove(const std::string& ssid, const std::string& userId,
                                   const std::string& time) const {
  if (ssid.empty() || userId.empty() || time.empty()) return false;
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  const UserItemPtr user = tenant ? tenant->GetUserItem(userId, false) : UserItemPtr();
  if (!user) return false;
  for (const auto& orgId : user->OrgIds())
    tenant->GetEmpOperLogMgr()->AddOrgMemberLog(logItem(orgId, userId, 1, 5, time));
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
