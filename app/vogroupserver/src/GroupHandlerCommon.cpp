/*
 * Builds the notices that tell group members and the acting user's other devices what happened to
 * a group, and holds the entry check and job copy that the handlers share. The notices are written
 * into the handler's one reply buffer: beginEventNotice clears it and writes the common part, the
 * sender adds its parameters and headers in a fixed order, and sendResponse sends it off. Because
 * the buffer is reused, a notice has to be sent before the next one is begun. Values a sender is
 * not given come from the request, which stays readable while the reply is rebuilt.
 */
#include "GroupHandlerCommon.h"

#include "GroupMsgText.h"
#include "common/ServerConfig.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOGroupServer {

// The mask has one bit per platform, 1 for pc and 2 for mob, and the user's own bit is left out.
// Device type "4" is mob and gives 1; "6" is web, which has no bit of its own, so both stay set
// and the result is 3.
int32_t OtherPlatformsMask(const std::string& deviceType) {
  const std::string platform = WexCommon::platformOfDeviceType(deviceType);
  if (platform == "pc") return 2;
  if (platform == "mob") return 1;
  return 3;
}

// The row holds no tenant for its owner, so the caller supplies it. The note stays empty and must
// be set before NotifyGroupNoticeChanged; userCount is the capacity, not the present number of
// members.
GroupEventInfo GroupInfoOf(const std::string& groupId, const GroupRow& row, const std::string& tenant) {
  GroupEventInfo info;
  info.groupId = groupId;
  info.groupName = row.name;
  info.createDate = row.createDate;
  info.personId = row.createId;
  info.personName = row.createName;
  info.personTenant = tenant;
  info.groupType = row.type;
  info.description = row.desc;
  info.picture = row.photo;
  info.flag = "0";
  info.userCount = row.userCount;
  info.status = row.status;
  return info;
}

GroupHandlerCommon::GroupHandlerCommon(ErrorReplyForm form) : form_(form) {}

// The base is built anew rather than copied from the source, so only the form, the database access
// and the two buffers carry over. The copied groupDB_ refers to the same database manager.
GroupHandlerCommon::GroupHandlerCommon(const GroupHandlerCommon& from, JobCopy)
    : form_(from.form_), groupDB_(from.groupDB_) {
  // The request may be null and then stays null in the copy. The reply is assigned through the
  // pointer, so it relies on both handlers already having a reply buffer.
  if (from.request_buffer_) request_buffer_ = std::make_shared<WexNetIO::RequestBuffer>(*from.request_buffer_);
  *response_buffer_ = *from.response_buffer_;
}

void GroupHandlerCommon::sendErrorReply(int code) { sendErrorReplyIn(form_, code); }

// The store is made anew on each call from the current configuration, so config_ must be set by
// then. Any non-zero IsZipMsgNte counts as on.
WexCommon::MessageStore GroupHandlerCommon::messageStore() const {
  return WexCommon::MessageStore(config_->dataPath, GroupStoreForm(config_->IsZipMsgNte != 0));
}

// True means the request was accepted and work may begin; on false the caller just returns, as any
// answer has already been sent.
bool GroupHandlerCommon::enter(const WexNetIO::RequestBufferPtr& request, const char* nullLog,
                               const char* stateLog) {
  if (form_ != ErrorReplyForm::None) return acceptRequestLogged(request, nullLog, stateLog);
  // The classes without an error form answer a broken request themselves.
  if (acceptRequestLogged(request, nullLog, stateLog)) return true;
  // acceptRequestLogged is false for a null request as well as a broken one, and a null one has no
  // connection to answer on.
  if (request) sendResettingErrorReply(220);
  return false;
}

// The word becomes the first parameter, so whatever a sender adds afterwards starts at the second.
// Receivers read parameters by position, so new ones belong at the end.
void GroupHandlerCommon::beginEventNotice(const char* word, const std::string& receiver,
                                          const std::string& tenant, int32_t mask) {
  resetResponse();
  setCommand(kGroupEventNotice);
  setErrorFlag(0);
  setSequence(WexCommon::nextSequence());
  addParam(word);
  setProperty("_ssid_", tenant);
  setProperty("_userid_", receiver);
  setPropertyInt("_resource_type_", mask);
}

// Type and Status are optional because the notices differ: the created layout has Type only, a
// modified group Status only, and an owner change neither. Flag is left to the caller, since its
// value differs too.
void GroupHandlerCommon::addGroupHeaders(const GroupEventInfo& info, bool withType, bool withStatus) {
  if (withType) setProperty("Type", info.groupType);
  setProperty("Desc", info.description);
  setProperty("Pic", info.picture);
  setProperty("Note", info.note);
  if (withStatus) setProperty("Status", info.status);
}

