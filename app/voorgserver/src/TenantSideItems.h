// The smaller records of a tenant's directory cache: add-ins and apps
// offered to clients, search hits, positions, brands and security levels
// with their users, custom faces, user settings and issued SMS codes. Plain
// value records; stored ones are never written (a change is made on a copy
// that replaces the stored record), so none carries a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace TorvikServer {
namespace VOOrgServer {

// One add-in (im_app_addin).
class AddinItem {
 public:
  AddinItem() = default;
  virtual ~AddinItem();

  std::string GetAddinId() const { return addinId_; }
  void SetAddinId(const std::string& v) { addinId_ = v; }
  int32_t GetAddinType() const { return addinType_; }
  void SetAddinType(int32_t v) { addinType_ = v; }
  std::string GetTypeInfo() const { return typeInfo_; }
  void SetTypeInfo(const std::string& v) { typeInfo_ = v; }
  std::string GetAddinName() const { return name_; }
  void SetAddinName(const std::string& v) { name_ = v; }
  std::string GetTargetAddr() const { return targetAddr_; }
  void SetTargetAddr(const std::string& v) { targetAddr_ = v; }
  int32_t GetTargetType() const { return targetType_; }
  void SetTargetType(int32_t v) { targetType_ = v; }
  std::string GetIcon() const { return icon_; }
  void SetIcon(const std::string& v) { icon_ = v; }
  std::string GetConfig() const { return config_; }
  void SetConfig(const std::string& v) { config_ = v; }
  int32_t GetIsSys() const { return isSys_; }
  void SetIsSys(int32_t v) { isSys_ = v; }
  std::string GetAppId() const { return appId_; }
  void SetAppId(const std::string& v) { appId_ = v; }
  std::string GetDesc() const { return desc_; }
  void SetDesc(const std::string& v) { desc_ = v; }
  int32_t GetIndex() const { return index_; }
  void SetIndex(int32_t v) { index_ = v; }
  std::string GetCreateDate() const { return createDate_; }
  void SetCreateDate(const std::string& v) { createDate_ = v; }
  // 2 mobile, 1 the others.
  int32_t GetPlatform() const { return platform_; }
  void SetPlatform(int32_t v) { platform_ = v; }
  // 1: granted to every user.
  int32_t GetIsPublic() const { return isPublic_; }
  void SetIsPublic(int32_t v) { isPublic_ = v; }
  // 1: enabled.
  int32_t GetStatus() const { return status_; }
  void SetStatus(int32_t v) { status_ = v; }
  std::string GetCode() const { return code_; }
  void SetCode(const std::string& v) { code_ = v; }
  int32_t GetNotifyType() const { return notifyType_; }
  void SetNotifyType(int32_t v) { notifyType_ = v; }
  std::string GetTimerUrl() const { return timerUrl_; }
  void SetTimerUrl(const std::string& v) { timerUrl_ = v; }
  int32_t GetTimerPeriod() const { return timerPeriod_; }
  void SetTimerPeriod(int32_t v) { timerPeriod_ = v; }
  int32_t GetTimerStatus() const { return timerStatus_; }
  void SetTimerStatus(int32_t v) { timerStatus_ = v; }

 private:
  std::string addinId_;
  int32_t addinType_ = 0;
  std::string typeInfo_;
  std::string name_;
  std::string targetAddr_;
  int32_t targetType_ = 0;
  std::string icon_;
  std::string config_;
  int32_t isSys_ = 0;
  std::string appId_;
  std::string desc_;
  int32_t index_ = 0;
  std::string createDate_;
  int32_t platform_ = 0;
  int32_t isPublic_ = 0;
  int32_t status_ = 0;
  std::string code_;
  int32_t notifyType_ = 0;
  std::string timerUrl_;
  int32_t timerPeriod_ = 0;
  int32_t timerStatus_ = 0;
};

// One app (im_app), held by value; numbers kept as the database gave them.
struct AppItem {
  std::string APP_ID;
  std::string APP_NAME;
  std::string APP_ICON;
  std::string APP_DESC;
  std::string APP_MANAGE_URL;
  std::string APP_MOBILE_URL;
  std::string APP_PC_URL;
  std::string APP_STATUS;
  std::string APP_INDEX;
  std::string APP_CODE;
  std::string APP_ISSYS;
  std::string APP_SHOWIN_CHATLIST;
};

// One hit of a directory search.
class HsItem {
 public:
  HsItem() = default;
  virtual ~HsItem();

