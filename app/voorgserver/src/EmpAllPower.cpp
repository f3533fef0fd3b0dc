/*
 * Holds granted functions in two levels of maps, function types and the items inside them, both
 * found by upper-cased name. Merging walks a source record type by type, then item by item, and
 * either copies an item or combines its value with the one already held. The finished record is
 * then written out as XML for its client type. Nothing here locks, so a record being merged into
 * must belong to one thread.
 */
#include "EmpAllPower.h"

#include <utility>

#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

std::string upper(const std::string& text) { return WexUtils::Utils::instance().toUpper(text); }

using WexCommon::EscapeXml;
using WexCommon::ParseLeadingInt;

// The combined value of a function granted twice: this is the item already
// in the result (its POWER_VALUE_TYPE decides), other the one merged in.
// Numbers are widened with their sign and then handled as unsigned 64-bit
// values, so a negative number counts as the largest.
std::string combineValues(const EmpFunItem& result, const EmpFunItem& other) {
  const uint64_t mine = static_cast<uint64_t>(ParseLeadingInt(result.POWER_VALUE));
  const uint64_t theirs = static_cast<uint64_t>(ParseLeadingInt(other.POWER_VALUE));
  switch (result.POWER_VALUE_TYPE) {
    case 0: return std::to_string(mine | theirs);
    // Equal numbers keep this item's own text, so its spelling changes only when the other number
    // is larger.
    case 1: return theirs > mine ? std::to_string(theirs) : result.POWER_VALUE;
    // The later grant goes in front: merging "a", "b" and "c" in that order gives "ba", then
    // "cba".
    case 2: return other.POWER_VALUE + result.POWER_VALUE;
    default: return other.POWER_VALUE;
  }
}

}  // namespace

// ---- EmpFunItem ------------------------------------------------------------

EmpFunItem::EmpFunItem(std::string gid, std::string funName, std::string powerValue,
                       int64_t powerValueType)
    : GID(std::move(gid)),
      FUN_NAME(std::move(funName)),
      POWER_VALUE(std::move(powerValue)),
      POWER_VALUE_TYPE(powerValueType) {}

EmpFunItem::~EmpFunItem() = default;

void EmpFunItem::Assign(const EmpFunItem& other) {
  GID = other.GID;
  FUN_NAME = other.FUN_NAME;
  POWER_VALUE = other.POWER_VALUE;
  POWER_VALUE_TYPE = other.POWER_VALUE_TYPE;
}

// ---- EmpFunType ------------------------------------------------------------

EmpFunType::EmpFunType(std::string funType) : FUN_TYPE(std::move(funType)) {}

EmpFunType::~EmpFunType() = default;

// Keeps the caller's pointer, not a copy. The key is taken now, so changing FUN_NAME afterwards
// leaves the item under its old key.
void EmpFunType::AddFunItem(const EmpFunItemPtr& item) {
  if (!item) return;
  items[upper(item->FUN_NAME)] = item;
}

void EmpFunType::MergeItems(const EmpFunItemMap& source) {
  for (const auto& entry : source) {
    const EmpFunItemPtr& other = entry.second;
    if (!other) continue;
    const std::string key = upper(other->FUN_NAME);
    auto found = items.find(key);
    if (found == items.end() || !found->second) {
      // A fresh copy, because a later merge writes its combined value into this item and must not
      // reach the source record.
      auto copy = std::make_shared<EmpFunItem>();
      copy->Assign(*other);
      items[key] = copy;
      continue;
    }
    EmpFunItem& result = *found->second;
    // Only the value changes; GID and POWER_VALUE_TYPE stay those of the first grant. With type 0,
    // "4" merged with "3" becomes "7".
    result.POWER_VALUE = combineValues(result, *other);
  }
}

std::string EmpFunType::GetItemsXml() const {
  std::string xml;
  for (const auto& entry : items) {
    const EmpFunItemPtr& item = entry.second;
    if (!item) continue;
    xml += "<i s1='" + EscapeXml(item->FUN_NAME) + "' s2='" + EscapeXml(item->POWER_VALUE) +
           "' s3='" + std::to_string(item->POWER_VALUE_TYPE) + "'/>";
  }
  return xml;
}

// ---- EmpAllPower -----------------------------------------------------------

EmpAllPower::EmpAllPower(std::string empId) : EMP_ID(std::move(empId)) {}

EmpAllPower::~EmpAllPower() = default;

void EmpAllPower::Assign(const EmpAllPower& other) {
  EMP_ID = other.EMP_ID;
  funTypes = other.funTypes;
}

// The map is copied but its pointers are shared, so a change made through them shows in this
// record too.
void EmpAllPower::GetFunTypes(EmpFunTypeMap& out) const { out = funTypes; }

EmpFunTypePtr EmpAllPower::GetFunType(const std::string& funType) const {
  const auto found = funTypes.find(upper(funType));
  return found == funTypes.end() ? EmpFunTypePtr() : found->second;
}

void EmpAllPower::AddFunType(const EmpFunTypePtr& funType) {
  if (!funType) return;
  funTypes[upper(funType->FUN_TYPE)] = funType;
}

void EmpAllPower::MergeFunTypes(const EmpFunTypeMap& source) {
  for (const auto& entry : source) {
    const EmpFunTypePtr& other = entry.second;
    if (!other) continue;
    const std::string key = upper(other->FUN_TYPE);
    // A reference to the map's slot, created empty when the key is new, so filling it on the next
    // line also stores the type.
    EmpFunTypePtr& mine = funTypes[key];
    if (!mine) mine = std::make_shared<EmpFunType>(key);
    mine->MergeItems(other->items);
  }
}

std::string EmpAllPower::GetClientPowerXml() const {
  const auto& utils = WexUtils::Utils::instance();
  std::string xml = "<l>";
  for (const auto& entry : funTypes) {
    const EmpFunTypePtr& type = entry.second;
    if (!type || utils.compareNoCase(type->FUN_TYPE, "client") != 0) continue;
    // The type name needs no escaping, as the test above lets through only "client" in some
    // casing. A type created by a merge appears as "CLIENT".
    xml += "<f s1='" + type->FUN_TYPE + "'>" + type->GetItemsXml() + "</f>";
  }
  xml += "</l>";
  return xml;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
