// One tenant: its sys_saas row, the login servers that serve it
// (sys_saas_server) and its settings (im_config). Held by shared pointer;
// the columns are written before the record is published and only read
// afterwards, the login servers and settings change under the record's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/SysSaasConfigItem.h"

namespace TorvikServer {
namespace WexCommon {

class SysSaasItem {
 public:
  using TextMap = std::map<std::string, std::string>;

  SysSaasItem();
  virtual ~SysSaasItem();
  SysSaasItem(const SysSaasItem&) = delete;
  SysSaasItem& operator=(const SysSaasItem&) = delete;

  // Column fields. The tenant id is kept upper-cased.
  std::string GetSaasID() const { return saas_id_; }
  void SetSaasID(const std::string& id);
  std::string GetSaasName() const { return saas_name_; }
  void SetSaasName(const std::string& v) { saas_name_ = v; }
  std::string GetSaasDBName() const { return saas_dbname_; }
  void SetSaasDBName(const std::string& v) { saas_dbname_ = v; }
  std::string GetSaasDesc() const { return saas_desc_; }
  void SetSaasDesc(const std::string& v) { saas_desc_ = v; }
  std::string GetSaasCreateDate() const { return saas_create_date_; }
  void SetSaasCreateDate(const std::string& v) { saas_create_date_ = v; }
  std::string GetOrgContact() const { return org_contact_; }
  void SetOrgContact(const std::string& v) { org_contact_ = v; }
  std::string GetOrgPhone() const { return org_phone_; }
  void SetOrgPhone(const std::string& v) { org_phone_ = v; }
  std::string GetOrgAddress() const { return org_address_; }
  void SetOrgAddress(const std::string& v) { org_address_ = v; }
  std::string GetOrgFax() const { return org_fax_; }
  void SetOrgFax(const std::string& v) { org_fax_ = v; }
  std::string GetOrgPostcode() const { return org_postcode_; }
  void SetOrgPostcode(const std::string& v) { org_postcode_ = v; }
  std::string GetShowName() const { return saas_showname_; }
  void SetShowName(const std::string& v) { saas_showname_ = v; }

  // Locked: the login server under its upper-cased id, replacing its flag.
  void AddLoginServer(const std::string& serverId, const std::string& master);
  // Locked: a copy of the login servers (id to SERVER_IS_MAST).
  TextMap GetLoginServers() const;

  // Locked: the settings, replaced or copied whole.
  void SetSaasConfig(const SysSaasConfigItem& config);
  SysSaasConfigItem GetSaasConfig() const;
  void GetPwdCheckInfo(std::string& url, int64_t& mode, std::string& baseUser,
                       std::string& basePwd) const;
  int64_t GetMsgEncrypt() const;
  int64_t GetClientConfig() const;
  int64_t GetServerConfig() const;
  std::string GetP2PThreshold() const;
  void GetClientExt(TextMap& out) const;

  // The tenant element of command 119.
  std::string GetSaasXml() const;

 private:
  std::string saas_id_;
  std::string saas_name_;
  std::string saas_dbname_;
  std::string saas_desc_;
  std::string saas_create_date_;
  std::string org_contact_;
  std::string org_phone_;
  std::string org_address_;
  std::string org_fax_;
  std::string org_postcode_;
  std::string saas_showname_;
  mutable std::mutex mutex_;
  TextMap login_servers_;
  SysSaasConfigItem config_;
};

using SysSaasItemPtr = std::shared_ptr<SysSaasItem>;

}  // namespace WexCommon
}  // namespace TorvikServer
