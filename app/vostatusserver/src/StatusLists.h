// What the status commands send out, built from registry copies: the login
// summary of a user (775), the users-status element (772), the online-user
// list of a tenant (121, 122), the mass-receiver list (257), and the login
// server holding a user's session of a platform.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "UserDataCacheMgr.h"
#include "common/HandlerCommon.h"

namespace TorvikServer {
namespace VOStatusServer {

using WexCommon::userIdOfKey;

// The three texts of a login summary: device types, statuses and times.
struct LoginSummary {
  std::string deviceTypes;
  std::string statuses;
  std::string times;
};

// For a "pc" asker the most recent "mob" entry (times above 0 only; the
// first in device-type order at equal times); for "mob" every "pc" entry;
// for "web" every entry that is not "web"; lists joined by ";".
LoginSummary collectLoginInfo(const std::map<std::string, PlatformSession>& sessions,
                              const std::string& askingDeviceType);

// <u s1 ="id" s2="types" s3="statuses"></u> of the sessions whose status is
// not "0", the id attribute-escaped; "" without a record, a tenant, an id or
// such a session.
std::string userStatusElement(const std::string& tenantId, const std::string& userId,
                              const UserDataCache* user);

// The login server of the first session (device-type order) whose platform
// word is the wanted one (any letter case); "" when none.
std::string loginServerOfPlatform(const UserDataCache* user, const std::string& platform);

// A JSON array of one object per user: s1 name, s2 id, s3 MAC, s4 IP, s5
// client version, s6 the record's time, all strings; MAC, IP and version of
// the first session in device-type order.
std::string onlineUserList(const std::vector<UserDataCache>& users);

// "id;name" of each user whose tenant is the given one, joined by "|".
std::string massReceiverList(const std::vector<UserDataCache>& users, const std::string& tenantId);

}  // namespace VOStatusServer
}  // namespace TorvikServer
