/*
 * Sorts department change records into three in-memory logs (updates, removals and member changes)
 * keyed by upper-cased department id, and answers the organisation sync from them. Records come in
 * through AddOperLog, are appended to a list per department and stay in arrival order. The sync
 * first asks which ids changed since a date, then asks for the XML of a department. One mutex
 * guards the three logs and the last operation date.
 */
#include "EmpOperLogMgr.h"

#include "OrgItem.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

// Type, subtype and operation are separate numberings: the 2 of kDepartment, kSubDepartment and
// kUpdated means something different in each field.
constexpr int32_t kDepartment = 2;
constexpr int32_t kUserMember = 1;
constexpr int32_t kSubDepartment = 2;
constexpr int32_t kUpdated = 2;
constexpr int32_t kAdded = 4;
constexpr int32_t kRemoved = 5;

std::string upper(const std::string& text) { return WexUtils::Utils::instance().toUpper(text); }

}  // namespace

EmpOperLogItem::~EmpOperLogItem() = default;

EmpOperLogMgr::EmpOperLogMgr() = default;

EmpOperLogMgr::~EmpOperLogMgr() = default;

// Routes by subtype first, then by operation. A user record (subtype 1) ends in the member log or
// is dropped, and never counts as a department update. A sub-department record with operation 5 is
// a removal, while one with operation 2 falls through to the update log. Other combinations are
// ignored.
void EmpOperLogMgr::AddOperLog(const EmpOperLogItemPtr& item) {
  if (!item || item->GetEmpType() != kDepartment) return;
  const int32_t oper = item->GetOperType();
  if (item->GetEmpSubType() == kUserMember) {
    if (oper == kUpdated || oper == kAdded || oper == kRemoved) AddOrgMemberLog(item);
    return;
  }
  if (item->GetEmpSubType() == kSubDepartment && oper == kRemoved) {
    AddOrgRemoveLog(item);
    return;
  }
  if (oper == kUpdated) AddOrgUpdateLog(item);
}

bool EmpOperLogMgr::AddOrgUpdateLog(const EmpOperLogItemPtr& item) {
  return item && append(updatedOrgs_, item->GetEmpId(), item);
}

// Filed under the sub id, which is the removed department itself; GetRemovedOrgXml later reads the
// parent from the record's GetEmpId().
bool EmpOperLogMgr::AddOrgRemoveLog(const EmpOperLogItemPtr& item) {
  return item && append(removedOrgs_, item->GetEmpSubId(), item);
}

bool EmpOperLogMgr::AddOrgMemberLog(const EmpOperLogItemPtr& item) {
  return item && append(orgMembers_, item->GetEmpId(), item);
}

bool EmpOperLogMgr::append(EmpOperLogMap& logs, const std::string& id,
                           const EmpOperLogItemPtr& item) {
  const std::string key = upper(id);
  std::lock_guard<std::mutex> lock(mutex_);
  // Appended in place: the lists only grow and readers get copies.
  logs[key].push_back(item);
  return true;
}

// Takes no lock itself: the caller must hold mutex_, which is not recursive and so cannot be taken
// again here.
bool EmpOperLogMgr::FindLogs(const std::string& id, const EmpOperLogMap& logs,
                             EmpOperLogList& out) const {
  const auto found = logs.find(upper(id));
  if (found == logs.end()) return false;
  out = found->second;
  return true;
}

bool EmpOperLogMgr::copyLogs(const EmpOperLogMap& logs, const std::string& id,
                             EmpOperLogList& out) {
  // Cleared first, so an unknown id returns false with an empty list rather than the caller's old
  // content.
  out.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  return FindLogs(id, logs, out);
}

bool EmpOperLogMgr::GetOrgUpdateLogs(const std::string& deptId, EmpOperLogList& out) {
  return copyLogs(updatedOrgs_, deptId, out);
}

bool EmpOperLogMgr::GetOrgRemoveLogs(const std::string& deptId, EmpOperLogList& out) {
  return copyLogs(removedOrgs_, deptId, out);
}

bool EmpOperLogMgr::GetOrgMemberLogs(const std::string& deptId, EmpOperLogList& out) {
  return copyLogs(orgMembers_, deptId, out);
}

int64_t EmpOperLogMgr::GetLastOperDate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastOperDate_;
}

void EmpOperLogMgr::SetLastOperDate(int64_t date) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastOperDate_ = date;
}

// ---- the organisation sync's pieces ---------------------------------------------------

namespace {

void attr(std::string& out, const char* name, const std::string& value) {
  WexCommon::AppendXmlAttribute(out, name, value);
}

// <o s1="parent" s2="id" s3="name" s4="order">
void orgStartTag(std::string& out, const OrgItem& org, bool withNameAndOrder) {
  out += "<o";
  attr(out, "s1", org.ParentID());
  attr(out, "s2", org.OrgID());
  if (withNameAndOrder) {
    attr(out, "s3", WexCommon::EscapeXml(org.OrgName()));
    attr(out, "s4", std::to_string(org.GetOrderID()));
  }
  out += '>';
}

// Writes a negative order as its unsigned 32-bit value, so -1 becomes 4294967295. Department
// orders in orgStartTag keep their sign.
std::string unsignedOrder(int32_t order) { return std::to_string(static_cast<uint32_t>(order)); }

}  // namespace

