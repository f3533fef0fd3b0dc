// A backend server stood in for by a FakePeer in the login server's
// in-process tests: it answers the edge logins of the links the login server
// opens and records every other frame, which a test then takes by command
// (and by the user it names) and answers on the link it came on.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/FakePeer.h"

namespace logintest {

using TorvikServer::WexNetIO::RequestBufferPtr;
using TorvikServer::WexNetIO::ResponseBuffer;

// The edge key of the login server under test and of its backends.
constexpr const char* kTestEdgeKey = "unit-test-edge-key";

struct Received {
  int link = -1;  // index of the accepted link
  RequestBufferPtr frame;
};

class TestBackend : public wextest::FakePeer {
 public:
  // refuseLogin: the edge login is answered with error 912.
  explicit TestBackend(std::map<std::string, std::string> loginHeaders = {}, bool refuseLogin = false)
      : FakePeer(options(std::move(loginHeaders), refuseLogin)) {
    // The login server's keep-alives are no test's concern.
    on(113, silent());
  }

  // Waits until n edge logins were answered, accepted or refused.
  bool waitVerified(int n, Millis timeout = Millis(10000)) {
    return waitFor(
        [n](FakePeer& p) { return static_cast<int>(p.loginsAccepted() + p.loginsRefused()) >= n; },
        timeout);
  }

  // The next recorded frame of the command (others stay recorded).
  Received next(uint16_t command, Millis timeout = Millis(5000)) {
    return takeFirst(command, timeout, nullptr);
  }
  // The same for a frame whose _userid_ is the given one (frames of other
  // tests' users stay recorded).
  Received nextFor(uint16_t command, const std::string& userId, Millis timeout = Millis(5000)) {
    return takeFirst(command, timeout, &userId);
  }

  // True when no such frame arrives within the time.
  bool none(uint16_t command, Millis wait = Millis(300)) { return !next(command, wait).frame; }
  bool noneFor(uint16_t command, const std::string& userId, Millis wait = Millis(300)) {
    return !nextFor(command, userId, wait).frame;
  }

  // A reply to a recorded frame: same command and sequence.
  void reply(const Received& to, std::vector<std::string> params = {},
             std::map<std::string, std::string> headers = {}, std::string body = {},
             uint8_t flag = 0) {
    send(to.link,
         replyTo(*to.frame, std::move(params), std::move(headers), std::move(body), flag));
  }

 private:
  static Options options(std::map<std::string, std::string> loginHeaders, bool refuseLogin) {
    Options o;
    o.edgeKey = kTestEdgeKey;
    o.loginHeaders = std::move(loginHeaders);
    o.refuseLogins = refuseLogin;
    // Frames are recorded on any link: a test checks what reaches a backend.
    o.requireLogin = false;
    return o;
  }

  // The peer's own take() knows no user filter, so the frames taken here
  // are kept apart from it.
  Received takeFirst(uint16_t command, Millis timeout, const std::string* userId) {
    Received out;
    waitFor(
        [&](FakePeer& p) {
          std::lock_guard<std::mutex> lock(takenMutex_);
          for (const Frame& f : p.frames(command)) {
            if (taken_.count(f.request.get())) continue;
            if (userId) {
              const auto u = f.request->headers_.find("_userid_");
              if (u == f.request->headers_.end() || u->second != *userId) continue;
            }
            taken_.insert(f.request.get());
            out = {f.link, f.request};
            return true;
          }
          return false;
        },
        timeout);
    return out;
  }

  std::mutex takenMutex_;
  std::set<const void*> taken_;  // frames stay recorded, so their addresses stay unique
};

}  // namespace logintest
