/*
 * Handles the contact-list commands: adding, removing and moving contacts, managing their groups,
 * and inviting users and answering invitations. The commands that change contacts or groups check
 * the request against the tenant's cached data, write the database, and only then change the
 * cached views, so a contact or group whose write failed is not shown as changed. Afterwards they
 * send the answer and one or two 819 notices, whose first parameter is a word telling what
 * happened. One handler object sends all these messages in turn through the same response, so each
 * sender begins by resetting it.
 */
#include "ContactHandlers.h"

#include <functional>
#include <map>

#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::NowMicrosText;
using WexCommon::PlatformName;
using WexCommon::SqlQuoted;
using WexCommon::ToUpperCopy;

namespace {

std::vector<std::string> splitIds(const std::string& list) {
  // Lists are written here with a ';' after each id, so "A;B;" may split into a last, empty piece;
  // every caller skips empty pieces.
  return WexUtils::Utils::instance().splitString(list, ";");
}

std::string newId() { return WexUtils::Utils::instance().randUuidToString(); }

// ---- waiting invitations (hs_friend_invite) ----------------------------------------------

std::string inviteKey(const std::string& inviteId, const std::string& inviterId, const std::string& inviteeId) {
  // An invitation is identified by all three ids together, so the same invitation id from another
  // inviter does not match. The user ids are upper-cased here and in the insert alike, which makes
  // "ab1" and "AB1" the same user; the invitation id is used as given.
  return "INVITE_ID = " + SqlQuoted(inviteId) + " AND INVITER_ID = " + SqlQuoted(ToUpperCopy(inviterId)) +
         " AND INVITEE_ID = " + SqlQuoted(ToUpperCopy(inviteeId));
}

bool storeInvitation(const std::string& ssid, const std::string& inviteId, const std::string& inviterId,
                     const std::string& inviteeId, const std::string& groupId, const std::string& time) {
  // The insert runs only when the delete succeeded, so a failed delete cannot lead to a second row
  // with the same key. For a first invitation the delete matches no row and must still report
  // success.
  WexCommon::DBManager& db = WexCommon::DBManager::instance();
  // A repeated invitation replaces the waiting one, keeping the latest group.
  return db.DeleteData(ssid, "DELETE FROM hs_friend_invite WHERE " + inviteKey(inviteId, inviterId, inviteeId)) &&
         db.InsertData(ssid, "INSERT INTO hs_friend_invite (INVITE_ID, INVITER_ID, INVITEE_ID, GROUP_ID, "
                             "CREATE_DATE) VALUES (" +
                                 SqlQuoted(inviteId) + ", " + SqlQuoted(ToUpperCopy(inviterId)) + ", " +
                                 SqlQuoted(ToUpperCopy(inviteeId)) + ", " + SqlQuoted(groupId) + ", " +
                                 std::to_string(WexCommon::ParseLeadingInt(time)) + ")");
}

// The inviter's group of a waiting invitation; false when there is none.
bool findInvitation(const std::string& ssid, const std::string& inviteId, const std::string& inviterId,
                    const std::string& inviteeId, std::string& groupId) {
  // A failed query and a missing row both give false, and groupId is written only on success.
  DBIO::Rows rows;
  if (!WexCommon::DBManager::instance().SelectData(
          ssid, "SELECT GROUP_ID FROM hs_friend_invite WHERE " + inviteKey(inviteId, inviterId, inviteeId), rows) ||
      rows.empty() || rows.front().empty())
    return false;
  groupId = rows.front()[0];
  return true;
}

bool dropInvitation(const std::string& ssid, const std::string& inviteId, const std::string& inviterId,
                    const std::string& inviteeId) {
  return WexCommon::DBManager::instance().DeleteData(
      ssid, "DELETE FROM hs_friend_invite WHERE " + inviteKey(inviteId, inviterId, inviteeId));
}

// A contact view may file a contact under a group only when it has that
// group, or when it has no view yet (the group is then not tested).
bool groupAccepted(const CusViewItemPtr& view, const std::string& groupId) {
  return !view || groupId.empty() || view->HasGroup(groupId);
}

CusUserItemPtr contactItem(const std::string& id, const std::string& time, const std::string& groupId) {
  auto item = std::make_shared<CusUserItem>();
  item->SetFriendId(id);
  item->SetCreateDate(time);
  item->SetGroupId(groupId);
  return item;
}

// Changes the owner's contact view (made when he has none) in the tenant's
// container in use, and in the one a running rebuild is to swap in; false
// when the tenant has no container.
bool changeView(const std::string& ssid, const std::string& ownerId, std::function<void(CusViewItem&)> change) {
  // The change can run once for each container, so it must give the same result on both. Callers
  // therefore make ids and times beforehand and capture them by value; an id made inside the
  // change would differ between the two containers.
  return UserMgr::instance().ChangeTenant(ssid, [ownerId, change](const UserListItemPtr& tenant) {
    change(*tenant->GetOrAddCusViewItem(ownerId));
    return true;
  });
}

// The contacts filed under the group, each a record of its own.
void addContacts(CusViewItem& view, const std::vector<std::string>& ids, const std::string& time,
                 const std::string& groupId) {
  // The records are made here, inside the change, so that two containers never share one
  // CusUserItem.
  for (const auto& id : ids) view.AddUser(contactItem(id, time, groupId), groupId);
}

}  // namespace

