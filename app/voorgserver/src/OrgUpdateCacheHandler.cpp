/*
 * Takes the administration's change commands, brings the caches in line and answers. Work first
 * finds the tenant a command names and, for directory changes, enters that tenant's maintenance
 * lock, which may run the command now, queue it or refuse it. HandleUpdateCache then dispatches by
 * code, either to a method of its own or to a table of commands that share one shape. Where a
 * change-log entry is due, it is written before the cache changes, because the entry may need the
 * old record. The handler has a single response, so a command's answer is sent before any notice
 * is built.
 */
#include "OrgUpdateCacheHandler.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "TimetaskManager.h"
#include "UserMgr.h"
#include "common/HandlerRegistration.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexUtils::TRACE;

namespace {

constexpr uint16_t kSysConfigNotice = 814;
constexpr const char* kLoginServerType = "2";

// The directory records of 1024-1037 that need only the tenant and one id.
struct RecordCommand {
  uint16_t code;
  // A format with two places, the tenant first and the record's id second; HandleRecord passes
  // exactly these.
  const char* log;
  bool (UserMgr::*apply)(const std::string&, const std::string&);
  // The change-log entry written first, while the record is still cached.
  bool (UserMgr::*operLog)(const std::string&, const std::string&, const std::string&) const;
};

// A null last member means that the command files no change-log entry. Codes 1033 to 1035 are
// absent because they carry lists or types and have methods of their own. A new row is reached
// only if Codes() lists its code and HandleUpdateCache has no case for it.
const RecordCommand kRecordCommands[] = {
    {1024, "HandleAddOrg: strSSID=%1%,strOrgID=%2%", &UserMgr::AddCacheOrg, nullptr},
    {1025, "HandleUpdateOrg: strSSID=%1%,strOrgID=%2%", &UserMgr::UpdateCacheOrg, &UserMgr::AddOperLogOrgUpdate},
    {1026, "HandleRemoveOrg: strSSID=%1%,strOrgID=%2%", &UserMgr::RemoveCacheOrgInfo,
     &UserMgr::AddOperLogOrgRemove},
    {1027, "HandleAddUser: strSSID=%1%,strUserID=%2%", &UserMgr::AddCacheUser, nullptr},
    {1028, "HandleUpdateUser: strSSID=%1%,strUserID=%2%", &UserMgr::UpdateCacheUserInfo, nullptr},
    {1029, "HandleRemoveUser: strSSID=%1%,strUserID=%2%", &UserMgr::RemoveCacheUserInfo,
     &UserMgr::AddOperLogUserRemove},
    {1030, "HandleAddRole: strSSID=%1%,strRoleID=%2%", &UserMgr::AddCacheRole, nullptr},
    {1031, "HandleUpdateRole: strSSID=%1%,strRoleID=%2%", &UserMgr::UpdateCacheRoleInfo, nullptr},
    {1032, "HandleRemoveRole: strSSID=%1%,strRoleID=%2%", &UserMgr::RemoveCacheRoleInfo, nullptr},
    {1036, "HandleUpdateRoleBaseAce: strSSID=%1%,strRoleID=%2%", &UserMgr::UpdateCacheRoleBaseAce, nullptr},
    {1037, "HandleUpdateRoleDeptAce: strSSID=%1%,strRoleID=%2%", &UserMgr::UpdateCacheRoleDeptAce, nullptr},
};

// Returns null for a code without a row. HandleRecord dereferences the result unchecked, so its
// caller has to ask here first.
const RecordCommand* recordCommand(uint16_t code) {
  for (const auto& r : kRecordCommands)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

// Built once, on first use. The list is not in ascending order, as 1056 and 1057 follow 1063, so
// it can be searched only from end to end, as TenantOf does.
const std::vector<uint16_t>& OrgUpdateCacheHandler::Codes() {
  static const std::vector<uint16_t> codes = [] {
    std::vector<uint16_t> c;
    for (uint16_t i = 1000; i <= 1005; ++i) c.push_back(i);
    for (uint16_t i = 1024; i <= 1037; ++i) c.push_back(i);
    for (uint16_t i = 1058; i <= 1063; ++i) c.push_back(i);
    c.push_back(1056);
    c.push_back(1057);
    for (uint16_t i = 1064; i <= 1070; ++i) c.push_back(i);
    return c;
  }();
  return codes;
}

std::string OrgUpdateCacheHandler::TenantOf(const WexNetIO::RequestBuffer& request) {
  switch (request.command_) {
    // The first parameter of these is no tenant, if they have one: 1002 and 1003 name a server
    // there and 1066 an operation. Without these cases that value would be taken for a tenant and
    // its lock entered.
    case 1000:
    case 1002:
    case 1003:
    case 1060:
    case 1066:
      return std::string();
    case 1058:
      return getPropertyOf(request.headers_, "SSID");
    default:
      break;
  }
  // A code this handler does not serve must not have its first parameter read as a tenant.
  const auto& codes = Codes();
  if (std::find(codes.begin(), codes.end(), request.command_) == codes.end()) return std::string();
  return getParamOf(request.params_, 0);
}

// Decides on which terms the command runs. System-data commands, and those whose tenant id is
// empty, run at once without a lock. The others enter the tenant's maintenance, with one closure
// that runs the command later and one that answers if its turn comes too late.
void OrgUpdateCacheHandler::Work() {
  const std::string tenant = TenantOf(*request_buffer_);
  // The tenant settings (1001) are the system data's, not the directory's.
  if (tenant.empty() || getCommand() == 1001) {
    HandleUpdateCache();
    return;
  }
  // The closures may run after this method has returned, so they capture the request, the tenant
  // and the command by value and never this handler.
  const WexNetIO::RequestBufferPtr request = request_buffer_;
  // Declared outside the switch so that the lock is kept until Work returns, through the log
  // entry, the cache change and the answer.
  std::unique_lock<QueuedMutex> held;
  // Queued, the command runs again from the start once the lock is its,
  // then finding the lock held by its own thread. One whose turn comes too
  // late is answered as a command the server could not take.
  const uint16_t command = getCommand();
  switch (users().EnterMaintenance(
      tenant, [request] { WexCommon::invokeHandler<OrgUpdateCacheHandler>(request); },
      [request, tenant, command] {
        WexUtils::Utils::instance().writeLog(WexUtils::WARN,
                                             "OrgUpdateCacheHandler: tenant %1%: command %2% waited for its "
                                             "maintenance past the request time-out; answered 501 unrun",
                                             tenant, command);
        WexCommon::refuseUnserved<OrgUpdateCacheHandler>(request);
      },
      held)) {
    case QueuedMutex::Entry::Held:
      HandleUpdateCache();
      return;
    // Nothing is answered here: one of the two closures does that later, and a reply now would be
    // a second one for the same request.
    case QueuedMutex::Entry::Queued:
      return;
    case QueuedMutex::Entry::Refused:
      utils_->writeLog(WexUtils::WARN,
                       "OrgUpdateCacheHandler: tenant %1% has as many commands waiting for its maintenance as it "
                       "may; command %2% answered 501",
                       tenant, getCommand());
      ReplyError(501);
      return;
  }
}

// The parameters are positional, so their order is part of the protocol. An empty list sends a
// reply without parameters, as for 1070 and for unknown operation types.
void OrgUpdateCacheHandler::answer(const std::vector<std::string>& params) {
  beginReply();
  for (const auto& p : params) addParam(p);
  sendResponse();
}

// Dispatches by code and expects Work to have settled the locking already. Each branch sends its
// own reply and returns.
void OrgUpdateCacheHandler::HandleUpdateCache() {
  const uint16_t command = getCommand();
  utils_->writeLog(WexUtils::INFO, "OrgUpdateCacheHandler::HandleUpdateCache nMethod=%1%", command);
  const std::string p0 = getParam(0);
  switch (command) {
    case 1000: {
      utils_->writeLog(TRACE, "HandleUpdateSysConfig");
      const bool ok = sysData().UpdateCacheSysConfig();
      // Sent before the notice: BroadcastSysConfig resets this same response and gives it another
      // command and sequence. The login servers are told only if the cache took the change.
      answer({result(ok)});
      if (ok) BroadcastSysConfig("");
      return;
    }
    case 1001: {
      utils_->writeLog(TRACE, "HandleUpdateSaasConfig, ssid=%1%", p0);
      const bool ok = sysData().UpdateCacheSaasConfig(p0);
      answer({result(ok), p0});
      if (ok) BroadcastSysConfig(p0);
      return;
    }
    case 1002:
      utils_->writeLog(TRACE, "HandleUpdateServer: strServerID=%1%", p0);
      answer({result(sysData().UpdateCacheServerItem(p0))});
      return;
    case 1003:
      utils_->writeLog(TRACE, "HandleRemoveServer: strServerID=%1%", p0);
      answer({result(sysData().RemoveCacheServerItem(p0))});
      return;
    case 1004:
      HandleUpdateSaas();
      return;
    case 1005:
      utils_->writeLog(TRACE, "HandleRemoveSaas: strSSID=%1%", p0);
      answer({result(users().RemoveCacheSaas(p0))});
      return;
    case 1033:
      HandleRelation(true);
      return;
    case 1034:
      HandleRelation(false);
      return;
    case 1035:
      HandleUpdateEmpRelation();
      return;
    case 1056:
      HandleUpdateAddin(false);
      return;
    case 1057:
      HandleUpdateAddin(true);
      return;
    case 1058:
      HandleUpdateSaasCache();
      return;
    case 1059:
      HandleUpdateOrgUserOrder();
      return;
    case 1060:
      HandleUpdateSysTokenInfo();
      return;
    case 1061:
      HandleUpdateUpgrade();
      return;
    case 1062:
      HandleUpdatePosition();
      return;
    case 1063:
      HandleResetUserDevice();
      return;
    case 1064:
      HandleUpdateAddinRoleAce();
      return;
    case 1065:
      HandleUpdateBrand();
      return;
    case 1066:
      HandleUpdateTimeTask();
      return;
    case 1067:
      HandleUpdateApp(false);
      return;
    case 1068:
      HandleUpdateApp(true);
      return;
    case 1069:
      HandleUpdateSecLevel();
      return;
    case 1070:
      if (paramCount() < 1) {
        ReplyError(220);
        return;
      }
      users().ReloadUserInfoPush(p0);
      answer({});
      return;
    default:
      // This test is what allows HandleRecord to use the table row without checking it.
      if (recordCommand(command)) {
        HandleRecord(command);
        return;
      }
      ReplyError(220);
  }
}

// Takes the tenant's last change date from the request and sets it before the refresh; 1058
// instead sets the present time, after its reload.
void OrgUpdateCacheHandler::HandleUpdateSaas() {
  const std::string ssid = getParam(0);
  utils_->writeLog(TRACE, "HandleUpdateSaas: strSSID=%1%", ssid);
  users().SetLastOperDate(ssid, WexCommon::ParseLeadingInt(getProperty("opdate")));
  answer({result(users().UpdateCacheSaas(ssid))});
}

// Runs any command of the table: trace, change-log entry where the row has one, cache change, then
// the reply with the result, the tenant and the id.
void OrgUpdateCacheHandler::HandleRecord(uint16_t command) {
  const RecordCommand& r = *recordCommand(command);
  const std::string ssid = getParam(0);
  const std::string id = getParam(1);
  utils_->writeLog(TRACE, r.log, ssid, id);
  // Must come before the change: for 1026 the entry needs the department's parent and for 1029 the
  // user's departments, and both are read from the record that the next call removes. The entry's
  // own result is ignored, so a failure to file it does not stop the cache change.
  if (r.operLog) (users().*r.operLog)(ssid, id, getProperty("opdate"));
  answer({result((users().*r.apply)(ssid, id)), ssid, id});
}

// Adds or removes the members listed in emid below one parent. The reply does not depend on what
// the single calls returned: an add gets back its three parameters, a removal the same with "0" in
// front.
void OrgUpdateCacheHandler::HandleRelation(bool adding) {
  const std::string ssid = getParam(0);
  const std::string parentType = getParam(1);
  const std::string parentId = getParam(2);
  const std::string emType = getProperty("emtype");
  const std::string emId = getProperty("emid");
  const std::string opdate = getProperty("opdate");
  if (!adding)
    utils_->writeLog(TRACE,
                     "HandleRemoveRelation: strSSID=%1%,strParType=%2%,strParID=%3%,strEmType=%4%,strEmID=%5%",
                     ssid, parentType, parentId, emType, emId);
  // Parent type 2 with member type 1 is a user in a department, the pairing that member records of
  // the change log use. Other relations change the cache without a log entry.
  const bool userInDept = WexCommon::ParseLeadingInt(parentType) == 2 && WexCommon::ParseLeadingInt(emType) == 1;
  // With "u1,u2" the loop runs twice, and each user's log entry is filed before that user's
  // relation changes.
  for (const std::string& member : utils_->splitString(emId, ",")) {
    if (userInDept) {
      if (adding)
        users().AddOperLogMemberAdd(ssid, parentId, member, opdate);
      else
        users().AddOperLogMemberRemove(ssid, parentId, member, opdate);
    }
    if (adding)
      users().AddCacheRelation(ssid, parentId, parentType, member, emType);
    else
      users().RemoveCacheRelation(ssid, parentId, parentType, member, emType);
  }
  if (adding)
    answer({ssid, parentType, parentId});
  else
    answer({"0", ssid, parentType, parentId});
}

// The two lists run in parallel: types "2,1" with ids "D,U" update D as type 2 and U as type 1.
void OrgUpdateCacheHandler::HandleUpdateEmpRelation() {
  const std::string ssid = getParam(0);
  const std::string typeList = getParam(1);
  const std::string idList = getParam(2);
  const std::vector<std::string> types = utils_->splitString(typeList, ",");
  const std::vector<std::string> ids = utils_->splitString(idList, ",");
  // Checked before the first update, so lists of unequal length change nothing; the loop indexes
  // types by the position in ids and relies on this.
  if (types.size() != ids.size()) {
    ReplyError(201);
    return;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) users().UpdateCacheEmpRelation(ssid, ids[i], types[i]);
  answer({ssid, typeList, idList});
}

// Serves 1056 and 1057. The reply repeats the tenant and the add-in and carries no result.
void OrgUpdateCacheHandler::HandleUpdateAddin(bool remove) {
  if (paramCount() < 2) {
    ReplyError(220);
    return;
  }
  const std::string ssid = getParam(0);
  const std::string addin = getParam(1);
  if (remove)
    users().RemoveCacheAddinInfo(ssid, addin);
  else
    users().UpdateCacheAddinInfo(ssid, addin);
  answer({ssid, addin});
}

// The tenant comes from the SSID header here, as in TenantOf; the two must read the same place, or
// the lock would be held for another tenant than the one reloaded.
void OrgUpdateCacheHandler::HandleUpdateSaasCache() {
  const std::string ssid = getProperty("SSID");
  utils_->writeLog(TRACE, "HandleUpdateSaasCache: strSSID=%1%", ssid);
  const bool ok = users().ReloadSaasCache(ssid);
  // Set after the reload, so the date goes to the change log of the container then in place. It is
  // set whether or not the reload succeeded.
  users().SetLastOperDate(ssid, utils_->DateTimeMsecs());
  answer({result(ok), ssid});
}

// A new position of a user within a department is filed as a member update, which lets the next
// sync find that department among the changed ones.
void OrgUpdateCacheHandler::HandleUpdateOrgUserOrder() {
  const std::string ssid = getParam(0);
  const std::string dept = getParam(1);
  const std::string user = getParam(2);
  utils_->writeLog(TRACE, "HandleUpdateOrgUserOrder: strSSID=%1%,strDeptID=%2%,strUserID=%3%", ssid, dept, user);
  users().AddOperLogMemberUpdate(ssid, dept, user, getProperty("opdate"));
  answer({result(users().UpdateCacheOrgUserOrder(ssid, dept, user)), ssid});
}

void OrgUpdateCacheHandler::HandleUpdateSysTokenInfo() {
  // Parameter 1 is the application's secret: it is never logged.
  utils_->writeLog(TRACE, "HandleUpdateSysTokenInfo: appid=%1%", getParam(0));
  // The refresh takes no id: the application named in the request serves only the trace.
  answer({result(sysData().UpdateCacheSysTokenAppInfo())});
}

void OrgUpdateCacheHandler::HandleUpdateUpgrade() {
  const std::string ssid = getParam(0), platform = getParam(1), packType = getParam(2), version = getParam(3);
  utils_->writeLog(TRACE, "HandleUpdateUpgrade: ssid=%1%,platform=%2%, packtype=%3%, version=%4%", ssid, platform,
                   packType, version);
  answer({result(users().UpdateUserPackVersion(ssid, platform, packType, version))});
}

void OrgUpdateCacheHandler::HandleUpdatePosition() {
  const std::string ssid = getParam(0), position = getParam(1);
  const int32_t oper = static_cast<int32_t>(getParamInt(2));
  utils_->writeLog(TRACE, "HandleUpdatePosition: ssid=%1%,PositionID=%2%, operType=%3%", ssid, position, oper);
  answer({result(users().UpdateCachePosition(ssid, position, oper))});
}

void OrgUpdateCacheHandler::HandleResetUserDevice() {
  const std::string ssid = getParam(0), user = getParam(1);
  utils_->writeLog(TRACE, "HandleResetUserDevice: ssid=%1%,userid=%2%", ssid, user);
  answer({result(users().UpdateCacheUserDevice(ssid, user, ""))});
}

void OrgUpdateCacheHandler::HandleUpdateAddinRoleAce() {
  const std::string ssid = getParam(0), addin = getParam(1);
  utils_->writeLog(TRACE, "HandleUpdateAddinRoleAce: ssid=%1%,strAddinID=%2%", ssid, addin);
  answer({result(users().UpdateCacheAddinRoleAce(ssid, addin))});
}

// Operations 0 and 1 both refresh the brand, 2 removes it, and 3 and 4 add or remove the users of
// the UserIDS header, which is passed on undivided. An operation outside 0 to 4 changes nothing
// and gets a reply without parameters, not an error.
void OrgUpdateCacheHandler::HandleUpdateBrand() {
  if (paramCount() < 3) {
    ReplyError(220);
    return;
  }
  const std::string ssid = getParam(0), brand = getParam(1);
  const int32_t oper = static_cast<int32_t>(getParamInt(2));
  const std::string userIds = getProperty("UserIDS");
  utils_->writeLog(TRACE, "HandleUpdateBrand: ssid=%1%,brandid=%2%,opertype=%3%", ssid, brand, oper);
  bool ok = false;
  switch (oper) {
    case 0:
    case 1:
      ok = users().UpdateCacheBrandInfo(ssid, brand);
      break;
    case 2:
      ok = users().RemoveCacheBrandInfo(ssid, brand);
      break;
    case 3:
      ok = users().AddBrandUser(ssid, brand, userIds);
      break;
    case 4:
      ok = users().RemoveBrandUser(ssid, brand, userIds);
      break;
    default:
      answer({});
      return;
  }
  answer({result(ok)});
}

// Names no tenant, so it runs outside any maintenance lock. The operation stays text, unlike the
// numeric ones of brands and security levels.
void OrgUpdateCacheHandler::HandleUpdateTimeTask() {
  const std::string oper = getParam(0), task = getParam(1);
  utils_->writeLog(TRACE, "HandleUpdateTimeTask: oper_type=%1%,task_id=%2%", oper, task);
  answer({result(TimetaskManager::instance().UpdateTimeTask(oper, task))});
}

// Serves 1067 and 1068 in the form of the add-in commands: the reply holds the tenant and the
// application, without a result.
void OrgUpdateCacheHandler::HandleUpdateApp(bool remove) {
  if (paramCount() < 2) {
    ReplyError(220);
    return;
  }
  const std::string ssid = getParam(0), app = getParam(1);
  if (remove)
    users().RemoveCacheAppInfo(ssid, app);
  else
    users().UpdateCacheAppInfo(ssid, app);
  answer({ssid, app});
}

// Operations 1 to 4 act on the level itself, 5 and 6 on the users of the UserIDS header. Unlike
// with brands, 0 is no operation here and gets the empty reply.
void OrgUpdateCacheHandler::HandleUpdateSecLevel() {
  if (paramCount() < 3) {
    ReplyError(220);
    return;
  }
  const std::string ssid = getParam(0), level = getParam(1);
  const int32_t oper = static_cast<int32_t>(getParamInt(2));
  const std::string userIds = getProperty("UserIDS");
  bool ok = false;
  switch (oper) {
    case 1:
      ok = users().AddSecLevel(ssid, level);
      break;
    case 2:
      ok = users().DisDelSecLevel(ssid, level);
      break;
    case 3:
    case 4:
      // The operation is passed along because 3 and 4 share this method with 2, which leaves the
      // argument at its default.
      ok = users().DisDelSecLevel(ssid, level, oper);
      break;
    case 5:
      ok = users().AddUserSecLevel(ssid, level, userIds);
      break;
    case 6:
      ok = users().RemoveUserSecLevel(ssid, level, userIds);
      break;
    default:
      answer({});
      return;
  }
  answer({result(ok)});
}

// Rewrites the handler's response into a notice, so a caller must have sent its own reply first.
// The flags travel as properties and the key "0" as the only parameter. The return value is true
// whatever becomes of the sending.
bool OrgUpdateCacheHandler::BroadcastSysConfig(const std::string& ssid) {
  resetResponse();
  std::map<std::string, std::string> pairs;
  sysData().GetSaasFlagsConfig(ssid, pairs);
  for (const auto& p : pairs) setProperty(p.first, p.second);
  setCommand(kSysConfigNotice);
  addParam("0");
  // The notice answers no request, so it must not carry the sequence of the command that caused
  // it.
  setSequence(0);
  sendToServerType(kLoginServerType);
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
