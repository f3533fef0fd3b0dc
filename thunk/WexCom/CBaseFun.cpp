/*
 * Reads delimited name=value text, shapes GUID and path names, and carries a command's name,
 * parameters and properties between a dispatch object and the framing's command classes. The text
 * readers share one path: PopItem takes items off a local copy of the text and splitPair cuts each
 * at its first "=", with items that have no pair skipped. The two conversions call the object's
 * members by name and change text between ANSI and wide form on the way. The functions keep no
 * state of their own.
 */
#include "CBaseFun.h"

#include <glob.h>
#include <sys/stat.h>

#include "CAtStringMgr.h"
#include "Command/CMyXDTPFun.h"
#include "Command/CXDTPRequest.h"
#include "Command/CXDTPResponse.h"
#include "wexutils/AnsiText.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCom {

using WexDispatch::DispatchPtr;
using WexDispatch::S_OK;
using WexDispatch::Variant;

namespace {

std::string trimChars(const std::string& text, const char* chars) {
  const std::size_t first = text.find_first_not_of(chars);
  // Empty text, or text made up of the trimmed characters alone, has no first position to cut
  // from.
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string trimBlanks(const std::string& text) { return trimChars(text, " "); }

// Splits at the first "=" of an item that has one after its first
// character.
bool splitPair(const std::string& item, std::string& name, std::string& value) {
  // "a=b=c" gives "a" and "b=c"; "=x" is refused, while " =x" passes with an empty name once
  // trimmed.
  const std::size_t eq = item.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  name = trimBlanks(item.substr(0, eq));
  value = trimBlanks(item.substr(eq + 1));
  return true;
}

}  // namespace

int CBaseFun::PopItem(std::string& list, std::string& item, const std::string& delimiter) {
  return CAtStringMgr::PopItem(list, item, delimiter);
}

bool CBaseFun::GetValueByName(const std::string& text, const std::string& name, std::string& value,
                              const std::string& delimiter) {
  // Empty text leaves the caller's value as it was, so a preset default survives; other text
  // without the name leaves it empty.
  if (!text.empty()) value.clear();
  std::string list = text, item, n, v;
  while (PopItem(list, item, delimiter)) {
    if (!splitPair(item, n, v)) continue;
    if (equalNoCase(n, name)) {
      // Blanks outside the quotes went first, so those inside stay: a = " x " gives x with a blank
      // on each side.
      value = trimChars(v, "\"");
      return true;
    }
  }
  return false;
}

bool CBaseFun::ParseNameValueList(const std::string& text, std::vector<std::string>& names,
                                  std::vector<std::string>& values, const std::string& delimiter) {
  names.clear();
  values.clear();
  std::string list = text, item, n, v;
  while (PopItem(list, item, delimiter)) {
    if (!splitPair(item, n, v)) continue;
    names.push_back(n);
    // Double quotes go before single ones: "'x'" becomes x, but '"x"' keeps its inner double
    // quotes.
    values.push_back(trimChars(trimChars(v, "\""), "'"));
  }
  return true;
}

bool CBaseFun::LookupValue(const std::vector<std::string>& names,
                           const std::vector<std::string>& values, const std::string& name,
                           std::string& value) {
  // The shorter list sets the bound, so lists of unequal length are not read past their end.
  const std::size_t n = names.size() < values.size() ? names.size() : values.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (equalNoCase(names[i], name)) {
      value = values[i];
      return true;
    }
  }
  return false;
}

void CBaseFun::SetPropsFromText(CXDTPBase& command, const std::string& text) {
  std::string list = text, item, n, v;
  while (PopItem(list, item, ";"))
    if (splitPair(item, n, v)) command.SetProperty(n, v);
}

