// A user of a tenant's directory cache (a row of hs_user whose status is not
// 3) with the departments, roles, brands and security levels it belongs to,
// and its user element "u", which clients receive in user details and,
// through the copy each department member keeps, in department lists. A
// stored user is never written; changes go to copies, which rebuild the
// element before they are stored.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace TorvikServer {
namespace VOOrgServer {

class UserItem {
 public:
  using IdSet = std::set<std::string>;

  UserItem() = default;
  virtual ~UserItem();
  UserItem(const UserItem&) = default;
  UserItem& operator=(const UserItem&) = default;

  std::string GetUserID() const { return userId_; }
  const std::string& UserID() const { return userId_; }
  void SetUserID(std::string v) { userId_ = std::move(v); }
  std::string GetLogin() const { return login_; }
  const std::string& Login() const { return login_; }
  void SetLogin(std::string v) { login_ = std::move(v); }
  std::string GetUserName() const { return name_; }
  const std::string& UserName() const { return name_; }
  void SetUserName(std::string v) { name_ = std::move(v); }
  // As stored in the database. A secret: never logged.
  std::string GetPwd() const { return pwd_; }
  void SetPwd(std::string v) { pwd_ = std::move(v); }
  int32_t GetPwdType() const { return pwdType_; }
  void SetPwdType(int32_t v) { pwdType_ = v; }
  void SetOrderID(int32_t v) { order_ = v; }
  std::string GetNote() const { return note_; }
  void SetNote(std::string v) { note_ = std::move(v); }
  std::string GetPicture() const { return picture_; }
  void SetPicture(std::string v) { picture_ = std::move(v); }
  void SetOfficePhone(std::string v) { officePhone_ = std::move(v); }
  std::string GetMobile() const { return mobile_; }
  void SetMobile(std::string v) { mobile_ = std::move(v); }
  void SetShortNumber(std::string v) { shortNumber_ = std::move(v); }
  void SetEmail(std::string v) { email_ = std::move(v); }
  void SetJob(std::string v) { job_ = std::move(v); }
  void SetAddress(std::string v) { address_ = std::move(v); }
  int32_t GetIsSuper() const { return isSuper_; }
  void SetIsSuper(int32_t v) { isSuper_ = v; }
  int32_t GetStatus() const { return status_; }
  void SetStatus(int32_t v) { status_ = v; }
  void SetFirstSpell(std::string v) { firstSpell_ = std::move(v); }
  void SetFullSpell(std::string v) { fullSpell_ = std::move(v); }
  std::string GetDeptID() const { return deptId_; }
  void SetDeptID(std::string v) { deptId_ = std::move(v); }
  void SetLastOffDate(std::string v) { lastOffDate_ = std::move(v); }
  std::string GetAdLdapInfo() const { return adLdapInfo_; }
  void SetAdLdapInfo(std::string v) { adLdapInfo_ = std::move(v); }
  std::string GetLoginMac() const { return loginMac_; }
  void SetLoginMac(std::string v) { loginMac_ = std::move(v); }
  std::string GetLoginAddr() const { return loginAddr_; }
  void SetLoginAddr(std::string v) { loginAddr_ = std::move(v); }
  void SetRoomNumber(std::string v) { roomNumber_ = std::move(v); }
  void SetSex(int32_t v) { sex_ = v; }
  void SetBirthday(std::string v) { birthday_ = std::move(v); }
  int64_t GetModifyDate() const { return modifyDate_; }
  void SetModifyDate(int64_t v) { modifyDate_ = v; }
  // A change's stamp: never below the date the record has, so a client that
  // synced after a later stamp still fetches the change.
  void RaiseModifyDate(int64_t v) {
    if (v > modifyDate_) modifyDate_ = v;
  }
  std::string GetDevice() const { return device_; }
  void SetDevice(std::string v) { device_ = std::move(v); }
  int64_t GetExpire() const { return expire_; }
  void SetExpire(int64_t v) { expire_ = v; }

  // The columns without accessors of their own; the loaders write them and
  // the by-key operations read them.
  void SetLevelColumn(std::string v) { level_ = std::move(v); }
  void SetChangePwdColumn(std::string v) { changePwd_ = std::move(v); }

  // Department, role and brand ids upper-cased; security levels as given.
  void AddOrgId(const std::string& id);
  void RemoveOrgId(const std::string& id);
  void GetOrgIds(IdSet& out) const { out = orgIds_; }
  const IdSet& OrgIds() const { return orgIds_; }
  void AddRoleId(const std::string& id);
  void RemoveRoleId(const std::string& id);
  void GetRoleIds(IdSet& out) const { out = roleIds_; }
  const IdSet& RoleIds() const { return roleIds_; }
  void AddBrandId(const std::string& id);
  void RemoveBrandId(const std::string& id);
  void GetBrandIds(IdSet& out) const { out = brandIds_; }
  // The brand ids joined by ";" (empty for none).
  std::string GetBrandIdsText() const;
  void AddSecLevel(const std::string& level) { secLevels_.insert(level); }
  void RemoveSecLevel(const std::string& level) { secLevels_.erase(level); }
  const IdSet& SecLevels() const { return secLevels_; }

  // The field named by a user-field key, compared exactly ("ID", "NAME",
  // "ORDERID", "BRAND", "SECLEVEL" (the USER_LEVEL column) ...); a key
  // without a field gives empty text.
  void GetInfoByName(const std::string& key, std::string& out) const;
  // Sets the field named by the key; numbers read as atoi reads them.
  // BRAND, SECLEVEL and unknown keys change nothing. The element is not
  // rebuilt: the caller runs GenUserXmlData when done.
  void SetInfoByName(const std::string& key, const std::string& value);

  // Builds the user element, keeps it and returns it.
  std::string GenUserXmlData();
  // The kept element, built first when there is none.
  std::string GetUserXml();
  std::string GetCachedUserXml() const { return CachedUserXml(); }
  const std::string& CachedUserXml() const;
  // The kept element itself, which department members share: it is never
  // changed, only replaced by the next build.
  const std::shared_ptr<const std::string>& SharedUserXml() const { return xml_; }

 private:
  struct FieldRef;
  // The field of a user-field key; null for keys without one.
  static const FieldRef* fieldOf(const std::string& key);
  void valueOf(const FieldRef& field, std::string& out) const;
  // The attribute value of a field, in text when it is kept as text, else
  // written into buffer.
  const std::string& attributeOf(const FieldRef& field, std::string& buffer) const;

  std::string userId_;
  std::string login_;
  std::string name_;
  std::string pwd_;
  int32_t pwdType_ = 0;
  int32_t order_ = 10000;
  std::string note_;
  std::string picture_;
  std::string officePhone_;
  std::string mobile_;
  std::string shortNumber_;
  std::string email_;
  std::string job_;
  std::string address_;
  std::string level_;
  int32_t isSuper_ = 0;
  int32_t status_ = 0;
  std::string changePwd_ = "0";
  std::string firstSpell_;
  std::string fullSpell_;
  std::string deptId_;
  std::string lastOffDate_;
  std::string adLdapInfo_;
  IdSet orgIds_;
  IdSet roleIds_;
  IdSet brandIds_;
  IdSet secLevels_;
  std::string loginMac_;
  std::string loginAddr_;
  std::string roomNumber_;
  std::shared_ptr<const std::string> xml_;
  int32_t sex_ = 0;
  std::string birthday_;
  int64_t modifyDate_ = 0;
  std::string device_;
  int64_t expire_ = 0;
};

using UserItemPtr = std::shared_ptr<UserItem>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
