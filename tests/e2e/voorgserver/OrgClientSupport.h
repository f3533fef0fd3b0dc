// Small helpers of the organisation server's client tests: a reply's code,
// the SMS-code header, waiting for one command among the frames a client
// receives, a body as sent before
// compression, and requests on a login server's link with a user's
// identity.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "rig/OrgLoginRig.h"
#include "wexutils/Utils.h"

namespace orgrig {

// A reply's outcome: 0 accepted, else the error code it carries (-1 no
// reply, -2 a refusal without a code).
inline int codeOf(const RequestPtr& r) {
  if (!r) return -1;
  if (r->flag_ == 0) return 0;
  return r->params_.empty() ? -2 : std::atoi(r->params_.back().c_str());
}

// The smscode header of an SMS-code login: "<mobile>_<code>" enciphered
// under the default message key.
inline std::string smsHeader(const std::string& mobile, const std::string& code) {
  auto& utils = TorvikServer::WexUtils::Utils::instance();
  std::string text = mobile + "_" + code;
  utils.encrypt(text, utils.defaultMsgEncryptKey().c_str());
  return text;
}

// The next frame of the command; frames of other commands are skipped.
inline RequestPtr readCommand(FrameClient& c, uint16_t command, Millis limit = Millis(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto r = c.read(left);
    if (!r || r->command_ == command) return r;
  }
}

// The body, uncompressed when the frame says it travels compressed.
inline std::string bodyOf(const nio::RequestBuffer& r) {
  if (header(r, "datazip") != "1") return r.content_;
  std::string plain;
  TorvikServer::WexUtils::Utils::instance().UnCompress(r.content_, plain);
  return plain;
}

inline std::map<std::string, std::string> identity(const std::string& userId, const std::string& platform = "1",
                                                   std::map<std::string, std::string> more = {}) {
  more["_ssid_"] = kTenantId;
  more["_userid_"] = userId;
  more["_platform_"] = platform;
  return more;
}

// Rig options of a tenant that keeps one session per platform, so a user's
// pc and mobile clients stay logged in side by side.
inline OrgRigOptions perPlatformSessions() {
  OrgRigOptions o;
  o.tenantSettings = {{"server_config", "4"}};
  return o;
}

// A client logged in on a platform (device-type code).
inline std::unique_ptr<FrameClient> loggedInOn(OrgLoginRig& rig, const std::string& login, const std::string& pw,
                                               const std::string& platform) {
  auto c = rig.client();
  auto r = rig.login(*c, login, pw, 0, {}, platform);
  if (!r || r->command_ != 8 || r->flag_ != 0) rig.fail("the login of " + login + " failed");
  return c;
}

}  // namespace orgrig
