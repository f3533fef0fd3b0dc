/*
 * Keeps a role's member and visible ids in upper case, so an id added as "ab" is removed by "AB";
 * adding an id twice or removing an absent one changes nothing.
 */
#include "RoleItem.h"

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

RoleItem::~RoleItem() = default;

void RoleItem::AddMemberOrgId(const std::string& id) { memberOrgIds_.insert(WexCommon::ToUpperCopy(id)); }
void RoleItem::RemoveMemberOrgId(const std::string& id) { memberOrgIds_.erase(WexCommon::ToUpperCopy(id)); }
void RoleItem::AddMemberUserId(const std::string& id) { memberUserIds_.insert(WexCommon::ToUpperCopy(id)); }
void RoleItem::RemoveMemberUserId(const std::string& id) { memberUserIds_.erase(WexCommon::ToUpperCopy(id)); }
void RoleItem::AddVisibleOrgId(const std::string& id) { visibleOrgIds_.insert(WexCommon::ToUpperCopy(id)); }

void RoleItem::SetVisibleOrgIds(const IdSet& ids) {
  const IdSet given = ids;  // may be this record's own set
  visibleOrgIds_.clear();
  // Going through AddVisibleOrgId folds the case again, so "d1" and "D1" end up as one entry.
  for (const auto& id : given) AddVisibleOrgId(id);
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
