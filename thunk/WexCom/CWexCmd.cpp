/*
 * Exposes a command's name, parameters, properties, id and body to scripts as numbered, named
 * members. The constructor registers one handler per member, and each handler converts between the
 * wide text of the caller and the narrow text kept inside. Most handlers pass straight on to the
 * CWexCommand methods, while lookups by name go through ParamByName first.
 */
#include "CWexCmd.h"

#include "Command/CMyXDTPFun.h"

namespace TorvikServer {
namespace WexCom {

// Searches the table for a row matching both the command and the parameter name. The command must
// match exactly, while the parameter name may be in any case, so "msgid" is found for "MSG" but
// not for "msg".
bool CWexCmd::ParamByName(const std::string& name, std::string& value) const {
  struct Named {
    const char* command;
    const char* name;
    int position;  // -1: computed
  };
  static const Named kNamed[] = {
      {"NLN", "LoginName", 2}, {"NLN", "UserName", 3},   {"FLN", "LoginName", 0},
      {"MSG", "MsgID", 0},     {"DUPF", "SendSize", 2},  {"DUPF", "AttachSize", 3},
      {"DUPF", "IsOK", -1},    {"DDNF", "ReadSize", 2},  {"DDNF", "AttachSize", 3},
      {"DDNF", "IsOK", -1},
  };
  for (const Named& n : kNamed) {
    if (name_ != n.command || !equalNoCase(name, n.name)) continue;
    if (n.position >= 0) {
      // A known name whose parameter is absent still returns true, with an empty value, because
      // GetParam gives "" out of range.
      value = GetParam(n.position);
    } else {
      // Gives "1" only when parameters 2 and 3 both read as zero; with 0 and 500 the value is "0".
      value = GetParamInt(2) == 0 && GetParamInt(3) == 0 ? "1" : "0";
    }
    return true;
  }
  return false;
}

// The handlers capture this, so they work on the object that registered them and must not outlive
// it. The ids and names are what callers bind to; changing one breaks existing programs.
CWexCmd::CWexCmd() {
  property(1, u"CmdName",
           [this](Variant& out) {
             out = Variant(wide(name_));
             return S_OK;
           },
           ParamKind::InString, [this](const Variant& v) {
             name_ = ansi(v.asString());
             return S_OK;
           });
  member(2, u"AddParamInt", {ParamKind::InLong}, [this](std::vector<Variant>& in, Variant&) {
    AddParamInt(in[0].asLong());
    return S_OK;
  });
  member(3, u"AddParamStr", {ParamKind::InString}, [this](std::vector<Variant>& in, Variant&) {
    AddParam(ansi(in[0].asString()));
    return S_OK;
  });
  // Parameter positions start at 0 for callers, and one out of range is read as an empty text
  // rather than refused.
  member(4, u"GetParamInt", {ParamKind::InLong}, [this](std::vector<Variant>& in, Variant& out) {
    out = Variant(GetParamInt(in[0].asLong()));
    return S_OK;
  });
  member(5, u"GetParamStr", {ParamKind::InLong}, [this](std::vector<Variant>& in, Variant& out) {
    out = Variant(wide(GetParam(in[0].asLong())));
    return S_OK;
  });
  member(6, u"RemoveAllParam", {}, [this](std::vector<Variant>&, Variant&) {
    RemoveAllParam();
    return S_OK;
  });
  // The id is kept as a number but passes as text in both directions, here and in SetCmdID.
  member(7, u"GetCmdID", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(wide(std::to_string(cmdId_)));
    return S_OK;
  });
  member(8, u"GetParamCount", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(static_cast<int32_t>(GetParamCount()));
    return S_OK;
  });
  member(9, u"GetParamIntByName", {ParamKind::InString},
         [this](std::vector<Variant>& in, Variant& out) {
           std::string value;
           // S_FALSE tells the caller that the name is unknown for this command; the result is
           // left unset, which keeps it apart from a known but empty parameter.
           if (!ParamByName(ansi(in[0].asString()), value)) return S_FALSE;
           out = Variant(readInt32(value));
           return S_OK;
         });
  member(10, u"GetParamStrByName", {ParamKind::InString},
         [this](std::vector<Variant>& in, Variant& out) {
           std::string value;
           if (!ParamByName(ansi(in[0].asString()), value)) return S_FALSE;
           out = Variant(wide(value));
           return S_OK;
         });
  member(11, u"GetProp", {ParamKind::InString}, [this](std::vector<Variant>& in, Variant& out) {
    // Asking for an absent property adds it empty, so a later GetPropCount includes it and the
    // positions used by GetPropName may shift.
    out = Variant(wide(GetProp(ansi(in[0].asString()))));
    return S_OK;
  });
  member(12, u"SetProp", {ParamKind::InString, ParamKind::InString},
         [this](std::vector<Variant>& in, Variant&) {
           SetProp(ansi(in[0].asString()), ansi(in[1].asString()));
           return S_OK;
         });
  member(13, u"SetCmdID", {ParamKind::InString}, [this](std::vector<Variant>& in, Variant&) {
    cmdId_ = readInt32(ansi(in[0].asString()));
    return S_OK;
  });
  member(14, u"GetStrBody", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(wide(body_));
    return S_OK;
  });
  member(15, u"GetPropCount", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(static_cast<int32_t>(GetPropCount()));
    return S_OK;
  });
  member(16, u"GetPropName", {ParamKind::InLong}, [this](std::vector<Variant>& in, Variant& out) {
    // The position follows name order, not the order of setting: after setting "b" and then "a",
    // position 0 is "a". Adding properties during a walk can therefore move the rest.
    out = Variant(wide(GetPropName(in[0].asLong())));
    return S_OK;
  });
  member(17, u"GetPropInt", {ParamKind::InString}, [this](std::vector<Variant>& in, Variant& out) {
    // Goes through GetProp as well, so an absent name is added here too.
    out = Variant(readInt32(GetProp(ansi(in[0].asString()))));
    return S_OK;
  });
}

}  // namespace WexCom
}  // namespace TorvikServer
