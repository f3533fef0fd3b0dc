/*
 * Keeps field values under upper-cased keys behind one mutex, with a signature that tells which
 * set of keys the record holds. SetFields refreshes the signature itself, while a run of SetField
 * calls must end with UpdateSignature. IsValid compares that signature with the one of a requested
 * key list to decide whether a cached record can answer, and GenUserInfoXml turns the fields into
 * reply text.
 */
#include "UserBaseInfo.h"

#include <set>

#include "DirectoryPeriods.h"
#include "UserInfoFields.h"
#include "UserMgr.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

using Lock = std::lock_guard<std::mutex>;

// Distinct keys only: a key named twice is one column read once.
std::string signatureOf(const std::set<std::string>& keys) {
  // The weights are distinct powers of two, so the sum identifies the set: NAME (2) and MOBILE
  // (64) give "66" in whatever order they were listed. Unknown keys, and DEPTINFO, which has no
  // column, add nothing.
  int64_t sum = 0;
  std::string column;
  int32_t type = 0;
  for (const auto& key : keys)
    if (UserMgr::GetUserFieldColumn(key, column, type)) sum += UserMgr::GetUserFieldWeight(key);
  return std::to_string(sum);
}

}  // namespace

UserBaseInfo::UserBaseInfo() : created_(directoryNowSeconds()) {}

UserBaseInfo::~UserBaseInfo() = default;

std::string UserBaseInfo::SignatureOfKeys(const FieldMap& fields) {
  std::set<std::string> keys;
  for (const auto& f : fields) keys.insert(f.first);
  return signatureOf(keys);
}

std::string UserBaseInfo::SignatureOfKeyList(const std::string& keyList) {
  std::set<std::string> keys;
  std::string rest = keyList;
  std::string key;
  while (WexCommon::PopToken(rest, key, ",")) keys.insert(key);
  return signatureOf(keys);
}

UserBaseInfo& UserBaseInfo::operator=(const UserBaseInfo& other) {
  if (this == &other) return *this;
  FieldMap copy;
  std::string userId, signature;
  {
    // The two locks are taken one after the other and not together, so two records assigned to
    // each other on two threads cannot deadlock.
    Lock lock(other.mutex_);
    copy = other.fields_;
    userId = other.userId_;
    signature = other.signature_;
  }
  {
    Lock lock(mutex_);
    userId_ = userId;
    signature_ = signature;
  }
  // SetFields locks mutex_ itself and std::mutex is not recursive, so this call must stay outside
  // the block above.
  SetFields(copy);
  return *this;
}

void UserBaseInfo::GetFields(FieldMap& out) const {
  Lock lock(mutex_);
  out = fields_;
}

bool UserBaseInfo::HasField(const std::string& key) const {
  const std::string k = WexCommon::ToUpperCopy(key);
  Lock lock(mutex_);
  return fields_.count(k) > 0;
}

void UserBaseInfo::SetField(const std::string& key, const std::string& value) {
  const std::string k = WexCommon::ToUpperCopy(key);
  Lock lock(mutex_);
  fields_[k] = value;
}

void UserBaseInfo::SetFields(const FieldMap& fields) {
  FieldMap given;
  for (const auto& f : fields) given[WexCommon::ToUpperCopy(f.first)] = f.second;
  // The signature covers every key the record holds afterwards.
  Lock lock(mutex_);
  for (auto& f : given) fields_[f.first] = std::move(f.second);
  signature_ = SignatureOfKeys(fields_);
}

void UserBaseInfo::UpdateSignature() {
  Lock lock(mutex_);
  signature_ = SignatureOfKeys(fields_);
}

// The key sets must be equal, not just overlap: a record read for NAME,MOBILE ("66") does not
// serve a request for NAME ("2"). A record exactly at the maximum age still passes.
bool UserBaseInfo::IsValid(const std::string& keyList) const {
  const std::string wanted = SignatureOfKeyList(keyList);
  if (WexCommon::CompareNoCase(wanted, GetSignature()) != 0) return false;
  return directoryNowSeconds() - created_ <= directoryPeriods().baseInfoMaxAge.count();
}

std::string UserBaseInfo::GenUserInfoXml() const {
  Lock lock(mutex_);
  std::string xml = "<u>";
  for (const auto& f : fields_) {
    if (UserMgr::GetUserFieldType(f.first) == kFieldNumber) {
      if (f.second == "0") continue;
      // Numbers as they stand; escaping changes nothing in a number and keeps
      // a value that is not one from breaking the reply.
      xml += "<i s1=\"" + f.first + "\">" + WexCommon::EscapeXml(f.second) + "</i>";
    } else {
      // Dates take this branch too, as does any type other than kFieldNumber.
      if (f.second.empty()) continue;
      xml += "<i s1=\"" + f.first + "\"><![CDATA[" + WexCommon::EscapeCData(f.second) + "]]></i>";
    }
  }
  xml += "</u>";
  return xml;
}

std::string UserBaseInfo::GetUserId() const {
  Lock lock(mutex_);
  return userId_;
}

void UserBaseInfo::SetUserId(const std::string& id) {
  Lock lock(mutex_);
  userId_ = id;
}

std::string UserBaseInfo::GetSignature() const {
  Lock lock(mutex_);
  return signature_;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
