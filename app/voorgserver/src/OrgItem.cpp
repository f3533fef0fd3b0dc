#include "OrgItem.h"

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::EscapeXml;

OrgMemberItem::~OrgMemberItem() = default;

const std::string& OrgMemberItem::UserXml() const {
  static const std::string empty;
  return userXml_ ? *userXml_ : empty;
}

void OrgMemberItem::AppendMemberXml(std::string& out) const {
  if (memberType_ != 1) return;
  out += "<u s1=\"";
  out += memberId_;
  out += "\" s2=\"";
  out += EscapeXml(name_);
  out += "\" s3=\"";
  out += std::to_string(order_);
  if (!positionId_.empty()) {
    out += "\" s4=\"";
    out += positionId_;
  }
  out += "\" />";
}

std::string OrgMemberItem::GenMemberXml() const {
  std::string out;
  AppendMemberXml(out);
  return out;
}

OrgItem::~OrgItem() = default;

void OrgItem::AddRoleId(const std::string& id) { roleIds_.insert(WexCommon::ToUpperCopy(id)); }
void OrgItem::RemoveRoleId(const std::string& id) { roleIds_.erase(WexCommon::ToUpperCopy(id)); }
void OrgItem::AddSubOrgId(const std::string& id) { subOrgIds_.insert(WexCommon::ToUpperCopy(id)); }
void OrgItem::RemoveSubOrgId(const std::string& id) { subOrgIds_.erase(WexCommon::ToUpperCopy(id)); }

void OrgItem::AddOrgMemberItem(const OrgMemberItemPtr& member) {
  if (!member) return;
  member->SetMemberType(1);
  members_[WexCommon::ToUpperCopy(member->GetMemberID())] = member;
}

OrgMemberItemPtr OrgItem::GetOrgMemberItem(const std::string& id) const {
  const auto found = members_.find(WexCommon::ToUpperCopy(id));
  return found == members_.end() ? OrgMemberItemPtr() : found->second;
}

bool OrgItem::RemoveOrgMemberItem(const std::string& id) { return members_.erase(WexCommon::ToUpperCopy(id)) > 0; }

void OrgItem::GetUserMemberIds(IdSet& out) const {
  out.clear();
  AddUserMemberIds(out);
}

void OrgItem::AddUserMemberIds(IdSet& out) const {
  for (const auto& m : members_)
    if (m.second->IsListed()) out.insert(m.second->GetMemberID());
}

void OrgItem::GetAllMemberIds(IdSet& out) const {
  out.clear();
  for (const auto& m : members_) out.insert(m.second->GetMemberID());
}

void OrgItem::GetUserMemberXmls(std::map<std::string, std::string>& out) const {
  for (const auto& m : members_)
    if (m.second->IsListed()) out[m.second->GetMemberID()] = m.second->UserXml();
}

void OrgItem::GetUserMemberXmlsSince(const std::string& since,
                                     std::map<std::string, std::string>& out) const {
  const int64_t from = WexCommon::ParseLeadingInt(since);
  for (const auto& m : members_)
    if (m.second->GetModifyDate() >= from) out[m.second->GetMemberID()] = m.second->UserXml();
}

void OrgItem::appendHeadXml(std::string& out) const {
  out += "<o s1=\"";
  out += parentId_;
  out += "\" s2=\"";
  out += orgId_;
  out += "\" s3=\"";
  out += EscapeXml(name_);
  out += "\" s4=\"";
  out += std::to_string(order_);
  out += "\" >";
}

void OrgItem::appendMemberXml(std::string& out) const {
  // The table's own order: readers sort members by their s3 order.
  for (const auto& m : members_)
    if (m.second->IsListed()) m.second->AppendMemberXml(out);
}

std::string OrgItem::GenOrgHeadXml() {
  headXml_.clear();
  appendHeadXml(headXml_);
  return headXml_;
}

std::string OrgItem::GenUserMemberXml() {
  std::string xml;
  xml.reserve(members_.size() * 64);
  appendMemberXml(xml);
  memberXml_ = std::move(xml);
  return memberXml_;
}

void OrgItem::GenOrgXmlData() {
  GenOrgHeadXml();
  GenUserMemberXml();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
