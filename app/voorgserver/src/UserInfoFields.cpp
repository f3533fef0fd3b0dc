/*
 * Turns the constant field table into a map from key to column, type and weight, which the UserMgr
 * lookups then read. InitUserInfoNameData must run first; until then no key has a column or
 * weight, and every type is text. The types of the numbered attributes are worked out in the same
 * step and kept in an array beside the map.
 */
#include "UserInfoFields.h"

#include <array>

#include "UserMgr.h"

namespace TorvikServer {
namespace VOOrgServer {

// A row's position decides its weight, not its last number: ID at index 0 weighs 1, SECLEVEL at
// index 22 weighs 4194304. Keep kUserInfoFieldCount equal to the rows written here, since a
// missing row would leave a null key for the start-up loop to read.
const UserInfoField UserInfoFields[kUserInfoFieldCount] = {
    {"ID", "USER_ID", kFieldText, 1},
    {"NAME", "USER_Name", kFieldText, 2},
    {"LOGIN", "USER_LOGIN", kFieldText, 3},
    {"SEX", "USER_SEX", kFieldNumber, 12},
    {"STATUS", "USER_STATUS", kFieldNumber, 1},
    {"BIRTHDAY", "USER_BIRTHDAY", kFieldDate, 13},
    {"MOBILE", "USER_MOBILE", kFieldText, 21},
    {"OPHONE", "USER_OFFICE_PHONE", kFieldText, 8},
    {"QQ", "USER_QQ", kFieldText, 1},
    {"SHORTNUM", "USER_SHORT_NUMBER", kFieldText, 1},
    {"ROOMNUM", "USER_ROOM_NUMBER", kFieldText, 1},
    {"EMAIL", "USER_EMAIL", kFieldText, 9},
    {"JOB", "USER_JOB", kFieldText, 23},
    {"JOBNUM", "USER_JOB_NUMBER", kFieldText, 23},
    {"FIRSTSPELL", "USER_FIRST_SPELL", kFieldText, 23},
    {"FULLSPELL", "USER_FULL_SPELL", kFieldText, 23},
    {"NOTE", "USER_NOTE", kFieldText, 11},
    {"PIC", "USER_PICTURE", kFieldText, 6},
    {"ADDRESS", "USER_ADDRESS", kFieldText, 6},
    {"DEPTINFO", "", kFieldText, 4},
    {"LASTOFFDATE", "LAST_OFFLINEDATE", kFieldText, 4},
    {"DEPTID", "USER_DEPTID", kFieldText, 4},
    {"SECLEVEL", "USER_SECLEVEL", kFieldText, 4},
};

// ORDERID and BRAND have no row in the field table, so their type comes out as text.
const char* const UserXmlKeys[kUserXmlKeyCount] = {
    "ID",  "NAME",  "LOGIN", "ORDERID",    "PIC",       "NOTE", "OPHONE",   "MOBILE", "SHORTNUM", "EMAIL",
    "JOB", "ROOMNUM", "FIRSTSPELL", "FULLSPELL", "SEX", "BIRTHDAY", "STATUS", "BRAND",  "DEPTID",   "SECLEVEL",
};

UserInfoNameDataPair::UserInfoNameDataPair(std::string key_, std::string column_, int32_t type_, int32_t weight_)
    : key(std::move(key_)), column(std::move(column_)), type(type_), weight(weight_) {}

UserInfoNameDataPair::~UserInfoNameDataPair() = default;

namespace {

struct NameTable {
  UserInfoNameDataMap map;
  std::array<int32_t, kUserXmlKeyCount> xmlKeyTypes;
  NameTable() { xmlKeyTypes.fill(kFieldText); }
};

NameTable& table() {
  static NameTable t;
  return t;
}

const UserInfoNameDataPair* find(const std::string& key) {
  const auto& map = table().map;
  const auto found = map.find(key);
  return found == map.end() ? nullptr : found->second.get();
}

}  // namespace

const UserInfoNameDataMap& UserInfoNameData() { return table().map; }

int32_t UserXmlKeyType(std::size_t index) {
  return index < kUserXmlKeyCount ? table().xmlKeyTypes[index] : kFieldText;
}

void ClearUserInfoNameData() {
  table().map.clear();
  table().xmlKeyTypes.fill(kFieldText);
}

// A second call changes nothing, because emplace keeps an entry that is already there. The types
// are filled after the map, as GetUserFieldType reads from it.
bool UserMgr::InitUserInfoNameData() {
  auto& t = table();
  for (std::size_t n = 0; n < kUserInfoFieldCount; ++n) {
    const UserInfoField& f = UserInfoFields[n];
    // Entry n weighs 2^(n-1), so the signature of a set of keys tells the
    // sets apart: a record read for NAME is never taken for MOBILE.
    const int32_t weight = static_cast<int32_t>(1u << n);
    t.map.emplace(f.key, std::make_shared<const UserInfoNameDataPair>(f.key, f.column, f.type, weight));
  }
  for (std::size_t n = 0; n < kUserXmlKeyCount; ++n) t.xmlKeyTypes[n] = GetUserFieldType(UserXmlKeys[n]);
  return true;
}

// Both outputs are reset first, so a caller reusing its variables in a loop sees no column left
// from the key before. DEPTINFO is found but returns false, its column being empty.
bool UserMgr::GetUserFieldColumn(const std::string& key, std::string& column, int32_t& type) {
  column.clear();
  type = 0;
  const UserInfoNameDataPair* entry = find(key);
  if (!entry) return false;
  column = entry->column;
  type = entry->type;
  return !column.empty();
}

int32_t UserMgr::GetUserFieldType(const std::string& key) {
  const UserInfoNameDataPair* entry = find(key);
  return entry ? entry->type : kFieldText;
}

// An unknown key weighs 0 and so leaves a signature's sum unchanged.
int32_t UserMgr::GetUserFieldWeight(const std::string& key) {
  const UserInfoNameDataPair* entry = find(key);
  return entry ? entry->weight : 0;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
