/*
 * Puts a C interface over the dispatch layer, with UTF-8 texts, plain variants and counted
 * handles. A call turns the C arguments into Variants, goes through InvokeByRef, and turns out
 * parameters and the result back into C form. Strings and handles handed out belong to the caller,
 * who gives them up with WexDispVariantClear or WexDispRelease. Exceptions thrown by a member
 * become E_UNEXPECTED instead of crossing into C code.
 */
#include "wexdispatch/DispatchC.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wexdispatch/Dispatch.h"
#include "wexutils/AnsiText.h"

using namespace TorvikServer::WexDispatch;

// The count belongs to the handle, not to the object: two handles may hold the same object, and
// deleting one drops just its own DispatchPtr.
struct WexDispObject {
  DispatchPtr object;
  // Starts at 1 for the caller who receives the handle, so a fresh handle needs one release and no
  // AddRef.
  std::atomic<int64_t> references{1};
};

namespace {

// Texts cross the face in UTF-8; the utilities convert without refusing
// any.
std::u16string fromUtf8(const char* text) {
  return text ? TorvikServer::WexUtils::utf8ToUtf16(text) : std::u16string();
}

std::string toUtf8(const std::u16string& text) { return TorvikServer::WexUtils::utf16ToUtf8(text); }

// The Variant takes the object out of the handle and leaves the handle's count alone. An unknown
// type is passed on as empty.
Variant toVariant(const WexDispVariant& v) {
  switch (v.type) {
    case WEXDISP_LONG: return Variant(static_cast<int32_t>(v.number));
    case WEXDISP_LONGLONG: return Variant(static_cast<int64_t>(v.number));
    case WEXDISP_STRING: return Variant(fromUtf8(v.text));
    case WEXDISP_OBJECT: return Variant(v.object ? v.object->object : DispatchPtr());
    default: return Variant();
  }
}

// Makes a new handle on each call, so equal objects do not give equal handle pointers. A null
// object gives a null handle.
WexDispObject* wrap(const DispatchPtr& object) {
  if (!object) return nullptr;
  auto* o = new WexDispObject;
  o->object = object;
  return o;
}

// Overwrites out without freeing it, so out must own nothing on entry.
void fromVariant(const Variant& v, WexDispVariant& out) {
  out = WexDispVariant{};
  switch (v.type()) {
    case Variant::Type::Empty: break;
    case Variant::Type::Long:
      out.type = WEXDISP_LONG;
      out.number = v.asLong();
      break;
    case Variant::Type::LongLong:
      out.type = WEXDISP_LONGLONG;
      out.number = v.asLongLong();
      break;
    case Variant::Type::String: {
      const std::string text = toUtf8(v.asString());
      out.type = WEXDISP_STRING;
      // Allocated with malloc to match the free in WexDispVariantClear. If memory runs out the
      // type is still a string but text is null.
      out.text = static_cast<char*>(std::malloc(text.size() + 1));
      if (out.text) std::memcpy(out.text, text.c_str(), text.size() + 1);
      break;
    }
    case Variant::Type::Object:
      out.type = WEXDISP_OBJECT;
      out.object = wrap(v.asObject());
      break;
  }
}

// A non-null name selects the lookup by name and dispid is then ignored.
int32_t invoke(WexDispObject* object, const std::u16string* name, int32_t dispid,
               WexDispVariant* args, size_t count, WexDispVariant* result) {
  // A null args is accepted with a count of 0, the usual form of a property read.
  if (!object || !object->object || (count > 0 && !args)) return E_UNEXPECTED;
  try {
    std::vector<Variant> in;
    in.reserve(count);
    for (size_t i = 0; i < count; ++i) in.push_back(toVariant(args[i]));
    Variant out;
    const HRESULT hr = name ? object->object->InvokeByRef(*name, in, &out)
                            : object->object->InvokeByRef(dispid, in, &out);
    // Out parameters come in empty; what the member wrote fills them.
    for (size_t i = 0; i < count; ++i)
      if (args[i].type == WEXDISP_EMPTY && !in[i].empty()) fromVariant(in[i], args[i]);
    if (result && !out.empty()) {
      // The old content is released first, so result must be initialised before its first use, and
      // one variant can serve several calls. With no new value it keeps what it held.
      WexDispVariantClear(result);
      fromVariant(out, *result);
    }
    return hr;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

extern "C" {

int32_t WexDispLoadServer(const char* libraryPath, char* reason, size_t reasonSize) {
  try {
    std::string why;
    if (libraryPath && ClassRegistry::LoadServer(libraryPath, &why)) return 1;
    if (reason && reasonSize > 0) {
      // Leaves room for the closing zero: a 64-byte buffer takes at most 63 bytes of the reason.
      const std::size_t n = std::min(why.size(), reasonSize - 1);
      std::memcpy(reason, why.data(), n);
      reason[n] = '\0';
    }
  } catch (...) {
  }
  return 0;
}

int32_t WexDispCreateObject(const char* progId, WexDispObject** object) {
  if (!object) return E_UNEXPECTED;
  *object = nullptr;
  try {
    DispatchPtr created;
    const HRESULT hr = ClassRegistry::CreateObject(progId ? progId : "", created);
    if (hr == S_OK) *object = wrap(created);
    return hr;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// A null name is looked up as an empty text.
int32_t WexDispGetIDsOfNames(WexDispObject* object, const char* name, int32_t* dispid) {
  if (!object || !object->object || !dispid) return E_UNEXPECTED;
  try {
    return object->object->GetIDsOfNames(fromUtf8(name), *dispid);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

int32_t WexDispInvoke(WexDispObject* object, int32_t dispid, WexDispVariant* args, size_t count,
                      WexDispVariant* result) {
  return invoke(object, nullptr, dispid, args, count, result);
}

int32_t WexDispInvokeByName(WexDispObject* object, const char* name, WexDispVariant* args,
                            size_t count, WexDispVariant* result) {
  const std::u16string wide = fromUtf8(name);
  return invoke(object, &wide, 0, args, count, result);
}

void WexDispAddRef(WexDispObject* object) {
  if (object) ++object->references;
}

// Only the caller whose decrement reaches 0 deletes the handle; it must not be used after that.
void WexDispRelease(WexDispObject* object) {
  if (object && --object->references == 0) delete object;
}

// Resetting the variant makes a second clear harmless. A text must come from malloc, so an
// argument that points to a literal or a local array must not be cleared here.
void WexDispVariantClear(WexDispVariant* variant) {
  if (!variant) return;
  if (variant->type == WEXDISP_STRING) std::free(variant->text);
  if (variant->type == WEXDISP_OBJECT) WexDispRelease(variant->object);
  *variant = WexDispVariant{};
}

}  // extern "C"
