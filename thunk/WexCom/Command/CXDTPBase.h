// One text command as the client holds it: the command word, parameters,
// properties (names lower-cased, in case-insensitive order) and a body.
// CXDTPResponse writes an outgoing command into send buffers; CXDTPRequest
// parses a reply into itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CAtBuffer.h"
#include "CAtObj.h"
#include "CXDTPBaseHandle.h"

namespace TorvikServer {
namespace WexCom {

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using PropertyMap = std::map<std::string, std::string, NoCaseLess>;

class CXDTPBase : public CAtObj {
 public:
  enum Kind { kBase = 1, kRequest = 2, kResponse = 3 };
  explicit CXDTPBase(int kind = kBase) : kind_(kind) {}
  ~CXDTPBase() override;

  // Clears parameters, properties and body; the content length becomes 0.
  virtual void Reset();

  int GetKind() const { return kind_; }
  void SetCmdWord(const std::string& word) { cmdWord_ = word; }
  const std::string& GetCmdWord() const { return cmdWord_; }

  void AddParam(const std::string& text) { params_.push_back(text); }
  void AddParamInt(int64_t value) { params_.push_back(std::to_string(value)); }
  void ClearParams() { params_.clear(); }
  // "" out of range.
  std::string GetParam(int index) const;
  int64_t GetParamInt(int index) const;
  int GetParamCount() const { return static_cast<int>(params_.size()); }
  const std::vector<std::string>& GetParams() const { return params_; }

  void SetProperty(const std::string& name, const std::string& value);
  void SetPropertyInt(const std::string& name, int64_t value);
  std::string GetProperty(const std::string& name) const;
  int64_t GetPropertyInt(const std::string& name) const;
  int GetPropertyCount() const { return static_cast<int>(properties_.size()); }
  const PropertyMap& GetProperties() const { return properties_; }

  // Also sets the property Content-Length.
  void SetContentLength(int64_t length);
  int64_t GetContentLength() const { return contentLength_; }

  // The handler that supplies an outgoing command's body (one reference
  // held while it is set).
  void SetBaseHandle(CXDTPBaseHandle* handle);
  CXDTPBaseHandle* GetBaseHandle() const { return handle_.get(); }

  // The body buffer, or none.
  CAtBuffer* GetBody() const { return body_.get(); }
  void SetBody(const std::string& bytes);

 protected:
  int kind_;
  int64_t contentLength_ = -1;
  AtRef<CAtBuffer> body_;
  std::string cmdWord_;
  PropertyMap properties_;
  std::vector<std::string> params_;
  int rawLine_ = 0;
  AtRef<CXDTPBaseHandle> handle_;
};

}  // namespace WexCom
}  // namespace TorvikServer
