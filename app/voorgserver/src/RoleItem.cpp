#include "RoleItem.h"

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

std::string upper(std::string id) {
  WexCommon::ToUpperInPlace(id);
  return id;
}

}  // namespace

RoleItem::~RoleItem() = default;

void RoleItem::AddMemberOrgId(const std::string& id) { memberOrgIds_.insert(upper(id)); }
void RoleItem::RemoveMemberOrgId(const std::string& id) { memberOrgIds_.erase(upper(id)); }
void RoleItem::AddMemberUserId(const std::string& id) { memberUserIds_.insert(upper(id)); }
void RoleItem::RemoveMemberUserId(const std::string& id) { memberUserIds_.erase(upper(id)); }
void RoleItem::AddVisibleOrgId(const std::string& id) { visibleOrgIds_.insert(upper(id)); }

void RoleItem::SetVisibleOrgIds(const IdSet& ids) {
  const IdSet given = ids;  // may be this record's own set
  visibleOrgIds_.clear();
  for (const auto& id : given) AddVisibleOrgId(id);
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
