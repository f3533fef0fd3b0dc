// One free command as a program sees it: a name, text parameters in order
// and named text properties (names lower-cased, enumerated in name order).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace TorvikServer {
namespace WexCom {

class CWexCommand {
 public:
  virtual ~CWexCommand() = default;
  virtual void Clear();

  void AddParam(const std::string& text) { params_.push_back(text); }
  void AddParamInt(int32_t value) { params_.push_back(std::to_string(value)); }
  // "" out of range.
  std::string GetParam(int index) const;
  int32_t GetParamInt(int index) const;
  int GetParamCount() const { return static_cast<int>(params_.size()); }
  void RemoveAllParam() { params_.clear(); }
  void SetProp(const std::string& name, const std::string& value);
  // A name not present is added with an empty value.
  std::string GetProp(const std::string& name);
  int GetPropCount() const { return static_cast<int>(properties_.size()); }
  std::string GetPropName(int index) const;

  std::string name_;

 protected:
  std::vector<std::string> params_;
  std::map<std::string, std::string> properties_;
};

}  // namespace WexCom
}  // namespace TorvikServer
