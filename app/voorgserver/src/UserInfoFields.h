// The vocabulary of user fields: the constant table of field keys with the
// hs_user column and the kind of value of each, the constant order of the
// numbered attributes of the user element, and the name table built from
// the first at start-up. The lookups on the name table are members of
// UserMgr (InitUserInfoNameData, GetUserFieldColumn, GetUserFieldType,
// GetUserFieldWeight).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace TorvikServer {
namespace VOOrgServer {

// Type codes of the field table; keys without a row count as text.
constexpr int32_t kFieldText = 27;
constexpr int32_t kFieldNumber = 4;
constexpr int32_t kFieldDate = 24;

struct UserInfoField {
  const char* key;
  const char* column;  // empty for DEPTINFO, which no column stores
  int32_t type;
  int32_t second;  // carried with the row; nothing reads it
};

constexpr std::size_t kUserInfoFieldCount = 23;
extern const UserInfoField UserInfoFields[kUserInfoFieldCount];

// Key n (from 1) is carried by attribute sn of the user element.
constexpr std::size_t kUserXmlKeyCount = 20;
extern const char* const UserXmlKeys[kUserXmlKeyCount];

class UserInfoNameDataPair {
 public:
  UserInfoNameDataPair(std::string key, std::string column, int32_t type, int32_t weight);
  virtual ~UserInfoNameDataPair();

  const std::string key;
  const std::string column;
  const int32_t type;
  const int32_t weight;
};

using UserInfoNameDataPairPtr = std::shared_ptr<const UserInfoNameDataPair>;
// Keys compared byte by byte: matching is exact and case-sensitive.
using UserInfoNameDataMap = std::map<std::string, UserInfoNameDataPairPtr>;

// The process-wide name table. Written only by the start-up step, before any
// handler runs, and read without a lock afterwards.
const UserInfoNameDataMap& UserInfoNameData();
// The type code of attribute index (from 0) of the user element as the name
// table gives it, kept beside the table so the user element, built for every
// user of every tenant, needs no lookup per attribute.
int32_t UserXmlKeyType(std::size_t index);
// Back to the state before start-up (an empty table); for tests.
void ClearUserInfoNameData();

}  // namespace VOOrgServer
}  // namespace TorvikServer
