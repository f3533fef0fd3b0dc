/*
 * Lets an object publish methods and properties in a table that callers reach by number or by
 * name. A subclass fills the table through the define calls; a lookup by name yields the id, and
 * the Invoke forms end in call(), which checks the argument count, converts the arguments to the
 * declared kinds and runs the member's function. Objects are made through a process-wide map from
 * program ids to factories, guarded by a mutex, so a class must be registered before CreateObject
 * can find it.
 */
#include "wexdispatch/Dispatch.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

namespace TorvikServer {
namespace WexDispatch {

namespace {

// Folds A to Z alone and consults no locale, so other letters must match exactly.
char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

bool equalNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// The digits and the sign are ASCII, so widening each char gives the right UTF-16 unit.
std::u16string decimalText(int64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// A whole decimal text (an optional sign first) as a 64-bit number.
bool parseNumber(const std::u16string& text, int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  if (i == text.size()) return false;
  uint64_t v = 0;
  // The largest magnitude allowed: 2^63 after a minus sign, one less otherwise, as the negative
  // range reaches one further.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    const unsigned digit = text[i] - u'0';
    // Tested before multiplying, so v never passes the limit. Without a sign, 922337203685477580
    // may be followed by 7 but not by 8: for 8 the right side drops to 922337203685477579.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // Negating in unsigned arithmetic also covers the magnitude 2^63, which has no positive int64_t.
  value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// The argument as the parameter kind wants it; an HRESULT that refuses the
// call otherwise.
HRESULT convert(const Variant& arg, ParamKind kind, Variant& out) {
  const Variant::Type type = arg.type();
  switch (kind) {
    case ParamKind::InString:
      if (type == Variant::Type::Object) return DISP_E_TYPEMISMATCH;
      out = type == Variant::Type::Long || type == Variant::Type::LongLong
                ? Variant(decimalText(arg.asLongLong()))
                : Variant(arg.asString());
      return S_OK;
    case ParamKind::InLong:
    case ParamKind::InLongOptional:
    case ParamKind::InLongLong: {
      if (type == Variant::Type::Object) return DISP_E_TYPEMISMATCH;
      int64_t value = arg.asLongLong();
      // A text replaces the value read above, and must be a number from end to end: "3" passes,
      // "seven" and "" do not.
      if (type == Variant::Type::String && !parseNumber(arg.asString(), value))
        return DISP_E_TYPEMISMATCH;
      if (kind == ParamKind::InLongLong) {
        out = Variant(value);
        return S_OK;
      }
      // Texts were parsed at 64 bits, so "4294967296" is reported here as an overflow and not as a
      // wrong type.
      if (value < INT32_MIN || value > INT32_MAX) return DISP_E_OVERFLOW;
      out = Variant(static_cast<int32_t>(value));
      return S_OK;
    }
    case ParamKind::InObject:
      if (type == Variant::Type::Object) {
        out = arg;
        return S_OK;
      }
      if (type != Variant::Type::Empty) return DISP_E_TYPEMISMATCH;
      // An empty argument reaches the body as a null object, which the body has to expect.
      out = Variant(DispatchPtr());
      return S_OK;
    case ParamKind::Out:
      // Whatever the caller passed is dropped, so a slot that is not empty after the call was
      // written by the body.
      out = Variant();
      return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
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

// Built on first use, so a static initialiser in another source file can register a class whatever
// the initialisation order.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

DispatchObject::~DispatchObject() = default;

void DispatchObject::defineMethod(DISPID id, std::u16string name, std::vector<ParamKind> params,
                                  Body body) {
  Method m;
  m.id = id;
  m.name = std::move(name);
  m.params = std::move(params);
  m.body = std::move(body);
  methods_.push_back(std::move(m));
}

void DispatchObject::defineProperty(DISPID id, std::u16string name, Getter get, ParamKind putKind,
                                    Putter put) {
  Method m;
  m.id = id;
  m.name = std::move(name);
  m.params = {putKind};
  m.property = true;
  m.get = std::move(get);
  m.put = std::move(put);
  methods_.push_back(std::move(m));
}

// The first entry with the id wins, so defining an id again does not replace the earlier member.
// GetIDsOfNames treats repeated names the same way.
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

// For a property the argument count picks the direction: none reads it, one writes it. A refused
// argument ends the call before the member's function runs.
HRESULT DispatchObject::call(DISPID id, std::vector<Variant>& args, Variant* result, bool byRef) {
  const Method* method = find(id);
  if (!method) return DISP_E_MEMBERNOTFOUND;
  Variant out;
  HRESULT hr;
  if (method->property) {
    if (args.size() > 1) return DISP_E_BADPARAMCOUNT;
    if (args.empty()) {
      if (!method->get) return DISP_E_MEMBERNOTFOUND;
      hr = method->get(out);
    } else {
      if (!method->put) return DISP_E_MEMBERNOTFOUND;
      Variant value;
      hr = convert(args[0], method->params[0], value);
      if (hr != S_OK) return hr;
      // A put yields no value, so the caller's result stays untouched.
      return method->put(value);
    }
  } else {
    const std::vector<ParamKind>& params = method->params;
    // Only optional parameters at the end may be left out; an optional one followed by a required
    // one still counts as required.
    std::size_t required = params.size();
    while (required > 0 && params[required - 1] == ParamKind::InLongOptional) --required;
    if (args.size() < required || args.size() > params.size()) return DISP_E_BADPARAMCOUNT;
    std::vector<Variant> in(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i >= args.size()) {
        // An omitted optional number arrives as 0, so the body cannot tell it from a 0 that was
        // passed.
        in[i] = Variant(0);
        continue;
      }
      hr = convert(args[i], params[i], in[i]);
      if (hr != S_OK) return hr;
    }
    hr = method->body(in, out);
    // Out values go back whatever hr says, and slots the body left empty keep the caller's
    // argument. args may be shorter than params, hence the bound.
    if (byRef) {
      for (std::size_t i = 0; i < args.size(); ++i)
        if (params[i] == ParamKind::Out && !in[i].empty()) args[i] = std::move(in[i]);
    }
  }
  // S_FALSE may carry a result too. An error or an empty out leaves the caller's old value in
  // place.
  if ((hr == S_OK || hr == S_FALSE) && result && !out.empty()) *result = std::move(out);
  return hr;
}

HRESULT DispatchObject::Invoke(DISPID id, const std::vector<Variant>& args, Variant* result) {
  // call() takes a vector it may write to; the copy keeps the caller's arguments unchanged, and
  // Out values are lost with it.
  std::vector<Variant> copy(args);
  return call(id, copy, result, false);
}

HRESULT DispatchObject::Invoke(const std::u16string& name, const std::vector<Variant>& args,
                               Variant* result) {
  DISPID id = 0;
  const HRESULT hr = GetIDsOfNames(name, id);
  return hr == S_OK ? Invoke(id, args, result) : hr;
}

HRESULT DispatchObject::InvokeByRef(DISPID id, std::vector<Variant>& args, Variant* result) {
  return call(id, args, result, true);
}

HRESULT DispatchObject::InvokeByRef(const std::u16string& name, std::vector<Variant>& args,
                                    Variant* result) {
  DISPID id = 0;
  const HRESULT hr = GetIDsOfNames(name, id);
  return hr == S_OK ? InvokeByRef(id, args, result) : hr;
}

std::vector<std::pair<DISPID, std::u16string>> DispatchObject::methods() const {
  std::vector<std::pair<DISPID, std::u16string>> list;
  for (const Method& m : methods_) list.emplace_back(m.id, m.name);
  // Pairs compare by id first and by name on equal ids.
  std::sort(list.begin(), list.end());
  return list;
}

void ClassRegistry::registerClass(const std::string& progId, Factory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Program ids that differ only in ASCII case share one entry, and the later factory replaces the
  // earlier.
  r.factories[lowerProgId(progId)] = std::move(factory);
}

HRESULT ClassRegistry::CreateObject(const std::string& progId, DispatchPtr& object) {
  Factory factory;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.factories.find(lowerProgId(progId));
    if (it == r.factories.end()) return REGDB_E_CLASSNOTREG;
    // Copied so that the factory runs after the lock is released; one that itself registers or
    // creates a class would otherwise block on the mutex.
    factory = it->second;
  }
  object = factory();
  // A factory that returns null is reported like an unknown class.
  return object ? S_OK : REGDB_E_CLASSNOTREG;
}

bool ClassRegistry::LoadServer(const std::string& libraryPath, std::string* reason) {
  // The handle is not kept, so nothing here unloads the library. RTLD_NOW makes unresolved
  // functions fail at this point instead of at their first call.
  if (::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_GLOBAL)) return true;
  const char* why = ::dlerror();
  if (reason) *reason = why ? why : "";
  return false;
}

}  // namespace WexDispatch
}  // namespace TorvikServer