// ---- notices ------------------------------------------------------------------------------

int32_t CusHandler::otherPlatforms() const {
  return WexCommon::otherPlatformsMask(PlatformName(getProperty("_platform_")));
}

void CusHandler::sendReply(const std::vector<std::string>& values, const NoticeHeaders& headers) {
  // The reset matters because this handler may have sent a notice already: both invitation
  // commands and the removal on both sides notify the other user before they answer.
  resetResponse();
  beginReply();
  for (const auto& v : values) addParam(v);
  for (const auto& h : headers) setProperty(h.first, h.second);
  sendResponse();
}

void CusHandler::sendOwnNotice(const std::string& word, const std::vector<std::string>& values,
                               const NoticeHeaders& headers) {
  // The word becomes parameter 0 and the values follow: "AUI" with two values gives a notice of
  // three parameters. Unlike sendStoredNotice, this one saves nothing and sets no ack.
  resetResponse();
  setCommand(819);
  addParam(word);
  for (const auto& v : values) addParam(v);
  for (const auto& h : headers) setProperty(h.first, h.second);
  setProperty("_ssid_", getProperty("_ssid_"));
  setProperty("_userid_", getProperty("_userid_"));
  setPropertyInt("_resource_type_", otherPlatforms());
  setErrorFlag(0);
  sendResponse();
}

// The ack id is made once per handler object, so the notice to the other user and the one to the
// requester, with the entries saved for them, all carry the same id.
CusStoredNoticeHandler::CusStoredNoticeHandler() : ackId_(WexUtils::Utils::instance().randUuidToString()) {}

void CusStoredNoticeHandler::sendStoredNotice(const std::string& tenantId, const std::string& receiverId,
                                              const std::string& word, const std::vector<std::string>& values,
                                              const NoticeHeaders& headers, Receiver receiver, Link link) {
  // The notice is built completely, ack included, before SaveNotifyMsg runs. That call is not
  // given the word, values or headers, so anything it is to take of them must be in the response
  // by then.
  resetResponse();
  setCommand(819);
  addParam(word);
  for (const auto& v : values) addParam(v);
  for (const auto& h : headers) setProperty(h.first, h.second);
  setProperty("_ssid_", tenantId);
  setProperty("_userid_", receiverId);
  setErrorFlag(0);
  setProperty("ack", ackId_);
  // Another user gets two saved entries, "pc" and "mob", under one ack. The requester gets one,
  // for the platform he is not using: a request from "pc" saves "mob", and any other platform name
  // saves "pc".
  if (receiver == Receiver::OtherUser) {
    SaveNotifyMsg(819, tenantId, receiverId, receiverId, "pc", ackId_);
    SaveNotifyMsg(819, tenantId, receiverId, receiverId, "mob", ackId_);
    setPropertyInt("_resource_type_", 3);
  } else {
    const bool fromPc = PlatformName(getProperty("_platform_")) == "pc";
    SaveNotifyMsg(819, tenantId, receiverId, receiverId, fromPc ? "mob" : "pc", ackId_);
    setPropertyInt("_resource_type_", otherPlatforms());
  }
  if (link == Link::LoginServer) {
    sendToServer("2");
  } else {
    sendResponse();
  }
  // The mask belongs to this notice alone and is put back to 0 before the handler sends anything
  // else.
  setPropertyInt("_resource_type_", 0);
}