// Capacity and actual member count follow each other: a group of 5 with room for 200 sends "200"
// and then 5. Flag goes out empty here, even though GroupInfoOf sets it to "0".
void GroupHandlerCommon::sendCreatedLayout(const char* word, const std::string& receiver,
                                           const std::string& tenant, const std::string& operTime,
                                           const GroupEventInfo& info, int32_t mask, int32_t memberCount) {
  beginEventNotice(word, receiver, tenant, mask);
  addParam(info.groupId);
  addParam(info.groupName);
  addParam(info.createDate);
  addParam(info.personId);
  addParam(info.personTenant);
  addParam(info.personName);
  addParam(operTime);
  addParam(info.userCount);
  addParamInt(memberCount);
  addGroupHeaders(info, true, false);
  setProperty("Flag", "");
  setProperty("_opertime_", operTime);
  sendResponse();
}

void GroupHandlerCommon::NotifyGroupCreated(const std::string& receiver, const std::string& tenant,
                                            const std::string& operTime, const GroupEventInfo& info,
                                            int32_t mask, int32_t memberCount) {
  sendCreatedLayout("EGC", receiver, tenant, operTime, info, mask, memberCount);
}

// Has the same layout as the created notice, but the mask is fixed at 3, so both platforms of the
// added user are reached.
void GroupHandlerCommon::NotifyAddedToGroup(const std::string& receiver, const std::string& tenant,
                                            const std::string& operTime, const GroupEventInfo& info,
                                            int32_t memberCount) {
  sendCreatedLayout("NUA", receiver, tenant, operTime, info, 3, memberCount);
}

// Takes no operation time from the caller. The time is read for each notice, so two receivers of
// the same event can see slightly different values.
void GroupHandlerCommon::NotifyGroupDisbanded(const std::string& receiver, const std::string& tenant,
                                              const GroupEventInfo& info, int32_t mask) {
  beginEventNotice("EGF", receiver, tenant, mask);
  addParam(info.groupId);
  addParam(info.groupName);
  addParam(WexCommon::NowMicrosText());
  sendResponse();
}

// The operation time is sent twice, as the last parameter and as the _opertime_ header, and both
// must stay equal.
void GroupHandlerCommon::NotifyGroupModified(const std::string& receiver, const std::string& tenant,
                                             const std::string& operTime, const GroupEventInfo& info,
                                             int32_t mask) {
  beginEventNotice("EGM", receiver, tenant, mask);
  addParam(info.groupId);
  addParam(info.groupName);
  addParam(operTime);
  addGroupHeaders(info, false, true);
  setProperty("Flag", info.flag);
  setProperty("_opertime_", operTime);
  sendResponse();
}

// The person fields must name the new owner. GroupInfoOf fills them from the row, so with a row
// read before the change the caller has to replace all three.
void GroupHandlerCommon::NotifyOwnerChanged(const std::string& receiver, const std::string& tenant,
                                            const GroupEventInfo& info, int32_t mask) {
  beginEventNotice("EGT", receiver, tenant, mask);
  addParam(info.groupId);
  addParam(info.groupName);
  addParam(info.personId);
  addParam(info.personTenant);
  addParam(info.personName);
  addParam(WexCommon::NowMicrosText());
  addGroupHeaders(info, false, false);
  setProperty("Flag", info.flag);
  sendResponse();
}

// Common layout of members leaving and joining; the word alone tells the receiver which it was.
// The ssids header names the tenant of the users listed in ssid1_userinfos.
void GroupHandlerCommon::NotifyMembersChanged(const char* word, const std::string& receiver,
                                              const std::string& tenant, const std::string& groupId,
                                              const std::string& groupName, const std::string& operTime,
                                              const std::string& ssids, const std::string& userInfos,
                                              int32_t mask) {
  beginEventNotice(word, receiver, tenant, mask);
  addParam(groupId);
  addParam(groupName);
  addParam(operTime);
  setProperty("ssids", ssids);
  setProperty("ssid1_userinfos", userInfos);
  setProperty("_opertime_", operTime);
  sendResponse();
}

