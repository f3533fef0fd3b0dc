// The user fields one request asked for or changed, read straight from the
// tenant's hs_user and kept a short while in the tenant container's cache:
// field key to value, the user id, the signature of the set of keys, and
// the time the record was made.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace TorvikServer {
namespace VOOrgServer {

class UserBaseInfo {
 public:
  using FieldMap = std::map<std::string, std::string>;

  UserBaseInfo();
  virtual ~UserBaseInfo();
  UserBaseInfo(const UserBaseInfo&) = delete;
  // Takes the other's user id and signature and adds its fields to the ones
  // held (the signature is then recomputed over all of them). The creation
  // time stays.
  UserBaseInfo& operator=(const UserBaseInfo& other);

  void GetFields(FieldMap& out) const;
  // Keys are upper-cased.
  bool HasField(const std::string& key) const;
  void SetField(const std::string& key, const std::string& value);
  void SetFields(const FieldMap& fields);
  void UpdateSignature();

  // The key list's signature (keys cut at ",") matches the record's and the
  // record is not older than the base-info age of DirectoryPeriods.
  bool IsValid(const std::string& keyList) const;
  // <u>, one <i s1="KEY"> per field (numbers bare and left out when "0",
  // texts in CDATA and left out when empty), </u>.
  std::string GenUserInfoXml() const;

  std::string GetUserId() const;
  void SetUserId(const std::string& id);
  std::string GetSignature() const;
  int64_t GetCreated() const { return created_; }

  // The signature of a set of field keys: the sum of the weights of the
  // distinct keys that name a column, in decimal. A key list is cut at ","
  // as the database read cuts it.
  static std::string SignatureOfKeys(const FieldMap& fields);
  static std::string SignatureOfKeyList(const std::string& keyList);

 private:
  FieldMap fields_;
  mutable std::mutex mutex_;  // fields_, userId_ and signature_
  std::string userId_;
  std::string signature_;
  const int64_t created_;  // seconds since 1970
};

using UserBaseInfoPtr = std::shared_ptr<UserBaseInfo>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
