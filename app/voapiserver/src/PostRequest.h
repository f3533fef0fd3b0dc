// One administrative call as the HTTP body carries it: a document whose
// root holds a `head` (method, user-login, password, timestamp, authen) and
// a `body` whose child elements are the call's parameters.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace VoApiServer {

class PostRequest {
 public:
  explicit PostRequest(WexUtils::Utils& utils);

  // Reads the document and checks authen (CheckAuthen); false for a text
  // that is no document, or a digest or time stamp that does not check.
  bool Parse(const std::string& text);
  // authen must be the lower-case hex SHA-256 of timestamp, method,
  // user-login and password as they were read; the time stamp must lie
  // within the window of now (0: any time stamp).
  bool CheckAuthen() const;
  // The parameter of that exact name, or "".
  std::string GetParam(const std::string& name) const;

  // The window of CheckAuthen in seconds (0: off) and the clock it reads.
  void setAuthenWindow(uint64_t seconds) { authenWindow_ = seconds; }
  void setNow(std::time_t now) { now_ = now; }

  // The time stamp as seconds since 1970: seconds, milliseconds or
  // microseconds by the count of digits (up to 10, 13, 16), or
  // "YYYY-MM-DD HH:MM:SS" in local time; false for anything else.
  static bool timestampSeconds(const std::string& text, int64_t& seconds);

  // The body as the log may show it: the texts of password, authen, key and
  // endata elements, the values of prop items named like a secret and, for
  // a password change (209), the parameters are "***".
  static std::string maskedForLog(const std::string& body);

  std::string method_;
  std::string userLogin_;
  std::string password_;
  std::string authen_;
  std::string timestamp_;
  std::map<std::string, std::string> params_;

 private:
  WexUtils::Utils& utils_;
  uint64_t authenWindow_ = 0;
  std::time_t now_ = 0;  // 0: the system clock
};

}  // namespace VoApiServer
}  // namespace TorvikServer