  // 1 user, 2 department, 4 group.
  int32_t GetType() const { return type_; }
  void SetType(int32_t v) { type_ = v; }
  std::string GetId() const { return id_; }
  void SetId(const std::string& v) { id_ = v; }
  std::string GetName() const { return name_; }
  void SetName(const std::string& v) { name_ = v; }
  std::string GetLogin() const { return login_; }
  void SetLogin(const std::string& v) { login_ = v; }
  std::string GetSpare1() const { return spare1_; }
  void SetSpare1(const std::string& v) { spare1_ = v; }
  std::string GetSpare2() const { return spare2_; }
  void SetSpare2(const std::string& v) { spare2_ = v; }
  std::string GetPicture() const { return picture_; }
  void SetPicture(const std::string& v) { picture_ = v; }
  std::string GetNote() const { return note_; }
  void SetNote(const std::string& v) { note_ = v; }
  int32_t GetSex() const { return sex_; }
  void SetSex(int32_t v) { sex_ = v; }
  std::string GetNotice() const { return notice_; }
  void SetNotice(const std::string& v) { notice_ = v; }

 private:
  int32_t type_ = 1;
  std::string id_;
  std::string name_;
  std::string login_;
  std::string spare1_;
  std::string spare2_;
  std::string picture_;
  std::string note_;
  int32_t sex_ = 0;
  std::string notice_;
};

// One position (hs_position).
class PositionItem {
 public:
  PositionItem() = default;
  virtual ~PositionItem();

  std::string GetPositionId() const { return positionId_; }
  void SetPositionId(const std::string& v) { positionId_ = v; }
  std::string GetPositionName() const { return name_; }
  void SetPositionName(const std::string& v) { name_ = v; }
  std::string GetPositionDesc() const { return desc_; }
  void SetPositionDesc(const std::string& v) { desc_ = v; }
  std::string GetImagePath() const { return imagePath_; }
  void SetImagePath(const std::string& v) { imagePath_ = v; }
  int32_t GetLevelId() const { return levelId_; }
  void SetLevelId(int32_t v) { levelId_ = v; }

 private:
  std::string positionId_;
  std::string name_;
  std::string desc_;
  std::string imagePath_;
  int32_t levelId_ = 0;
};

// One brand (hs_brand) with its users (hs_brand_user).
class BrandItem {
 public:
  using IdSet = std::set<std::string>;

  BrandItem() = default;
  virtual ~BrandItem();
  BrandItem(const BrandItem& other);
  // Copies the fields and adds the other's users, upper-cased, to this
  // record's users.
  BrandItem& operator=(const BrandItem& other);

  std::string GetBrandId() const { return brandId_; }
  void SetBrandId(const std::string& v) { brandId_ = v; }
  std::string GetBrandName() const { return name_; }
  void SetBrandName(const std::string& v) { name_ = v; }
  std::string GetBrandDesc() const { return desc_; }
  void SetBrandDesc(const std::string& v) { desc_ = v; }
  int64_t GetBrandValue() const { return value_; }
  void SetBrandValue(int64_t v) { value_ = v; }
  std::string GetImagePath() const { return imagePath_; }
  void SetImagePath(const std::string& v) { imagePath_ = v; }

  void AddUser(const std::string& userId);
  void RemoveUser(const std::string& userId);
  void GetUsers(IdSet& out) const;

 private:
  std::string brandId_;
  std::string name_;
  std::string desc_;
  int64_t value_ = 0;  // carried and copied; nothing sets it
  std::string imagePath_;
  IdSet users_;
};

// One custom face (im_custom_face).
class CusFaceItem {
 public:
  CusFaceItem() = default;
  virtual ~CusFaceItem();

