/*
 * Stores the parts of a command for the classes that write and parse it. Parameters are found by
 * position and properties by name without regard to case, and both yield empty text or 0 when
 * absent. The body sits in a reference-counted buffer.
 */
#include "Command/CXDTPBase.h"

#include "CXDTPBaseHandle.h"
#include "Command/CMyXDTPFun.h"

namespace TorvikServer {
namespace WexCom {

// "Host" and "HOST" are not less than each other, so the map treats them as one key. If one name
// begins the other, the shorter sorts first.
bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

CXDTPBase::~CXDTPBase() = default;

// The kind and the base handle stay, so a reused command keeps its handler.
void CXDTPBase::Reset() {
  params_.clear();
  properties_.clear();
  body_.reset();
  contentLength_ = 0;
  cmdWord_.clear();
}

std::string CXDTPBase::GetParam(int index) const {
  if (index < 0 || index >= GetParamCount()) return std::string();
  return params_[static_cast<std::size_t>(index)];
}

int64_t CXDTPBase::GetParamInt(int index) const { return readInt64(GetParam(index)); }

void CXDTPBase::SetProperty(const std::string& name, const std::string& value) {
  // The map matches without regard to case, so the lower-cased name
  // replaces an entry of any spelling.
  const std::string lower = lowerAscii(name);
  const auto it = properties_.find(lower);
  // Erased first because emplace leaves an existing entry unchanged.
  if (it != properties_.end()) properties_.erase(it);
  properties_.emplace(lower, value);
}

void CXDTPBase::SetPropertyInt(const std::string& name, int64_t value) {
  SetProperty(name, std::to_string(value));
}

std::string CXDTPBase::GetProperty(const std::string& name) const {
  const auto it = properties_.find(name);
  return it == properties_.end() ? std::string() : it->second;
}

// An absent property and one holding "0" both give 0; GetProperty tells them apart.
int64_t CXDTPBase::GetPropertyInt(const std::string& name) const {
  return readInt64(GetProperty(name));
}

void CXDTPBase::SetContentLength(int64_t length) {
  // The number and the property agree only when set here; SetProperty and SetBody do not touch
  // contentLength_.
  contentLength_ = length;
  SetPropertyInt("Content-Length", length);
}

void CXDTPBase::SetBaseHandle(CXDTPBaseHandle* handle) { handle_ = AtRef<CXDTPBaseHandle>(handle); }

void CXDTPBase::SetBody(const std::string& bytes) {
  // adopt takes over the reference AllocateBuffer returns; counting another would keep the buffer
  // from being freed.
  body_ = AtRef<CAtBuffer>::adopt(CMyXDTPFun::AllocateBuffer(bytes.size()));
  body_->Append(bytes.data(), bytes.size());
}

}  // namespace WexCom
}  // namespace TorvikServer