// ---- 500 ----------------------------------------------------------------------------------

void CusGetUserListHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  const std::string clientSyncId = getProperty("syncid");
  std::string xml, syncId;
  users().GetCusUserListXml(getProperty("_ssid_"), clientSyncId, getProperty("_userid_"), xml, syncId, false);
  bool changed = true;
  // Equal sync ids mean the client has this list already. With "7" on both sides the content is
  // emptied and IsChange is "0"; a client still at "6" gets the whole list, "7" as the new id and
  // IsChange "1".
  if (syncId == clientSyncId) {
    xml.clear();
    changed = false;
  }
  beginReply();
  addParam("1");
  addParam(syncId);
  setProperty("IsChange", changed ? "1" : "0");
  setZippedContent(xml);
  sendResponse();
}

// ---- 501 ----------------------------------------------------------------------------------

void CusAddUserHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  const std::string list = getParam(0);
  const std::string groupId = getProperty("groupid");
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  const UserItemPtr requester = tenant ? tenant->GetUserItem(userId, false) : nullptr;
  if (list.empty() || !requester) {
    ReplyError(201);
    return;
  }
  // Keyed by the id the user item holds, so a user listed twice is added once, and contacts are
  // added in id order rather than list order. For "A;A;B;" with B unknown, found holds A alone and
  // missing becomes "B;", which the answer returns as noexistid.
  std::map<std::string, std::string> found;
  std::string missing;
  for (const auto& piece : splitIds(list)) {
    if (piece.empty()) continue;
    if (const UserItemPtr user = tenant->GetUserItem(piece, false)) {
      found[user->GetUserID()] = user->GetUserName();
    } else {
      missing += piece + ";";
    }
  }
  CusViewItemPtr view = tenant->GetCusViewItem(userId);
  if (!groupAccepted(view, groupId)) {
    ReplyError(201);
    return;
  }
  // Made only after the group test: groupAccepted lets a missing view pass, whereas a view made
  // earlier would have been asked for the group.
  if (!view) view = tenant->GetOrAddCusViewItem(userId);
  const std::string time = NowMicrosText();
  std::string addedIds, addedNames;
  std::vector<std::string> added;
  for (const auto& contact : found) {
    // A contact already in the view, or one whose row could not be written, is skipped without an
    // error. The added lists name new contacts only, so the answer may succeed with both of them
    // empty.
    if (view->HasUser(contact.first)) continue;
    if (!users().AddFriendDB(ssid, newId(), userId, requester->GetUserName(), contact.first, contact.second, groupId,
                             time))
      continue;
    added.push_back(contact.first);
    addedIds += contact.first + ";";
    addedNames += contact.second + ";";
  }
  // One change for all the contacts written, after the loop; with nothing added the views are left
  // alone.
  if (!added.empty())
    changeView(ssid, userId, [added, time, groupId](CusViewItem& v) { addContacts(v, added, time, groupId); });
  sendReply({addedIds, addedNames}, {{"groupid", groupId}, {"noexistid", missing}});
  sendOwnNotice("AUI", {addedIds, addedNames}, {{"GroupID", groupId}});
}

// ---- 502 ----------------------------------------------------------------------------------

void CusRemoveUserHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  const std::string list = getParam(0);
  const std::string groupId = getProperty("groupid");
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  if (list.empty() || !tenant || !tenant->HasUserItem(userId)) {
    ReplyError(201);
    return;
  }
  const CusViewItemPtr view = tenant->GetCusViewItem(userId);
  // Unlike adding, removing does not make a missing view: without one there is nothing to remove,
  // and the answer is 220.
  if (!view || !(groupId.empty() || view->HasGroup(groupId))) {
    ReplyError(220);
    return;
  }
  std::string removed;
  std::vector<std::string> gone;
  // Each id is deleted on its own, so one failure does not stop the others. Both the answer and
  // the view change take only the ids whose delete succeeded. The group is not part of the
  // database call; only RemoveUser is given it.
  for (const auto& piece : splitIds(list)) {
    if (piece.empty() || !users().DeleteFriendDB(ssid, userId, piece)) continue;
    gone.push_back(piece);
    removed += piece + ";";
  }
  if (!gone.empty()) {
    changeView(ssid, userId, [gone, groupId](CusViewItem& v) {
      for (const auto& id : gone) v.RemoveUser(id, groupId);
    });
  }
  sendReply({removed}, {{"groupid", groupId}});
  sendOwnNotice("REM", {removed}, {{"GroupID", groupId}});
}

// ---- 503, 504, 505 ----------------------------------------------------------------------------

void CusCreateGroupHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  const std::string name = getParam(0);
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const UserListItemPtr tenant = ssid.empty() ? nullptr : users().GetUserListItem(ssid);
  const UserItemPtr requester = tenant && !userId.empty() ? tenant->GetUserItem(userId, false) : nullptr;
  // The order of the tests matters: a requester is found only through a tenant, so once it is
  // known to be there, tenant can be used for the name test without a check of its own.
  if (name.empty() || !requester || tenant->HasCusGroupName(userId, name)) {
    ReplyError(201);
    return;
  }
  const std::string groupId = newId();
  const std::string time = NowMicrosText();
  // A group takes two rows under the same new group id: a friend row with an empty contact id and
  // name, and the row that holds the group's name. If the first fails the second is not tried, and
  // either failure answers 501 before any view has changed.
  if (!users().AddFriendDB(ssid, newId(), userId, requester->GetUserName(), "", "", groupId, time) ||
      !users().AddFriendGroupDB(ssid, userId, name, groupId, time)) {
    ReplyError(501);
    return;
  }
  // Made again on a rebuilt container that read the group already, it
  // must not empty it.
  if (!changeView(ssid, userId, [name, groupId, time](CusViewItem& v) {
        if (!v.GetGroup(groupId)) v.CreateGroup(name, groupId, time);
      })) {
    ReplyError(220);
    return;
  }
  sendReply({name, groupId, time});
  sendOwnNotice("NEG", {name, groupId, time});
}

void CusRenameGroupHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  const std::string groupId = getParam(0);
  const std::string name = getParam(1);
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  // The tenant is tested before it is used. The name test is not told which group is being
  // renamed, so a name the user already has counts as taken whichever group bears it.
  if (groupId.empty() || name.empty() || !tenant || !tenant->HasUserItem(userId) ||
      tenant->HasCusGroupName(userId, name)) {
    ReplyError(201);
    return;
  }
  const CusViewItemPtr view = tenant->GetCusViewItem(userId);
  if (!view || !view->HasGroup(groupId)) {
    ReplyError(220);
    return;
  }
  // The database is renamed before the cached view, so a failed write answers 501 with the old
  // name still shown.
  if (!users().RenameFriendGroupDB(ssid, userId, groupId, name)) {
    ReplyError(501);
    return;
  }
  if (!users().RenameCusGroup(ssid, userId, groupId, name)) {
    ReplyError(220);
    return;
  }
  sendReply({groupId, name});
  sendOwnNotice("REG", {groupId, name});
}

void CusDeleteGroupHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  const std::string groupId = getParam(0);
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  // A missing tenant, a user the tenant does not have and a user without a view all leave view
  // null and get 201. A view that merely lacks the group gets 912, so a client can tell the two
  // apart.
  const CusViewItemPtr view = tenant && tenant->HasUserItem(userId) ? tenant->GetCusViewItem(userId) : nullptr;
  if (groupId.empty() || !view) {
    ReplyError(201);
    return;
  }
  if (!view->HasGroup(groupId)) {
    ReplyError(912);
    return;
  }
  if (!users().DeleteFriendGroupDB(ssid, userId, groupId)) {
    ReplyError(501);
    return;
  }
  users().DeleteCusGroup(ssid, userId, groupId);
  sendReply({groupId});
  sendOwnNotice("RIG", {groupId});
}

// ---- 506, 509 -------------------------------------------------------------------------------

void CusMoveUserHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  const std::string list = getParam(0);
  const std::string oldGroupId = getProperty("oldgroupid");
  const std::string newGroupId = getProperty("newgroupid");
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  const CusViewItemPtr view = tenant ? tenant->GetCusViewItem(userId) : nullptr;
  if (!view) {
    ReplyError(201);
    return;
  }
  // A move within the same group writes nothing, yet is answered and notified like any other. An
  // empty new group is allowed and is not looked up in the view.
  if (oldGroupId != newGroupId) {
    if (!newGroupId.empty() && !view->HasGroup(newGroupId)) {
      ReplyError(201);
      return;
    }
    std::vector<std::string> moved;
    for (const auto& id : splitIds(list))
      if (!id.empty() && users().MoveFriendDB(ssid, userId, id, oldGroupId, newGroupId)) moved.push_back(id);
    // Only ids whose database move succeeded are moved in the views, and when there are none
    // changeView is not called.
    if (!moved.empty()) {
      changeView(ssid, userId, [moved, oldGroupId, newGroupId](CusViewItem& v) {
        for (const auto& id : moved) v.MoveUser(id, oldGroupId, newGroupId);
      });
    }
  }
  sendReply({list}, {{"oldgroupid", oldGroupId}, {"newgroupid", newGroupId}});
  sendOwnNotice("MOV", {list}, {{"oldgroupid", oldGroupId}, {"newgroupid", newGroupId}});
}

void CusPullBackUserHandler::Work() { ReplyError(paramCount() < 1 ? 220 : 201); }

// ---- 507 ----------------------------------------------------------------------------------

void CusInviteUserHandler::Work() {
  if (paramCount() < 3) {
    ReplyError(220);
    return;
  }
  const std::string inviteId = getParam(0);
  const std::string inviteeId = getParam(1);
  const std::string inviteeName = getParam(2);
  const std::string groupId = getProperty("groupid");
  const std::string desc = getProperty("desc");
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  const UserItemPtr inviter = tenant ? tenant->GetUserItem(userId, false) : nullptr;
  // The invitee's id names his notice folder: a plain name only.
  const UserItemPtr invitee = tenant && WexCommon::IsPlainName(inviteeId) && tenant->HasUserItem(inviteeId)
                                  ? tenant->GetUserItem(inviteeId, false)
                                  : nullptr;
  if (inviteId.empty() || inviteeName.empty() || !inviter || !invitee) {
    ReplyError(201);
    return;
  }
  const std::string time = NowMicrosText();
  CusViewItemPtr view = tenant->GetCusViewItem(userId);
  // Only the inviter's own view is tested for the contact. If B lists A but A does not list B, A
  // may still invite B; if A lists B already, the answer is 201.
  if (!groupAccepted(view, groupId) || (view && view->HasUser(invitee->GetUserID()))) {
    ReplyError(201);
    return;
  }
  // This only makes sure that the inviter has a view; the contact enters it when the invitation is
  // accepted.
  if (!view) tenant->GetOrAddCusViewItem(userId);
  // The row is stored before the invitee is notified, since CusInviteReplyHandler answers 201
  // unless it finds it, and a reply may come at once. Both handlers take the user ids from the
  // user items, so their keys agree.
  if (!storeInvitation(ssid, inviteId, inviter->GetUserID(), invitee->GetUserID(), groupId, time)) {
    ReplyError(501);
    return;
  }
  // Three messages leave in turn: NIVU to the invitee, the answer to the inviter, and PIVU to the
  // inviter's other platform. Both notices go through sendToServer, while the answer uses the
  // request's own connection.
  sendStoredNotice(tenant->GetSSID(), inviteeId, "NIVU", {inviteId, userId, inviter->GetUserName(), time},
                   {{"GroupID", groupId}, {"Desc", desc}, {"_username_", invitee->GetUserName()}},
                   Receiver::OtherUser, Link::LoginServer);
  sendReply({inviteId, inviteeId, inviteeName, time}, {{"groupid", groupId}, {"desc", desc}});
  sendStoredNotice(ssid, userId, "PIVU", {inviteId, inviteeId, inviteeName, time},
                   {{"GroupID", groupId}, {"Desc", desc}, {"_username_", inviter->GetUserName()}},
                   Receiver::RequesterElsewhere, Link::LoginServer);
}

