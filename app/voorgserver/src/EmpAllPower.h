// The function permissions of one grantee (a role, for the readers of this
// server): its granted functions grouped by function type, how two roles'
// grants of one function combine, and the permission list of the login
// reply. These records carry no lock: a cached record is never changed after
// the tenant load, only replaced whole, and a merge works on the caller's
// own result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace TorvikServer {
namespace VOOrgServer {

class EmpFunItem;
class EmpFunType;
class EmpAllPower;
using EmpFunItemPtr = std::shared_ptr<EmpFunItem>;
using EmpFunTypePtr = std::shared_ptr<EmpFunType>;
using EmpAllPowerPtr = std::shared_ptr<EmpAllPower>;

// Keyed by the upper-cased FUN_NAME / FUN_TYPE; byte order.
using EmpFunItemMap = std::map<std::string, EmpFunItemPtr>;
using EmpFunTypeMap = std::map<std::string, EmpFunTypePtr>;

// One granted function.
class EmpFunItem {
 public:
  EmpFunItem() = default;
  EmpFunItem(std::string gid, std::string funName, std::string powerValue,
             int64_t powerValueType);
  virtual ~EmpFunItem();

  void Assign(const EmpFunItem& other);

  std::string GID;
  std::string FUN_NAME;
  std::string POWER_VALUE;
  int64_t POWER_VALUE_TYPE = 0;
};

// One function type of one grantee.
class EmpFunType {
 public:
  explicit EmpFunType(std::string funType = "");
  virtual ~EmpFunType();

  // Stores the item under its upper-cased FUN_NAME, replacing an earlier one.
  void AddFunItem(const EmpFunItemPtr& item);
  // Merges another grantee's items into this type. A function found here
  // combines by the POWER_VALUE_TYPE of the item found here: 0 OR of the
  // numbers, 1 the larger number, 2 the other's text in front of this one,
  // any other the other's text. A function not found here is copied.
  void MergeItems(const EmpFunItemMap& items);
  // One "<i s1='name' s2='value' s3='type'/>" per item, in key order, with
  // name and value XML-escaped.
  std::string GetItemsXml() const;

  std::string FUN_TYPE;
  EmpFunItemMap items;
};

// All permissions of one grantee.
class EmpAllPower {
 public:
  explicit EmpAllPower(std::string empId = "");
  virtual ~EmpAllPower();

  // Copies EMP_ID and the map; the function types themselves are shared.
  void Assign(const EmpAllPower& other);
  void GetFunTypes(EmpFunTypeMap& out) const;
  // The function type stored under the upper-cased name, or empty.
  EmpFunTypePtr GetFunType(const std::string& funType) const;
  // Stores it under its upper-cased FUN_TYPE, replacing an earlier one.
  void AddFunType(const EmpFunTypePtr& funType);
  // Merges another grantee's function types into this record. Every
  // function type the merge adds is new and named by the upper-cased text,
  // and every item it adds is a copy, so merging cached records into a
  // record that started empty never changes the cache. Merging into a
  // record that shares its function types with the cache (a copy from
  // EmpTypePowerMgr::GetEmpAllPower) would change them: start empty.
  void MergeFunTypes(const EmpFunTypeMap& funTypes);
  // The permission list of the login reply: "<l>", one
  // "<f s1='type'>items</f>" per function type named "client" (any case),
  // "</l>".
  std::string GetClientPowerXml() const;

  std::string EMP_ID;
  EmpFunTypeMap funTypes;
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
