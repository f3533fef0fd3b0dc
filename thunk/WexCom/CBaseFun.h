// Static helpers of the library: name=value texts, GUID texts, path names,
// the log hook, and the conversions between a free command object and the
// framing's command and reply.
#pragma once

#include <string>
#include <vector>

#include "wexdispatch/Dispatch.h"

namespace TorvikServer {
namespace WexCom {

class CXDTPBase;
class CXDTPRequest;
class CXDTPResponse;

class CBaseFun {
 public:
  virtual ~CBaseFun() = default;

  static int PopItem(std::string& list, std::string& item, const std::string& delimiter);
  // The value of the first item "name = value" whose name matches without
  // regard to case (blanks and double quotes trimmed off the value).
  static bool GetValueByName(const std::string& text, const std::string& name, std::string& value,
                             const std::string& delimiter);
  static bool ParseNameValueList(const std::string& text, std::vector<std::string>& names,
                                 std::vector<std::string>& values, const std::string& delimiter);
  static bool LookupValue(const std::vector<std::string>& names,
                          const std::vector<std::string>& values, const std::string& name,
                          std::string& value);
  // Each ";"-separated "name=value" item becomes a property of the command.
  static void SetPropsFromText(CXDTPBase& command, const std::string& text);
  // 36 characters, upper-case hex but the third group.
  static std::string NewGuidString();
  // The last component of a path split at "/" and "\"; a path ending in a
  // separator names a folder: flag 1 and the name followed by "\".
  static std::string GetPathName(const std::string& path, int& folderFlag);
  static std::string GetPathName(const std::string& path) {
    int flag = 0;
    return GetPathName(path, flag);
  }
  // True when the glob(3) pattern matches an entry that is not a folder.
  static bool HasFile(const std::string& pattern);
  static bool IsFileCommand(const std::string& command);
  // The log hook: the library writes no log, so it keeps nothing.
  static bool WriteLog(const std::string& text, const std::string& file);
  static bool ScrambleBuffer(char* buffer, std::size_t length);

  // A free command object (any object with the IWexCmd members) into an
  // outgoing command: name, parameters and properties.
  static bool CmdToRequest(const WexDispatch::DispatchPtr& cmd, CXDTPResponse& request);
  // A reply into a free command object: name, parameters and properties.
  static bool ReplyToCmd(const WexDispatch::DispatchPtr& cmd, const CXDTPRequest& reply);
};

}  // namespace WexCom
}  // namespace TorvikServer