// Writes at most one element however many updates are logged, since it shows the department as it
// is now and not each change. The cutoff is exclusive: with since "100", a record dated 100 is
// skipped and one dated 101 counts.
void EmpOperLogMgr::GetUpdatedOrgXml(const OrgItem& org, const std::string& since, std::string& out) {
  out.clear();
  const int64_t from = WexCommon::ParseLeadingInt(since);
  // Held until the end, because found points into a list that append may grow from another thread.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = updatedOrgs_.find(upper(org.OrgID()));
  if (found == updatedOrgs_.end()) return;
  for (const auto& item : found->second) {
    if (item->GetOperDate() <= from) continue;
    orgStartTag(out, org, true);
    out += "</o>";
    return;
  }
}

void EmpOperLogMgr::GetRemovedOrgXml(const std::string& orgId, std::string& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = removedOrgs_.find(upper(orgId));
  if (found == removedOrgs_.end() || found->second.empty()) return;
  out += "<o";
  // The parent comes from the oldest removal on record. No date is checked, so a logged removal is
  // reported on each call.
  attr(out, "s1", found->second.front()->GetEmpId());
  attr(out, "s2", orgId);
  out += "></o>";
}

// Writes one element per record in arrival order, with an inclusive cutoff: since "100" includes a
// record dated 100. The org is queried while mutex_ is held, so that lookup must not call back
// into this class.
void EmpOperLogMgr::GetOrgMemberXml(const OrgItem& org, const std::string& since, std::string& out) {
  out.clear();
  const int64_t from = WexCommon::ParseLeadingInt(since);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = orgMembers_.find(upper(org.OrgID()));
  if (found == orgMembers_.end()) return;
  for (const auto& item : found->second) {
    if (item->GetOperDate() < from) continue;
    switch (item->GetOperType()) {
      case kAdded:
        // The log holds only the member's id; name, order and position come from the org as it is
        // now. A member no longer found there is skipped, so a user added and then removed leaves
        // just the removal element.
        if (const auto member = org.GetOrgMemberItem(item->GetEmpSubId())) {
          out += "<ao>";
          orgStartTag(out, org, true);
          out += "<u";
          attr(out, "s1", member->GetMemberID());
          attr(out, "s2", WexCommon::EscapeXml(member->GetMemberName()));
          attr(out, "s3", unsignedOrder(member->GetOrderID()));
          attr(out, "s4", member->GetPositionID());
          out += "></u></o></ao>";
        }
        break;
      case kUpdated:
        if (const auto member = org.GetOrgMemberItem(item->GetEmpSubId())) {
          out += "<ui>";
          orgStartTag(out, org, false);
          out += "<u";
          attr(out, "s1", member->GetMemberID());
          attr(out, "s2", unsignedOrder(member->GetOrderID()));
          out += "></u></o></ui>";
        }
        break;
      // Needs no lookup, since the record's sub id is all that is written about the user.
      case kRemoved:
        out += "<ro>";
        orgStartTag(out, org, true);
        out += "<u";
        attr(out, "s1", item->GetEmpSubId());
        out += "></u></o></ro>";
        break;
      default:
        break;
    }
  }
}

namespace {

// Ids whose list holds a record dated after (strictly, or at or after).
void idsChangedSince(const EmpOperLogMap& logs, int64_t since, bool strictly, std::set<std::string>& out) {
  out.clear();
  for (const auto& entry : logs)
    for (const auto& item : entry.second)
      if (item->GetOperDate() > since || (!strictly && item->GetOperDate() == since)) {
        out.insert(out.end(), entry.first);
        // One matching record is enough for an id, so the rest of its list is skipped. With since
        // 100, a record dated 100 counts only when strictly is false.
        break;
      }
}

}  // namespace

// Gives the upper-cased keys, not the ids as first logged. The strict cutoff matches
// GetUpdatedOrgXml; if the two differed, an id could be listed here and then produce no XML.
void EmpOperLogMgr::GetOrgUpdateLogIds(const std::string& since, std::set<std::string>& out) {
  const int64_t from = WexCommon::ParseLeadingInt(since);
  std::lock_guard<std::mutex> lock(mutex_);
  idsChangedSince(updatedOrgs_, from, true, out);
}

void EmpOperLogMgr::GetOrgMemberLogIds(const std::string& since, std::set<std::string>& out) {
  const int64_t from = WexCommon::ParseLeadingInt(since);
  std::lock_guard<std::mutex> lock(mutex_);
  // Not strict, to agree with the inclusive cutoff of GetOrgMemberXml.
  idsChangedSince(orgMembers_, from, false, out);
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
