// The base of every group server handler: the shared handler base with the
// class's error-reply form, the entry steps every class runs before its
// work, the group server's form of notice and message files, and the
// senders of the group event notices (803) and the shielding notice (826).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "GroupDB.h"
#include "common/BackendStart.h"
#include "common/HandlerCommon.h"
#include "wexnetio/Frame.h"
#include "wexnetio/NetIO.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOGroupServer {

using WexCommon::ErrorReplyForm;

// What a group event notice carries of the group; every field empty when made.
struct GroupEventInfo {
  std::string groupId;
  std::string groupName;
  std::string createDate;    // microseconds since 1970, decimal
  std::string personId;      // the creator, or the new owner
  std::string personName;
  std::string personTenant;
  std::string groupType;
  std::string description;
  std::string picture;
  std::string note;          // the announcement text of "NNC"
  std::string flag;
  std::string userCount;     // the group's capacity
  std::string status;
};

struct GroupRow;
// The event fields of a group's row, the owner as the person, flag "0".
GroupEventInfo GroupInfoOf(const std::string& groupId, const GroupRow& row, const std::string& tenant);

// Commands of the notices.
constexpr uint16_t kGroupEventNotice = 803;
constexpr uint16_t kGroupShieldingNotice = 826;

// The mask of the acting user's own notice, so that the login server reaches
// the user's other devices: the platform of the device type ("1" pc, "4"
// and "5" mob, "6" web, any other pc) gives pc 2, mob 1, web 3.
int32_t OtherPlatformsMask(const std::string& deviceType);

class GroupHandlerCommon : public WexCommon::HandlerCommon {
 public:
  // The class's form: resetting (Fresh), keeping (Plain) or none.
  void sendErrorReply(int code) override;
  // The data folder in the group server's form (GroupMsgText.h).
  WexCommon::MessageStore messageStore() const override;

  // ---- group event notices ------------------------------------------------------
  // Each clears the reply, builds the notice (command 803, flag 0, a new
  // sequence; the word, its parameters and headers; _ssid_ = tenant,
  // _userid_ = receiver, _resource_type_ = mask) and sends it on the reply's
  // connection. "Current time" is taken as each notice is built.
  void NotifyGroupCreated(const std::string& receiver, const std::string& tenant,
                          const std::string& operTime, const GroupEventInfo& info, int32_t mask,
                          int32_t memberCount);
  void NotifyAddedToGroup(const std::string& receiver, const std::string& tenant,
                          const std::string& operTime, const GroupEventInfo& info, int32_t memberCount);
  void NotifyGroupDisbanded(const std::string& receiver, const std::string& tenant,
                            const GroupEventInfo& info, int32_t mask);
  void NotifyGroupModified(const std::string& receiver, const std::string& tenant,
                           const std::string& operTime, const GroupEventInfo& info, int32_t mask);
  void NotifyOwnerChanged(const std::string& receiver, const std::string& tenant,
                          const GroupEventInfo& info, int32_t mask);
  // "ERA" for one member who left: the request's group id and name.
  void NotifyMemberQuit(const std::string& receiver, const std::string& tenant, const std::string& leaverId,
                        const std::string& leaverTenant, const std::string& operTime, int32_t mask);
  // "ERA" and "EUA" with the request's group id, name and ssid1_userinfos.
  void NotifyMembersRemoved(const std::string& receiver, const std::string& tenant,
                            const std::string& operTime, int32_t mask);
  void NotifyMembersAdded(const std::string& receiver, const std::string& tenant,
                          const std::string& operTime, int32_t mask);
  // "ERA" or "EUA" with every value given.
  void NotifyMembersChanged(const char* word, const std::string& receiver, const std::string& tenant,
                            const std::string& groupId, const std::string& groupName,
                            const std::string& operTime, const std::string& ssids,
                            const std::string& userInfos, int32_t mask);
  void NotifyGroupNoticeChanged(const std::string& receiver, const std::string& tenant,
                                const std::string& noticeId, const std::string& operTime,
                                const GroupEventInfo& info, int32_t mask);
  void NotifyMemberNickChanged(const std::string& tenant, const std::string& receiver, int32_t mask,
                               const std::string& groupId, const std::string& groupName,
                               const std::string& memberId, const std::string& nickname,
                               const std::string& time, const std::string& actingUserId);
  // "NRA" with the request's group id and name, or the ones given; mask 3.
  void NotifyRemovedFromGroup(const std::string& receiver, const std::string& tenant,
                              const std::string& operTime);
  void NotifyRemovedFromGroup(const std::string& receiver, const std::string& tenant,
                              const std::string& groupId, const std::string& groupName,
                              const std::string& operTime);
  void NotifyMemberRoleChanged(const std::string& receiver, const std::string& tenant,
                               const std::string& roleValue, const GroupEventInfo& info, int32_t mask);

  // ---- shielding notice ------------------------------------------------------------
  // Builds 826 for the acting user's other devices: the current time; the
  // request's _userid_, _ssid_ and Data; the mask of its _platform_.
  void BuildShieldingNotice();
  // Builds it and sends it on one login-server link; false when no login
  // server has a link.
  bool NotifyShieldingChanged();

 protected:
  explicit GroupHandlerCommon(ErrorReplyForm form);

  // The tag of the constructor that makes a handler's copy for a job.
  struct JobCopy {};
  // A copy for work that goes on after the reply: the same services, its own
  // copies of the request and the reply (each with the same connection), so
  // the job and the handler it came from share no buffer.
  GroupHandlerCommon(const GroupHandlerCommon& from, JobCopy);

  // Hands job to the asynchronous pool, run on a heap copy of this handler
  // (T's constructor from (const T&, JobCopy)) that lives until the job
  // returns. The handler itself may go on or end at once. It runs within
  // the request's tenant's share of the handler threads, as the tenant's
  // requests do: false, nothing run, when the tenant can take no more.
  template <typename T>
  bool postJob(void (T::*job)()) {
    auto copy = std::make_shared<T>(static_cast<const T&>(*this), JobCopy{});
    const std::string key = request_buffer_ ? WexCommon::tenantPartition(*request_buffer_) : std::string();
    return WexNetIO::NetIO::instance().postPartitionJob(key, [copy, job] { ((*copy).*job)(); });
  }

  // The steps before a class's work: a null request is logged (nullLog) and
  // dropped; the request is kept and answered on its connection; one the
  // parser marked broken is logged (stateLog) and answered with 220 in the
  // class's form (a class that has none answers it fresh). False: nothing
  // more to do.
  bool enter(const WexNetIO::RequestBufferPtr& request, const char* nullLog = nullptr,
             const char* stateLog = nullptr);

  // The reply cleared and begun as an 803 of the word for the receiver.
  void beginEventNotice(const char* word, const std::string& receiver, const std::string& tenant,
                        int32_t mask);
  // The event's own headers of the group fields.
  void addGroupHeaders(const GroupEventInfo& info, bool withType, bool withStatus);

  const GroupDB& groupDB() const { return groupDB_; }

 private:
  void sendCreatedLayout(const char* word, const std::string& receiver, const std::string& tenant,
                         const std::string& operTime, const GroupEventInfo& info, int32_t mask,
                         int32_t memberCount);

  ErrorReplyForm form_;
  GroupDB groupDB_;
};

}  // namespace VOGroupServer
}  // namespace TorvikServer
