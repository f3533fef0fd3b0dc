/*
 * Answers clients' requests for a tenant's side lists and for creating or deleting a custom face.
 * The list commands share one Work, which finds the tenant and leaves the XML to the BuildList of
 * each command. The face commands change the database first and the cached tenant data second, so
 * a failed write is answered with 501 and leaves the cache as it was.
 */
#include "AddinHandlers.h"

#include "UserMgr.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::ToUpperCopy;

void OrgListHandler::Work() {
  const UserListItemPtr tenant = users().GetUserListItem(getProperty("_ssid_"));
  if (!tenant) {
    ReplyError(220);
    return;
  }
  std::string xml;
  BuildList(*tenant, xml);
  beginReply();
  // Command 258 gets back the roles as the client sent them, not the filtered ones the list was
  // built from.
  if (getCommand() == 258) setProperty("roleids", getProperty("RoleIDS"));
  setZippedContent(xml);
  sendResponse();
}

void OrgGetAddinListHandler::BuildList(const UserListItem& tenant, std::string& xml) {
  // Only roles that apply to the requester count: a client naming another
  // role would see add-ins granted to others.
  IdSet own;
  tenant.GetUserRoleSet(getProperty("_userid_"), own);
  IdSet ownUpper;
  for (const auto& r : own) ownUpper.insert(ToUpperCopy(r));
  std::string roles;
  // Compared in upper case but passed on in the client's spelling: with the own role r1, a request
  // for "R1;;r9" gives "R1;".
  for (const auto& r : utils_->splitString(getProperty("RoleIDS"), ";"))
    if (!r.empty() && ownUpper.count(ToUpperCopy(r))) roles += r + ";";
  tenant.GenAddinListXml(roles, xml);
}

void OrgGetUserAddinHandler::BuildList(const UserListItem& tenant, std::string& xml) {
  const std::string platform = getProperty("_platform_");
  // Platforms 4 and 5 form class 2; any other value, an empty one included, counts as class 1.
  const int32_t platformClass = platform == "4" || platform == "5" ? 2 : 1;
  tenant.GenUserAddinListXml(getProperty("_userid_"), platformClass, xml);
}

void OrgGetAllBrandHandler::BuildList(const UserListItem& tenant, std::string& xml) { tenant.GenBrandListXml(xml); }

void OrgGetAllCusFaceHandler::BuildList(const UserListItem& tenant, std::string& xml) {
  tenant.GenCusFaceListXml(getProperty("_userid_"), xml);
}

void OrgGetAppListHandler::BuildList(const UserListItem& tenant, std::string& xml) { tenant.GenAppListXml(xml); }

void OrgCreateFaceHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(201);
    return;
  }
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const std::string fileId = getParam(0);
  const std::string shortKey = getProperty("ShortKey");
  const std::string tip = getProperty("tip");
  const int32_t filePack = static_cast<int32_t>(getPropertyInt("FilePack"));
  // The new id and the creation time are made once here, so that the database, the cache and the
  // reply carry the same values.
  const std::string faceId = utils_->randUuidToString();
  const std::string created = std::to_string(utils_->DateTimeMsecs());
  if (!users().AddCusFaceDB(ssid, faceId, userId, getProperty("_username_"), fileId, tip, shortKey, filePack,
                            created)) {
    ReplyError(501);
    return;
  }
  users().AddCacheCusFace(ssid, faceId, userId, fileId, tip, shortKey, created, filePack);
  beginReply();
  addParam(fileId);
  addParam(faceId);
  addParam(created);
  setProperty("ShortKey", shortKey);
  setPropertyInt("FilePack", filePack);
  setProperty("tip", tip);
  sendResponse();
}

void OrgDeleteFaceHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(201);
    return;
  }
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const std::string faceId = getParam(0);
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  // The face must be among the requester's own in the cached tenant data; another user's face,
  // like an unknown tenant, is answered with 201.
  if (!tenant || !tenant->HasCusFaceItem(userId, faceId)) {
    ReplyError(201);
    return;
  }
  if (!users().DeleteCusFaceDB(ssid, userId, faceId)) {
    ReplyError(501);
    return;
  }
  // The cache removal reports the face's pack number, which the reply needs below, so it has to
  // run before the reply is built.
  int32_t filePack = 0;
  users().RemoveCacheCusFace(ssid, userId, faceId, filePack);
  beginReply();
  addParam(faceId);
  addParam(getParam(1));
  setProperty("_ssid_", ssid);
  setProperty("_userid_", userId);
  setPropertyInt("_trans_tofile_", filePack);
  sendResponse();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