// ---- 508 ----------------------------------------------------------------------------------

void CusInviteReplyHandler::Work() {
  if (paramCount() < 3) {
    ReplyError(220);
    return;
  }
  const std::string inviteId = getParam(0);
  const std::string inviterId = getParam(1);
  const std::string inviterName = getParam(2);
  const std::string invitedGroupId = getProperty("invitedgroupid");
  const std::string replyStatus = getProperty("replystatus");
  const std::string reason = getProperty("reason");
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const UserListItemPtr tenant = ssid.empty() ? nullptr : users().GetUserListItem(ssid);
  const UserItemPtr replier = tenant && !userId.empty() ? tenant->GetUserItem(userId, false) : nullptr;
  // The inviter's id must be a plain name for the same reason as an invitee's: it becomes the
  // receiver of the stored NIVR notice.
  const UserItemPtr inviter =
      tenant && WexCommon::IsPlainName(inviterId) ? tenant->GetUserItem(inviterId, false) : nullptr;
  // Filled from the stored invitation, so the new contact goes under the group the inviter chose
  // when inviting. The replier's own group comes from this request, as invitedgroupid.
  std::string groupId;
  // Only a waiting invitation of that inviter to this user may be answered.
  if (inviteId.empty() || !replier || !inviter ||
      !findInvitation(ssid, inviteId, inviter->GetUserID(), replier->GetUserID(), groupId)) {
    ReplyError(201);
    return;
  }
  const std::string time = NowMicrosText();
  // Only "0" makes the two users contacts. Any other status, an empty one included, skips to
  // removing the invitation and passing status and reason on to the inviter.
  if (replyStatus == "0") {
    CusViewItemPtr inviterView = tenant->GetCusViewItem(inviterId);
    CusViewItemPtr replierView = tenant->GetCusViewItem(userId);
    // Both groups are judged before either side is written.
    if (!groupAccepted(inviterView, groupId) || !groupAccepted(replierView, invitedGroupId)) {
      ReplyError(201);
      return;
    }
    if (!inviterView) inviterView = tenant->GetOrAddCusViewItem(inviterId);
    if (!replierView) replierView = tenant->GetOrAddCusViewItem(userId);
    // Adds one side of the friendship, row first and view second. A side that is there already
    // counts as success, so if an earlier reply wrote the inviter's side and failed on the
    // replier's, a new reply passes over the first and writes the second.
    const auto befriend = [&](const CusViewItemPtr& view, const UserItemPtr& owner, const UserItemPtr& contact,
                              const std::string& group) {
      if (view->HasUser(contact->GetUserID())) return true;
      if (!users().AddFriendDB(ssid, newId(), owner->GetUserID(), owner->GetUserName(), contact->GetUserID(),
                               contact->GetUserName(), group, time))
        return false;
      const std::vector<std::string> ids = {contact->GetUserID()};
      changeView(ssid, owner->GetUserID(), [ids, time, group](CusViewItem& v) { addContacts(v, ids, time, group); });
      return true;
    };
    // The inviter's side goes first, and the replier's is not tried if it fails. Either failure
    // returns before dropInvitation, so the invitation keeps waiting and can be answered again.
    if (!befriend(inviterView, inviter, replier, groupId) || !befriend(replierView, replier, inviter, invitedGroupId)) {
      ReplyError(201);
      return;
    }
  }
  // Acceptance and refusal both take the invitation away; once its row is gone, another reply to
  // it gets 201.
  dropInvitation(ssid, inviteId, inviter->GetUserID(), replier->GetUserID());
  const NoticeHeaders headers = {
      {"GroupID", groupId}, {"InvitedGroupID", invitedGroupId}, {"ReplyStatus", replyStatus}, {"Reason", reason}};
  // Both notices of a reply carry the same headers and go out by sendResponse, unlike those of an
  // invitation. The inviter hears first, then the replier gets his answer, then his other
  // platform.
  sendStoredNotice(ssid, inviterId, "NIVR", {inviteId, userId, replier->GetUserName(), time}, headers,
                   Receiver::OtherUser, Link::Request);
  sendReply({inviteId, inviterId, inviterName, time},
            {{"invitedgroupid", invitedGroupId}, {"replystatus", replyStatus}, {"reason", reason}});
  sendStoredNotice(ssid, userId, "PIVR", {inviteId, inviterId, inviterName, time}, headers,
                   Receiver::RequesterElsewhere, Link::Request);
}