// The leaver's tenant is passed on as ssids and the id as ssid1_userinfos, the reverse of their
// order in this signature. The request's first two parameters must be the group's id and name.
void GroupHandlerCommon::NotifyMemberQuit(const std::string& receiver, const std::string& tenant,
                                          const std::string& leaverId, const std::string& leaverTenant,
                                          const std::string& operTime, int32_t mask) {
  NotifyMembersChanged("ERA", receiver, tenant, getParam(0), getParam(1), operTime, leaverTenant, leaverId,
                       mask);
}

// The receiver's tenant also serves as the tenant of the removed users, so this form fits only
// when both are the same.
void GroupHandlerCommon::NotifyMembersRemoved(const std::string& receiver, const std::string& tenant,
                                              const std::string& operTime, int32_t mask) {
  NotifyMembersChanged("ERA", receiver, tenant, getParam(0), getParam(1), operTime, tenant,
                       getProperty("ssid1_userinfos"), mask);
}

void GroupHandlerCommon::NotifyMembersAdded(const std::string& receiver, const std::string& tenant,
                                            const std::string& operTime, int32_t mask) {
  NotifyMembersChanged("EUA", receiver, tenant, getParam(0), getParam(1), operTime, tenant,
                       getProperty("ssid1_userinfos"), mask);
}

// Sends only the note of the group fields, as the Notice header; an info fresh from GroupInfoOf
// would announce an empty text.
void GroupHandlerCommon::NotifyGroupNoticeChanged(const std::string& receiver, const std::string& tenant,
                                                  const std::string& noticeId, const std::string& operTime,
                                                  const GroupEventInfo& info, int32_t mask) {
  beginEventNotice("NNC", receiver, tenant, mask);
  addParam(info.groupId);
  addParam(info.groupName);
  addParam(noticeId);
  addParam(operTime);
  setProperty("Notice", info.note);
  sendResponse();
}

// Tenant comes before receiver here, unlike in the other senders. Both are strings, so a swapped
// call still compiles.
void GroupHandlerCommon::NotifyMemberNickChanged(const std::string& tenant, const std::string& receiver,
                                                 int32_t mask, const std::string& groupId,
                                                 const std::string& groupName, const std::string& memberId,
                                                 const std::string& nickname, const std::string& time,
                                                 const std::string& actingUserId) {
  beginEventNotice("NNN", receiver, tenant, mask);
  addParam(groupId);
  addParam(groupName);
  addParam(memberId);
  addParam(nickname);
  addParam(time);
  addParam(actingUserId);
  sendResponse();
}

// Usable only for requests whose first two parameters are the group's id and name; others call the
// longer form.
void GroupHandlerCommon::NotifyRemovedFromGroup(const std::string& receiver, const std::string& tenant,
                                                const std::string& operTime) {
  NotifyRemovedFromGroup(receiver, tenant, getParam(0), getParam(1), operTime);
}

void GroupHandlerCommon::NotifyRemovedFromGroup(const std::string& receiver, const std::string& tenant,
                                                const std::string& groupId, const std::string& groupName,
                                                const std::string& operTime) {
  beginEventNotice("NRA", receiver, tenant, 3);
  addParam(groupId);
  addParam(groupName);
  addParam(operTime);
  setProperty("_opertime_", operTime);
  sendResponse();
}

// The affected users are taken from the request's Users header, while the new role comes from the
// caller.
void GroupHandlerCommon::NotifyMemberRoleChanged(const std::string& receiver, const std::string& tenant,
                                                 const std::string& roleValue, const GroupEventInfo& info,
                                                 int32_t mask) {
  beginEventNotice("NRO", receiver, tenant, mask);
  addParam(info.groupId);
  addParam(info.groupName);
  addParam(roleValue);
  setProperty("Users", getProperty("Users"));
  sendResponse();
}

// Each header is read from the request and written to the reply under the same name, so clearing
// the reply first loses nothing. A _platform_ of "1" is pc and gives mask 2.
void GroupHandlerCommon::BuildShieldingNotice() {
  resetResponse();
  setCommand(kGroupShieldingNotice);
  setErrorFlag(0);
  setSequence(WexCommon::nextSequence());
  addParam(WexCommon::NowMicrosText());
  setProperty("_userid_", getProperty("_userid_"));
  setProperty("_ssid_", getProperty("_ssid_"));
  setProperty("Data", getProperty("Data"));
  setPropertyInt("_resource_type_", OtherPlatformsMask(getProperty("_platform_")));
}

// The notice takes the place of whatever the reply buffer holds, so a handler has to send its own
// answer before calling this.
bool GroupHandlerCommon::NotifyShieldingChanged() {
  BuildShieldingNotice();
  return sendToServer("2");
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
