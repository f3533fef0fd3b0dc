/*
 * Holds the copying, user lists and expiry test of a tenant's small records, among them brands,
 * security levels and SMS codes. User ids are upper-cased when added, copied or removed, so every
 * spelling of an id meets the same entry.
 */
#include "TenantSideItems.h"

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

void addUpper(std::set<std::string>& to, const std::set<std::string>& from) {
  const std::set<std::string> copy = from;  // from may be to itself
  for (const auto& id : copy) to.insert(WexCommon::ToUpperCopy(id));
}

}  // namespace

AddinItem::~AddinItem() = default;
HsItem::~HsItem() = default;
PositionItem::~PositionItem() = default;
CusFaceItem::~CusFaceItem() = default;
UserConfigItem::~UserConfigItem() = default;
SMSCodeItem::~SMSCodeItem() = default;

BrandItem::~BrandItem() = default;

BrandItem::BrandItem(const BrandItem& other) { *this = other; }

BrandItem& BrandItem::operator=(const BrandItem& other) {
  brandId_ = other.brandId_;
  name_ = other.name_;
  desc_ = other.desc_;
  value_ = other.value_;
  imagePath_ = other.imagePath_;
  // Merged into the users the target already lists. The copy constructor arrives with an empty
  // set, so a copy lists just the source's users.
  addUpper(users_, other.users_);
  return *this;
}

void BrandItem::AddUser(const std::string& userId) { users_.insert(WexCommon::ToUpperCopy(userId)); }
void BrandItem::RemoveUser(const std::string& userId) { users_.erase(WexCommon::ToUpperCopy(userId)); }

void BrandItem::GetUsers(IdSet& out) const {
  if (&out != &users_) out = users_;
}

bool SMSCodeItem::IsExpired(const std::string& now) const {
  // The division drops the remainder: with a validity of 60, a difference of 60999999 gives 60 and
  // still passes, and 61000000 gives 61 and is expired.
  const int64_t elapsed = (WexCommon::ParseLeadingInt(now) - WexCommon::ParseLeadingInt(created_)) / 1000000;
  return elapsed > WexCommon::ParseLeadingInt32(validity_);
}

SecItem::~SecItem() = default;

SecItem::SecItem(const SecItem& other) { *this = other; }

SecItem& SecItem::operator=(const SecItem& other) {
  level_ = other.level_;
  status_ = other.status_;
  addUpper(users_, other.users_);
  return *this;
}

void SecItem::AddUser(const std::string& userId) { users_.insert(WexCommon::ToUpperCopy(userId)); }

void SecItem::GetUsers(IdSet& out) const {
  if (&out != &users_) out = users_;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
