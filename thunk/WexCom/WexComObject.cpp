/*
 * Wraps the bodies of automation members so that a C++ exception ends as S_FALSE, and converts
 * texts through WexUtils.
 */
#include "WexComObject.h"

#include "wexutils/AnsiText.h"

namespace TorvikServer {
namespace WexCom {

std::u16string wide(const std::string& ansi) { return WexUtils::fromAnsi(ansi); }
std::string ansi(const std::u16string& text) { return WexUtils::toAnsi(text); }

// The body is copied into the wrapper, which lives on after this call.
void WexComObject::member(DISPID id, std::u16string name, std::vector<ParamKind> params, Body body) {
  defineMethod(id, std::move(name), std::move(params),
               [body](std::vector<Variant>& in, Variant& out) -> HRESULT {
                 try {
                   return body(in, out);
                 } catch (...) {
                   // Drops a result the body had half set before it threw.
                   out = Variant();
                   return S_FALSE;
                 }
               });
}

void WexComObject::property(DISPID id, std::u16string name, Getter get, ParamKind putKind,
                            Putter put) {
  // An absent getter or putter stays empty and is handed on so; a wrapper around it would look
  // like a real one and throw when called.
  Getter safeGet;
  if (get) {
    safeGet = [get](Variant& out) -> HRESULT {
      try {
        return get(out);
      } catch (...) {
        out = Variant();
        return S_FALSE;
      }
    };
  }
  Putter safePut;
  if (put) {
    safePut = [put](const Variant& value) -> HRESULT {
      try {
        return put(value);
      } catch (...) {
        return S_FALSE;
      }
    };
  }
  defineProperty(id, std::move(name), std::move(safeGet), putKind, std::move(safePut));
}

// Answers S_OK, so a caller's assignment succeeds though the value is dropped.
WexDispatch::DispatchObject::Putter WexComObject::ignored() {
  return [](const Variant&) { return S_OK; };
}

}  // namespace WexCom
}  // namespace TorvikServer