// ---- 510 ----------------------------------------------------------------------------------

void CusRemoveUserBothHandler::Work() {
  if (paramCount() < 2) {
    ReplyError(220);
    return;
  }
  const std::string contactId = getParam(0);
  const std::string passed = getParam(1);
  const std::string groupId = getProperty("groupid");
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  const UserItemPtr requester = tenant ? tenant->GetUserItem(userId, false) : nullptr;
  if (contactId.empty() || !WexCommon::IsPlainName(contactId) || !requester) {
    ReplyError(201);
    return;
  }
  const std::string time = NowMicrosText();
  const CusViewItemPtr ownView = tenant->GetCusViewItem(userId);
  const CusViewItemPtr otherView = tenant->GetCusViewItem(contactId);
  // Both users need a view before anything is deleted; if either has none, the answer is 201 and
  // the database stays untouched.
  if (!ownView || !otherView) {
    ReplyError(201);
    return;
  }
  // Both rows or neither: a one-sided removal would leave the other side
  // listing a contact who no longer lists him. The views change after the
  // commit.
  if (!users().DeleteFriendBothDB(ssid, userId, contactId)) {
    ReplyError(501);
    return;
  }
  // This calls ChangeTenant directly because changeView handles one owner and makes a missing
  // view. Here both views change in one call, and a container that lacks one of them is left
  // without it.
  users().ChangeTenant(ssid, [userId, contactId, groupId](const UserListItemPtr& t) {
    if (const CusViewItemPtr own = t->GetCusViewItem(userId)) own->RemoveUser(contactId, groupId);
    // The groupid in the request is the requester's and says nothing about where the other user
    // files him, so this side is removed with an empty group.
    if (const CusViewItemPtr other = t->GetCusViewItem(contactId)) other->RemoveUser(userId, "");
    return true;
  });
  sendStoredNotice(ssid, contactId, "NREM", {userId, requester->GetUserName(), time}, {}, Receiver::OtherUser,
                   Link::Request);
  sendReply({contactId, passed, time});
  // CusRemoveUserHandler sends the word REM too, with a list such as "A;". Here the value is the
  // bare id "A", followed by parameter 1 as the client sent it, and the notice is stored with an
  // ack.
  sendStoredNotice(ssid, userId, "REM", {contactId, passed}, {{"GroupID", groupId}}, Receiver::RequesterElsewhere,
                   Link::Request);
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
