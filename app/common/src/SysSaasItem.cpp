/*
 * Holds a tenant's descriptive fields together with its login servers and its configuration, and
 * renders the descriptive part as XML. The login server map and the configuration are replaced or
 * copied out under one mutex, so a caller works on its own snapshot and holds no lock while using
 * it. A change made to such a copy reaches the item only through SetSaasConfig or AddLoginServer.
 */
#include "common/SysSaasItem.h"

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexCommon {

SysSaasItem::SysSaasItem() = default;
SysSaasItem::~SysSaasItem() = default;

void SysSaasItem::SetSaasID(const std::string& id) {
  saas_id_ = id;
  ToUpperInPlace(saas_id_);
}

// The id is upper-cased before it becomes the key, so adding "ab1" after "AB1" overwrites the
// master of the same entry. The key is built before the lock is taken, which keeps the locked part
// short.
void SysSaasItem::AddLoginServer(const std::string& serverId, const std::string& master) {
  std::string key = serverId;
  ToUpperInPlace(key);
  std::lock_guard<std::mutex> lock(mutex_);
  login_servers_[key] = master;
}

SysSaasItem::TextMap SysSaasItem::GetLoginServers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return login_servers_;
}

void SysSaasItem::SetSaasConfig(const SysSaasConfigItem& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
}

SysSaasConfigItem SysSaasItem::GetSaasConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

// Reads the four values under a single lock so that they come from the same configuration;
// separate calls could straddle a SetSaasConfig. It uses config_ directly because calling
// GetSaasConfig here would lock the non-recursive mutex twice.
void SysSaasItem::GetPwdCheckInfo(std::string& url, int64_t& mode, std::string& baseUser,
                                  std::string& basePwd) const {
  std::lock_guard<std::mutex> lock(mutex_);
  url = config_.GetPwdCheckUrl();
  mode = config_.GetPwdCheck();
  baseUser = config_.GetPwdCheckBaseUser();
  basePwd = config_.GetPwdCheckBasePwd();
}

int64_t SysSaasItem::GetMsgEncrypt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.GetMsgEncrypt();
}

int64_t SysSaasItem::GetClientConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.GetClientConfig();
}

int64_t SysSaasItem::GetServerConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.GetServerConfig();
}

std::string SysSaasItem::GetP2PThreshold() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.GetP2PThreshold();
}

void SysSaasItem::GetClientExt(TextMap& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out = config_.GetClientExt();
}

std::string SysSaasItem::GetSaasXml() const {
  // The id and the creation date are written as stored; every other value
  // is free text.
  std::string xml = "<s s1='" + saas_id_ + "' s2='" + EscapeXml(saas_name_) + "'";
  // Optional values leave their attribute out when empty, whereas contact and phone are written
  // even when empty. Attributes are delimited by apostrophes, so the &apos; from EscapeXml is what
  // keeps a name like O'Neil from ending its attribute early.
  if (!saas_desc_.empty()) xml += " s3='" + EscapeXml(saas_desc_) + "'";
  xml += " s4='" + saas_create_date_ + "'>";
  xml += "<o s1='" + EscapeXml(org_contact_) + "' s2='" + EscapeXml(org_phone_) + "'";
  if (!org_address_.empty()) xml += " s3='" + EscapeXml(org_address_) + "'";
  if (!org_fax_.empty()) xml += " s4='" + EscapeXml(org_fax_) + "'";
  if (!org_postcode_.empty()) xml += " s5='" + EscapeXml(org_postcode_) + "'";
  xml += "/></s>";
  return xml;
}

}  // namespace WexCommon
}  // namespace TorvikServer
