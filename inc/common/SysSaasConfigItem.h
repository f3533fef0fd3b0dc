// The settings of one tenant, read row by row from the tenant database's
// im_config table. A value record: copied whole, never shared while written.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace TorvikServer {
namespace WexCommon {

class SysSaasConfigItem {
 public:
  using TextMap = std::map<std::string, std::string>;

  SysSaasConfigItem();
  virtual ~SysSaasConfigItem();
  SysSaasConfigItem(const SysSaasConfigItem&) = default;
  SysSaasConfigItem& operator=(const SysSaasConfigItem&) = default;

  // One im_config row (CFG_NAME, CFG_DATA, CFG_TYPE); types and names are
  // compared ignoring case. Rows of other types and unknown system names
  // change nothing.
  void SetConfigValue(const std::string& name, const std::string& value, const std::string& type);

  int64_t GetMsgLife() const { return msglife_; }
  int64_t GetClientConfig() const { return client_config_; }
  int64_t GetServerConfig() const { return server_config_; }
  int64_t GetMsgEncrypt() const { return msg_encrypt_; }
  const std::string& GetP2PThreshold() const { return p2pthreshold_; }
  // Names lower-cased.
  const TextMap& GetClientExt() const { return client_ext_; }
  // Names as stored.
  const TextMap& GetServerExt() const { return server_ext_; }
  int64_t GetPwdCheck() const { return pwdcheck_; }
  const std::string& GetPwdCheckUrl() const { return pwdcheck_url_; }
  const std::string& GetPwdCheckBaseUser() const { return pwdcheck_baseuser_; }
  // Deciphered. A secret: never logged.
  const std::string& GetPwdCheckBasePwd() const { return pwdcheck_basepwd_; }
  const std::string& GetIosPushAccount() const { return iospush_account_; }
  const std::string& GetIosPushPwd() const { return iospush_pwd_; }

 private:
  int64_t msglife_ = 7;
  int64_t client_config_ = 0;
  int64_t server_config_ = 0;
  int64_t msg_encrypt_ = 0;
  std::string p2pthreshold_;
  TextMap client_ext_;
  TextMap server_ext_;
  int64_t pwdcheck_ = 0;
  std::string pwdcheck_url_;
  std::string pwdcheck_baseuser_;
  std::string pwdcheck_basepwd_;
  std::string iospush_account_;
  std::string iospush_pwd_;
};

}  // namespace WexCommon
}  // namespace TorvikServer
