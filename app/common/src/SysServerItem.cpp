/*
 * Describes one server and its relations to other servers, and renders the server's own fields as
 * a single XML element. Relations are grouped by server type, then keyed by upper-cased server id,
 * and are shared under a mutex.
 */
#include "common/SysServerItem.h"

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexCommon {

SysServerItem::SysServerItem() = default;
SysServerItem::~SysServerItem() = default;

void SysServerItem::SetServerID(const std::string& id) {
  server_id_ = id;
  ToUpperInPlace(server_id_);
}

void SysServerItem::AddRelation(const std::string& serverType, const std::string& serverId,
                                const std::string& master) {
  std::string id = serverId;
  ToUpperInPlace(id);
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the group for a new type on first use. Repeating an id within a type, in whatever
  // case, replaces its master; the type itself is matched case-sensitively.
  relations_[serverType][id] = master;
}

SysServerItem::Relations SysServerItem::GetRelations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return relations_;
}

std::string SysServerItem::GetServerXml() const {
  return "<s s1='" + server_id_ + "' s2='" + EscapeXml(server_name_) + "' s3='" + server_localip_ +
         "' d4='" + server_localport_ + "' d5='" + server_type_ + "'/>";
}

}  // namespace WexCommon
}  // namespace TorvikServer
