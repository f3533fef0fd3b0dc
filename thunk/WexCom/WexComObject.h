// What the library's automation objects share: members whose bodies let no
// exception out of the library, and the texts between the interfaces'
// UTF-16 and the ANSI code page the library keeps them in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wexdispatch/Dispatch.h"

namespace TorvikServer {
namespace WexCom {

using WexDispatch::DispatchPtr;
using WexDispatch::DISPID;
using WexDispatch::HRESULT;
using WexDispatch::ParamKind;
using WexDispatch::S_FALSE;
using WexDispatch::S_OK;
using WexDispatch::Variant;

std::u16string wide(const std::string& ansi);
std::string ansi(const std::u16string& text);

class WexComObject : public WexDispatch::DispatchObject {
 protected:
  // An exception inside a body becomes S_FALSE with no result.
  void member(DISPID id, std::u16string name, std::vector<ParamKind> params, Body body);
  void property(DISPID id, std::u16string name, Getter get, ParamKind putKind = ParamKind::InString,
                Putter put = nullptr);
  // A put that a type library declares and that changes nothing.
  static Putter ignored();
};

}  // namespace WexCom
}  // namespace TorvikServer
