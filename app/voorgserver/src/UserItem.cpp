/*
 * Reads, writes and renders a user's fields by key. One static table, searched by fieldOf, ties
 * each key to a member pointer and a kind, and GetInfoByName, SetInfoByName and GenUserXmlData all
 * go through it, so a field added there is reachable from all three. The rendered element is kept
 * in xml_ and is a snapshot: neither SetInfoByName nor the id methods touch it, so GenUserXmlData
 * has to run after the last change.
 */
#include "UserItem.h"

#include <array>

#include "UserInfoFields.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {


namespace {

// ReadOnlyText is read like Text but skipped by SetInfoByName. Brand has no member behind it: its
// value is put together from brandIds_ on each read.
enum class FieldKind { Text, Number, ReadOnlyText, Brand };

}  // namespace

// One row of the key table. The kind decides which member pointer may be used: text for Text and
// ReadOnlyText, number for Number, neither for Brand. A row whose kind and pointer disagree would
// make valueOf go through a null member pointer.
struct UserItem::FieldRef {
  const char* key;
  FieldKind kind;
  std::string UserItem::*text;
  int32_t UserItem::*number;
};

const UserItem::FieldRef* UserItem::fieldOf(const std::string& key) {
  // Static, so the returned row pointers stay valid for the whole run; GenUserXmlData keeps them
  // in its own static table.
  static const FieldRef fields[] = {
      {"ID", FieldKind::Text, &UserItem::userId_, nullptr},
      {"LOGIN", FieldKind::Text, &UserItem::login_, nullptr},
      {"NAME", FieldKind::Text, &UserItem::name_, nullptr},
      {"ORDERID", FieldKind::Number, nullptr, &UserItem::order_},
      {"NOTE", FieldKind::Text, &UserItem::note_, nullptr},
      {"PIC", FieldKind::Text, &UserItem::picture_, nullptr},
      {"OPHONE", FieldKind::Text, &UserItem::officePhone_, nullptr},
      {"MOBILE", FieldKind::Text, &UserItem::mobile_, nullptr},
      {"SHORTNUM", FieldKind::Text, &UserItem::shortNumber_, nullptr},
      {"EMAIL", FieldKind::Text, &UserItem::email_, nullptr},
      {"JOB", FieldKind::Text, &UserItem::job_, nullptr},
      {"ADDRESS", FieldKind::Text, &UserItem::address_, nullptr},
      // The USER_LEVEL column, not the set of security levels.
      {"SECLEVEL", FieldKind::ReadOnlyText, &UserItem::level_, nullptr},
      {"STATUS", FieldKind::Number, nullptr, &UserItem::status_},
      {"CHANGE_PWD", FieldKind::Text, &UserItem::changePwd_, nullptr},
      {"FIRSTSPELL", FieldKind::Text, &UserItem::firstSpell_, nullptr},
      {"FULLSPELL", FieldKind::Text, &UserItem::fullSpell_, nullptr},
      {"DEPTID", FieldKind::Text, &UserItem::deptId_, nullptr},
      {"LASTOFFDATE", FieldKind::Text, &UserItem::lastOffDate_, nullptr},
      {"BRAND", FieldKind::Brand, nullptr, nullptr},
      {"ROOMNUM", FieldKind::Text, &UserItem::roomNumber_, nullptr},
      {"SEX", FieldKind::Number, nullptr, &UserItem::sex_},
      {"BIRTHDAY", FieldKind::Text, &UserItem::birthday_, nullptr},
  };
  for (const auto& f : fields)
    if (key == f.key) return &f;
  return nullptr;
}

UserItem::~UserItem() = default;

// Adding and removing fold case the same way, so an id added as "ab1" is removed by "AB1".
void UserItem::AddOrgId(const std::string& id) { orgIds_.insert(WexCommon::ToUpperCopy(id)); }
void UserItem::RemoveOrgId(const std::string& id) { orgIds_.erase(WexCommon::ToUpperCopy(id)); }
void UserItem::AddRoleId(const std::string& id) { roleIds_.insert(WexCommon::ToUpperCopy(id)); }
void UserItem::RemoveRoleId(const std::string& id) { roleIds_.erase(WexCommon::ToUpperCopy(id)); }
void UserItem::AddBrandId(const std::string& id) { brandIds_.insert(WexCommon::ToUpperCopy(id)); }
void UserItem::RemoveBrandId(const std::string& id) { brandIds_.erase(WexCommon::ToUpperCopy(id)); }