  std::string GetGid() const { return gid_; }
  void SetGid(const std::string& v) { gid_ = v; }
  std::string GetUserId() const { return userId_; }
  void SetUserId(const std::string& v) { userId_ = v; }
  std::string GetFileGuid() const { return fileGuid_; }
  void SetFileGuid(const std::string& v) { fileGuid_ = v; }
  std::string GetTip() const { return tip_; }
  void SetTip(const std::string& v) { tip_ = v; }
  std::string GetShortKey() const { return shortKey_; }
  void SetShortKey(const std::string& v) { shortKey_ = v; }
  int64_t GetCreateDate() const { return createDate_; }
  void SetCreateDate(int64_t v) { createDate_ = v; }
  int32_t GetFilePack() const { return filePack_; }
  void SetFilePack(int32_t v) { filePack_ = v; }

 private:
  std::string gid_;
  std::string userId_;
  std::string fileGuid_;
  std::string tip_;
  std::string shortKey_;
  int64_t createDate_ = 0;
  int32_t filePack_ = 0;
};

// One user setting (hs_user_config); the container keys it by user, type
// and name.
class UserConfigItem {
 public:
  UserConfigItem() = default;
  virtual ~UserConfigItem();

  std::string GetCfgId() const { return cfgId_; }
  void SetCfgId(const std::string& v) { cfgId_ = v; }
  std::string GetCfgDataValue() const { return value_; }
  void SetCfgDataValue(const std::string& v) { value_ = v; }

 private:
  std::string cfgId_;
  std::string value_;
};

// One SMS verification code that was sent.
class SMSCodeItem {
 public:
  SMSCodeItem() = default;
  virtual ~SMSCodeItem();

  std::string GetGid() const { return gid_; }
  void SetGid(const std::string& v) { gid_ = v; }
  std::string GetCode() const { return code_; }
  void SetCode(const std::string& v) { code_ = v; }
  std::string GetMobile() const { return mobile_; }
  void SetMobile(const std::string& v) { mobile_ = v; }
  // Seconds, in decimal.
  std::string GetValidity() const { return validity_; }
  void SetValidity(const std::string& v) { validity_ = v; }
  // Microseconds since 1970, in decimal.
  std::string GetCreated() const { return created_; }
  void SetCreated(const std::string& v) { created_ = v; }

  // now: microseconds since 1970 in decimal. Expired once more whole
  // seconds than the validity have passed.
  bool IsExpired(const std::string& now) const;
  // Wrong codes tried against this one so far.
  int32_t GetWrongTries() const { return wrongTries_; }
  void SetWrongTries(int32_t v) { wrongTries_ = v; }

 private:
  int32_t wrongTries_ = 0;
  std::string gid_;
  std::string code_;
  std::string mobile_;
  std::string validity_;
  std::string created_;
};

// One security level (hs_security) with its users (hs_security_user).
class SecItem {
 public:
  using IdSet = std::set<std::string>;

  SecItem() = default;
  virtual ~SecItem();
  SecItem(const SecItem& other);
  // Copies the fields and adds the other's users, upper-cased.
  SecItem& operator=(const SecItem& other);

  std::string GetSecLevel() const { return level_; }
  void SetSecLevel(const std::string& v) { level_ = v; }
  int32_t GetSecStatus() const { return status_; }
  void SetSecStatus(int32_t v) { status_ = v; }

  void AddUser(const std::string& userId);
  void GetUsers(IdSet& out) const;

 private:
  std::string level_;
  int32_t status_ = 1;
  IdSet users_;
};

using AddinItemPtr = std::shared_ptr<AddinItem>;
using HsItemPtr = std::shared_ptr<HsItem>;
// User hits by upper-cased user id (a user found twice is one hit);
// department and group hits in the order found.
using HsItemMap = std::map<std::string, HsItemPtr>;
using HsItemList = std::vector<HsItemPtr>;
using PositionItemPtr = std::shared_ptr<PositionItem>;
using BrandItemPtr = std::shared_ptr<BrandItem>;
using CusFaceItemPtr = std::shared_ptr<CusFaceItem>;
using UserConfigItemPtr = std::shared_ptr<UserConfigItem>;
using SMSCodeItemPtr = std::shared_ptr<SMSCodeItem>;
using SecItemPtr = std::shared_ptr<SecItem>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
