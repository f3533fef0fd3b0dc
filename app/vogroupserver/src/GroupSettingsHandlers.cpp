// A group's own settings: its name (403), its description, order, visitor
// access, tag and picture (406), its picture alone (410) and its
// announcement (413), each announced to the members ("EGM", "NNC").
#include "GroupHandlers.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOGroupServer {

namespace {

using WexCommon::SqlQuoted;

}  // namespace

// Reads the group row and its members from the database after the caller's write, so the event
// carries stored values rather than the request's. The rename (403) and the picture change (410)
// call it as their last step, once the reply is out.
void GroupCommandHandler::announceModified(const std::string& groupId) {
  GroupRow row;
  std::vector<MemberRow> members;
  // After the reply a failure is silent: the change is made and answered.
  if (!groupDB().GetGroupWithMembers(tenant(), groupId, row, members) || members.empty()) return;
  const GroupEventInfo info = GroupInfoOf(groupId, row, tenant());
  const std::string ssid = tenant();
  // Taken once before the fan-out, so every receiver gets the same operation time.
  const std::string operTime = WexCommon::NowMicrosText();
  fanOut(members, [&](const std::string& receiver, int32_t mask) {
    NotifyGroupModified(receiver, ssid, operTime, info, mask);
  });
}

// ---- 403 ------------------------------------------------------------------------------

void RenameGroupHandler::HandleBody() {
  // The count is checked before getParam reads the group id at 0 and the new name at 1.
  if (!hasParams(2)) return;
  const std::string groupId = getParam(0);
  GroupRow row;
  if (!loadGroup(groupId, row)) return;
  // Any member may rename a group of type "2"; elsewhere only the owner.
  if (row.type == "2" ? !checkMember(groupId) : !checkOwner(row)) return;
  // The write stands between the checks and the reply: when it gives false, neither the reply nor
  // the announcement goes out, so members hear of a new name only after the database took it.
  if (!write({"UPDATE hs_group SET GROUP_NAME = " + SqlQuoted(getParam(1)) +
              " WHERE GROUP_ID = " + SqlQuoted(groupId)}))
    return;
  reply({groupId, getParam(1)});
  announceModified(groupId);
}

// ---- 406 ------------------------------------------------------------------------------

void UpdateGroupInfoHandler::HandleBody() {
  // The highest parameter read below is index 3, the order id, so four must be there.
  if (!hasParams(4)) return;
  const std::string groupId = getParam(0);
  const std::string operTime = WexCommon::NowMicrosText();
  std::string visitorAce;
  // This value goes into the UPDATE without quotes, so it has to be decimal text by then. Anything
  // AsDecimalInt refuses is answered with 201 before the database is touched.
  if (!AsDecimalInt(getProperty("ViAce"), visitorAce, "0")) {
    sendErrorReply(201);
    return;
  }
  GroupRow row;
  std::vector<MemberRow> members;
  // Row and members come from one call made before the write. A failed read and an empty member
  // list both answer 501, but ownership is tested between them, so a requester who is not the
  // owner fails on that first.
  if (!groupDB().GetGroupWithMembers(tenant(), groupId, row, members)) {
    sendErrorReply(501);
    return;
  }
  if (!checkOwner(row)) return;
  if (members.empty()) {
    sendErrorReply(501);
    return;
  }
  // One statement sets all six columns, so they change together.
  if (!write({"UPDATE hs_group SET GROUP_NAME = " + SqlQuoted(getParam(1)) + ", GROUP_DESC = " +
              SqlQuoted(getProperty("Desc")) + ", GROUP_ORDER_ID = " + SqlQuoted(getParam(3)) +
              ", GROUP_VISITER_ACE = " + visitorAce + ", GROUP_TAG = " + SqlQuoted(getProperty("Tag")) +
              ", GROUP_PHOTO = " + SqlQuoted(getProperty("Pic")) + " WHERE GROUP_ID = " + SqlQuoted(groupId)}))
    return;
  // The row was read before the UPDATE and still holds the old texts; name, description and
  // picture are therefore replaced with the request's values. This saves the second read that
  // announceModified makes.
  GroupEventInfo info = GroupInfoOf(groupId, row, tenant());
  info.groupName = getParam(1);
  info.description = getProperty("Desc");
  info.picture = getProperty("Pic");
  const std::string ssid = tenant();
  // Here the members are notified before the requester gets the reply, the reverse of 403 and 410.
  fanOut(members, [&](const std::string& receiver, int32_t mask) {
    NotifyGroupModified(receiver, ssid, operTime, info, mask);
  });
  reply({groupId});
}

// ---- 410 ------------------------------------------------------------------------------

void UpdateGroupPicHandler::HandleBody() {
  if (!hasParams(1)) return;
  const std::string groupId = getParam(0);
  GroupRow row;
  // The row has to be loaded first, as the rights check takes it; the short circuit keeps that
  // order.
  if (!loadGroup(groupId, row) || !checkOwnerOrAdmin(groupId, row)) return;
  if (!write({"UPDATE hs_group SET GROUP_PHOTO = " + SqlQuoted(getProperty("Pic")) +
              " WHERE GROUP_ID = " + SqlQuoted(groupId)}))
    return;
  reply({groupId});
  announceModified(groupId);
}

// ---- 413 ------------------------------------------------------------------------------

void SetGroupNoticeHandler::HandleBody() {
  if (!hasParams(1)) return;
  const std::string groupId = getParam(0);
  const std::string operTime = WexCommon::NowMicrosText();
  GroupRow row;
  std::vector<MemberRow> members;
  // Row, rights, members: the first step that fails ends the request, and nothing has been written
  // yet.
  if (!loadGroup(groupId, row) || !checkOwnerOrAdmin(groupId, row) || !loadMembers(groupId, members)) return;
  // Made here rather than by the database, because the notice row, the group row and the event to
  // the members all need the same id.
  const std::string noticeId = utils_->randUuidToString();
  const std::string text = getProperty("Notice");
  // The notice is inserted first and the group row then pointed at it, so GROUP_NOTICEID names a
  // row that exists. Rows of earlier notices are not touched; only the pointer moves on.
  if (!write({"INSERT INTO hs_group_notice (NOTICE_ID, GROUP_ID, NOTICE_CONTENT, USER_ID, USER_NAME, "
              "NOTICE_CREATE_DATE) VALUES (" +
                  SqlQuoted(noticeId) + ", " + SqlQuoted(groupId) + ", " + SqlQuoted(text) + ", " +
                  SqlQuoted(requester()) + ", " + SqlQuoted(getProperty("_username_")) + ", " +
                  WexCommon::NowMicrosText() + ")",
              "UPDATE hs_group SET GROUP_NOTICEID = " + SqlQuoted(noticeId) + " WHERE GROUP_ID = " +
                  SqlQuoted(groupId)}))
    return;
  // Built by hand instead of through GroupInfoOf: only the id, the name and the notice text are
  // filled in, and the other fields keep their defaults.
  GroupEventInfo info;
  info.groupId = groupId;
  info.groupName = row.name;
  info.note = text;
  const std::string ssid = tenant();
  fanOut(members, [&](const std::string& receiver, int32_t mask) {
    NotifyGroupNoticeChanged(receiver, ssid, noticeId, operTime, info, mask);
  });
  reply({groupId});
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