// The set iterates in sorted order, so the text does not depend on the order of adding: B2 then A1
// gives "A1;B2".
std::string UserItem::GetBrandIdsText() const {
  std::string text;
  for (auto it = brandIds_.begin(); it != brandIds_.end(); ++it) {
    if (it != brandIds_.begin()) text += ';';
    text += *it;
  }
  return text;
}

void UserItem::valueOf(const FieldRef& field, std::string& out) const {
  switch (field.kind) {
    case FieldKind::Text:
    case FieldKind::ReadOnlyText:
      out = this->*field.text;
      break;
    case FieldKind::Number:
      out = std::to_string(this->*field.number);
      break;
    case FieldKind::Brand:
      out = GetBrandIdsText();
      break;
  }
}

// The key must not be the same string as out, because out is cleared before the key is looked up.
void UserItem::GetInfoByName(const std::string& key, std::string& out) const {
  out.clear();
  if (const FieldRef* field = fieldOf(key)) valueOf(*field, out);
}

void UserItem::SetInfoByName(const std::string& key, const std::string& value) {
  const FieldRef* field = fieldOf(key);
  if (!field) return;
  if (field->kind == FieldKind::Text) this->*field->text = value;
  if (field->kind == FieldKind::Number) this->*field->number = WexCommon::ParseLeadingInt32(value);
}

// The reference points into this user or into buffer, so it holds only until that field or buffer
// is next written. Text fields are thus rendered without a copy.
const std::string& UserItem::attributeOf(const FieldRef& field, std::string& buffer) const {
  if (field.kind == FieldKind::Text || field.kind == FieldKind::ReadOnlyText) return this->*field.text;
  valueOf(field, buffer);
  return buffer;
}

// The reference is meant for immediate use: the next GenUserXmlData replaces xml_ and may free the
// text behind it.
const std::string& UserItem::CachedUserXml() const {
  static const std::string empty;
  return xml_ ? *xml_ : empty;
}

// Each attribute is named "s" plus the key's position in UserXmlKeys counted from 1, so index 2
// becomes s3. Reordering that list renames the attributes.
std::string UserItem::GenUserXmlData() {
  // The attribute keys never change: their fields and the place of the
  // note, which is written as an element of its own, are found once.
  struct KeyFields {
    std::array<const FieldRef*, kUserXmlKeyCount> refs{};
    std::size_t notePosition = 0;  // from 1; 0 for none
  };
  static const KeyFields keys = [] {
    KeyFields k;
    for (std::size_t n = 0; n < kUserXmlKeyCount; ++n) {
      // Null for a key the table lacks; the loop below then takes the empty text and writes no
      // attribute.
      k.refs[n] = fieldOf(UserXmlKeys[n]);
      if (WexCommon::CompareNoCase(UserXmlKeys[n], "NOTE") == 0) k.notePosition = n + 1;
    }
    return k;
  }();
  static const std::string none;
  auto xml = std::make_shared<std::string>();
  xml->reserve(256);
  *xml += "<u";
  std::string buffer;
  for (std::size_t n = 0; n < kUserXmlKeyCount; ++n) {
    if (n + 1 == keys.notePosition) continue;
    const std::string& value = keys.refs[n] ? attributeOf(*keys.refs[n], buffer) : none;
    if (value.empty()) continue;
    // Zero is left out only for keys typed as numbers; a text field holding "0" is still written.
    if (UserXmlKeyType(n) == kFieldNumber && value == "0") continue;
    *xml += " s";
    *xml += std::to_string(n + 1);
    *xml += "=\"";
    WexCommon::AppendEscapedXml(*xml, value);
    *xml += '"';
  }
  *xml += '>';
  // The note keeps its position number: as the fifth key it becomes a child element s5, and no
  // attribute s5 is written.
  if (keys.notePosition && !note_.empty()) {
    const std::string pos = std::to_string(keys.notePosition);
    *xml += "<s" + pos + ">";
    WexCommon::AppendEscapedXml(*xml, note_);
    *xml += "</s" + pos + ">";
  }
  *xml += "</u>";
  xml_ = std::move(xml);
  return *xml_;
}

// May store xml_ on the first call, so it is not a pure read. Once an element exists it is
// returned as it is, even if fields have changed since.
std::string UserItem::GetUserXml() { return xml_ && !xml_->empty() ? *xml_ : GenUserXmlData(); }

}  // namespace VOOrgServer
}  // namespace TorvikServer
