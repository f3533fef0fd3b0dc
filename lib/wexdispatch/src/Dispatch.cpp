#include "wexdispatch/Dispatch.h"

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace TorvikServer {
namespace WexDispatch {

namespace {

char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

bool equalNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::u16string decimalText(int32_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// A whole decimal text (an optional sign first) as a 32-bit number.
bool parseLong(const std::u16string& text, int32_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    v = v * 10 + (text[i] - u'0');
    if (v > int64_t{INT32_MAX} + 1) return false;
  }
  v = negative ? -v : v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool convert(const Variant& arg, ParamKind kind, Variant& out) {
  switch (kind) {
    case ParamKind::InString:
      if (arg.type() == Variant::Type::Object) return false;
      out = arg.type() == Variant::Type::Long ? Variant(decimalText(arg.asLong()))
                                              : Variant(arg.asString());
      return true;
    case ParamKind::InLong: {
      if (arg.type() == Variant::Type::Object) return false;
      int32_t value = 0;
      if (arg.type() == Variant::Type::String && !parseLong(arg.asString(), value)) return false;
      out = Variant(arg.type() == Variant::Type::Long ? arg.asLong() : value);
      return true;
    }
  }
  return false;
}

std::string lowerProgId(const std::string& progId) {
  std::string r = progId;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, ClassRegistry::Factory> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

DispatchObject::~DispatchObject() = default;

void DispatchObject::defineMethod(DISPID id, std::u16string name, std::vector<ParamKind> params,
                                  Body body) {
  methods_.push_back(Method{id, std::move(name), std::move(params), std::move(body)});
}

const DispatchObject::Method* DispatchObject::find(DISPID id) const {
  for (const Method& m : methods_)
    if (m.id == id) return &m;
  return nullptr;
}

HRESULT DispatchObject::GetIDsOfNames(const std::u16string& name, DISPID& id) const {
  for (const Method& m : methods_) {
    if (equalNoCase(m.name, name)) {
      id = m.id;
      return S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT DispatchObject::Invoke(DISPID id, const std::vector<Variant>& args, Variant* result) {
  const Method* method = find(id);
  if (!method) return DISP_E_MEMBERNOTFOUND;
  if (args.size() != method->params.size()) return DISP_E_BADPARAMCOUNT;
  std::vector<Variant> in(args.size());
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!convert(args[i], method->params[i], in[i])) return DISP_E_TYPEMISMATCH;
  Variant out;
  const HRESULT hr = method->body(in, out);
  if (hr == S_OK && result && !out.empty()) *result = std::move(out);
  return hr;
}

HRESULT DispatchObject::Invoke(const std::u16string& name, const std::vector<Variant>& args,
                               Variant* result) {
  DISPID id = 0;
  const HRESULT hr = GetIDsOfNames(name, id);
  return hr == S_OK ? Invoke(id, args, result) : hr;
}

std::vector<std::pair<DISPID, std::u16string>> DispatchObject::methods() const {
  std::vector<std::pair<DISPID, std::u16string>> list;
  for (const Method& m : methods_) list.emplace_back(m.id, m.name);
  std::sort(list.begin(), list.end());
  return list;
}

void ClassRegistry::registerClass(const std::string& progId, Factory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.factories[lowerProgId(progId)] = std::move(factory);
}

HRESULT ClassRegistry::CreateObject(const std::string& progId, DispatchPtr& object) {
  Factory factory;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.factories.find(lowerProgId(progId));
    if (it == r.factories.end()) return REGDB_E_CLASSNOTREG;
    factory = it->second;
  }
  object = factory();
  return object ? S_OK : REGDB_E_CLASSNOTREG;
}

bool ClassRegistry::LoadServer(const std::string& libraryPath, std::string* reason) {
  if (::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_GLOBAL)) return true;
  const char* why = ::dlerror();
  if (reason) *reason = why ? why : "";
  return false;
}

}  // namespace WexDispatch
}  // namespace TorvikServer