std::string CBaseFun::NewGuidString() {
  // The utilities' random UUID in the library's spelling.
  std::string text = WexUtils::Utils::instance().randUuidToString();
  if (text.size() != 36) return "00000000-0000-0000-0000-000000000000";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char& c = text[i];
    // The third group starts after 8 + 1 + 4 + 1 = 14 characters and is 4 long.
    const bool third = i >= 14 && i < 18;
    if (third && c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!third && c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// "C:\docs\" gives "docs\" with flag 1, "/tmp/a.txt" gives "a.txt" with flag 0, and "/" alone
// gives just "\" with flag 1.
std::string CBaseFun::GetPathName(const std::string& path, int& folderFlag) {
  folderFlag = 0;
  if (path.empty()) return std::string();
  std::string p = path;
  if (p.back() == '\\' || p.back() == '/') {
    folderFlag = 1;
    while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  }
  const std::size_t cut = p.find_last_of("\\/");
  std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
  if (folderFlag) name += '\\';
  return name;
}

bool CBaseFun::HasFile(const std::string& pattern) {
  glob_t found{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) != 0) {
    ::globfree(&found);
    return false;
  }
  bool any = false;
  for (std::size_t i = 0; i < found.gl_pathc && !any; ++i) {
    const std::string entry = found.gl_pathv[i];
    const std::string name = GetPathName(entry);
    struct stat st {};
    // stat(2) follows links: a link to a folder does not count, nor does one whose target is gone.
    any = name != "." && name != ".." && ::stat(entry.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }
  ::globfree(&found);
  return any;
}

bool CBaseFun::IsFileCommand(const std::string& command) {
  return command == "MSG" || command == "DUPF" || command == "DDNF" || command == "GET";
}

bool CBaseFun::WriteLog(const std::string&, const std::string&) { return false; }

// XOR undoes itself, so a second call restores the buffer: 0x41 becomes 0x1B, then 0x41 again.
bool CBaseFun::ScrambleBuffer(char* buffer, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<char>(buffer[i] ^ 0x5A);
  return true;
}

namespace {

// Calls a member of a dispatch object; its result, or empty.
Variant call(const DispatchPtr& object, const char16_t* name, std::vector<Variant> args = {}) {
  Variant result;
  object->Invoke(name, args, &result);
  return result;
}

// Strings and whole numbers have a text form here; a value of another type becomes empty text.
std::string ansiOf(const Variant& v) {
  if (v.type() == Variant::Type::String) return WexUtils::toAnsi(v.asString());
  if (v.type() == Variant::Type::Long || v.type() == Variant::Type::LongLong)
    return std::to_string(v.asLongLong());
  return std::string();
}

Variant wide(const std::string& ansi) { return Variant(WexUtils::fromAnsi(ansi)); }

}  // namespace

bool CBaseFun::CmdToRequest(const DispatchPtr& cmd, CXDTPResponse& request) {
  if (!cmd) return false;
  request.SetCmdWord(ansiOf(call(cmd, u"CmdName")));
  const int64_t params = call(cmd, u"GetParamCount").asLongLong();
  for (int32_t i = 0; i < params; ++i) request.AddParam(ansiOf(call(cmd, u"GetParamStr", {i})));
  const int64_t props = call(cmd, u"GetPropCount").asLongLong();
  for (int32_t i = 0; i < props; ++i) {
    // The name goes back to GetProp as the object gave it; only the copy for the request is
    // converted.
    const Variant name = call(cmd, u"GetPropName", {i});
    request.SetProperty(ansiOf(name), ansiOf(call(cmd, u"GetProp", {name})));
  }
  return true;
}

bool CBaseFun::ReplyToCmd(const DispatchPtr& cmd, const CXDTPRequest& reply) {
  if (!cmd) return false;
  cmd->Invoke(u"CmdName", {wide(reply.GetCmdWord())});
  for (const std::string& p : reply.GetParams()) cmd->Invoke(u"AddParamStr", {wide(p)});
  for (const auto& property : reply.GetProperties())
    cmd->Invoke(u"SetProp", {wide(property.first), wide(property.second)});
  return true;
}

}  // namespace WexCom
}  // namespace TorvikServer
