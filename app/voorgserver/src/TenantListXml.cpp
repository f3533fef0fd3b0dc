// The tenant lists clients load: add-ins (by role and for one user), apps,
// brands and one user's custom faces, each built under one hold of the lock
// of the map it walks. Ids and numbers are written as they stand, every
// other text escaped.
#include "UserListItem.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::EscapeXml;

namespace {

using Shared = std::shared_lock<std::shared_mutex>;

// Stands at the front of an app's icon path in the app list; GenAppListXml adds it where it is
// lacking.
const char kIconPlaceholder[] = "[webserver]";

void attr(std::string& out, const char* name, const std::string& value) {
  WexCommon::AppendXmlAttribute(out, name, value);
}
// Takes the 32-bit numbers as well, by widening, and ends in the text overload, so both kinds of
// value are written in one way.
void attr(std::string& out, const char* name, int64_t value) { attr(out, name, std::to_string(value)); }

}  // namespace

// Both list builders call this while holding mutex_ shared, so nothing called from here may take
// mutex_ again: a std::shared_mutex must not be locked twice by one thread.
void UserListItem::appendAddinXml(const AddinItem& addin, std::string& out) const {
  const AppItem app = GetAppItem(addin.GetAppId());
  out += "<a";
  attr(out, "s1", addin.GetAddinId());
  attr(out, "s2", addin.GetAddinType());
  attr(out, "s3", EscapeXml(addin.GetTypeInfo()));
  attr(out, "s4", EscapeXml(addin.GetAddinName()));
  attr(out, "s5", EscapeXml(addin.GetTargetAddr()));
  attr(out, "s6", addin.GetTargetType());
  attr(out, "s7", EscapeXml(addin.GetIcon()));
  attr(out, "s8", EscapeXml(addin.GetConfig()));
  attr(out, "s9", addin.GetIsSys());
  attr(out, "s10", addin.GetAppId());
  attr(out, "s11", EscapeXml(addin.GetDesc()));
  attr(out, "s12", addin.GetIndex());
  attr(out, "s13", EscapeXml(addin.GetCreateDate()));
  attr(out, "s14", EscapeXml(addin.GetCode()));
  attr(out, "s15", addin.GetNotifyType());
  attr(out, "s16", EscapeXml(addin.GetTimerUrl()));
  attr(out, "s17", addin.GetTimerPeriod());
  attr(out, "s18", addin.GetTimerStatus());
  // The last two attributes come from the add-in's app, not from the add-in. The icon is written
  // as stored, without the prefix the app list adds.
  attr(out, "s19", EscapeXml(app.APP_ICON));
  attr(out, "s20", EscapeXml(app.APP_SHOWIN_CHATLIST));
  out += "></a>";
}

bool UserListItem::GenAddinListXml(const std::string& roleIds, std::string& out) const {
  // The RoleIDS header names every role of the user: the list is the union
  // of what each of them is granted.
  IdSet addinIds;
  // "r1;;r2" yields an empty piece in the middle, which is skipped so that no grants are looked up
  // for a role without a name.
  for (const auto& role : WexUtils::Utils::instance().splitString(roleIds, ";"))
    if (!role.empty()) AddEmpAddinIds(role, addinIds);
  // The grants keep FUN_NAME as written; the add-ins are keyed upper-cased,
  // and an add-in granted under two spellings is listed once.
  const IdSet ids = upperIds(addinIds);
  Shared lock(mutex_);
  out = "<l>";
  for (const auto& id : ids) {
    // The ids were gathered before the lock was taken, and a grant may name an add-in that is not
    // cached: such an id is left out and the list still succeeds.
    const auto found = addins_.find(id);
    if (found != addins_.end() && found->second) appendAddinXml(*found->second, out);
  }
  out += "</l>";
  return true;
}

// The grants come from the user instead of from role names, and the list is narrowed to one
// platform. A user without a usable add-in gets "<l></l>" and true, not a failure.
bool UserListItem::GenUserAddinListXml(const std::string& userId, int32_t platform, std::string& out) const {
  IdSet addinIds;
  GetUserAddinIds(userId, addinIds);
  const IdSet ids = upperIds(addinIds);
  Shared lock(mutex_);
  out = "<l>";
  for (const auto& id : ids) {
    const auto found = addins_.find(id);
    if (found == addins_.end() || !found->second) continue;
    const AddinItem& addin = *found->second;
    // Add-ins are cached whatever their status, so a disabled one is dropped here, when the list
    // is built. The list by role makes neither of these two tests.
    if (addin.GetStatus() == 1 && addin.GetPlatform() == platform) appendAddinXml(addin, out);
  }
  out += "</l>";
  return true;
}

bool UserListItem::GenAppListXml(std::string& out) const {
  out.clear();
  // The apps have a mutex of their own; mutex_, which guards the other lists here, does not cover
  // this walk.
  std::lock_guard<std::mutex> lock(appsMutex_);
  out = "<l>";
  for (const auto& entry : apps_) {
    const AppItem& app = entry.second;
    // The length compared is 11, the array without its closing null. "a.png" becomes
    // "[webserver]a.png", a path that already starts with the prefix stays as it is, and an empty
    // icon becomes the prefix alone.
    const std::string icon =
        app.APP_ICON.compare(0, sizeof(kIconPlaceholder) - 1, kIconPlaceholder) == 0
            ? app.APP_ICON
            : kIconPlaceholder + app.APP_ICON;
    // From s6 on a blank stands before the equals sign. XML allows it, but a client that searches
    // the text for an exact spelling would notice a change.
    out += "<a s1=\"" + app.APP_ID + "\" s2=\"" + EscapeXml(app.APP_NAME) + "\" s3=\"" + EscapeXml(icon) +
           "\" s4=\"" + EscapeXml(app.APP_DESC) + "\" s5=\"" + EscapeXml(app.APP_MANAGE_URL) + "\" s6 =\"" +
           EscapeXml(app.APP_MOBILE_URL) + "\" s7 =\"" + EscapeXml(app.APP_PC_URL) + "\" s8 =\"" +
           EscapeXml(app.APP_STATUS) + "\" s9 =\"" + EscapeXml(app.APP_INDEX) + "\" s10 =\"" +
           EscapeXml(app.APP_CODE) + "\" s11 =\"" + EscapeXml(app.APP_ISSYS) + "\" s12 =\"" +
           EscapeXml(app.APP_SHOWIN_CHATLIST) + "\"></a>";
  }
  out += "</l>";
  return true;
}

bool UserListItem::GenBrandListXml(std::string& out) const {
  out.clear();
  Shared lock(mutex_);
  out = "<l>";
  for (const auto& entry : brands_) {
    // An entry may hold a null pointer; it is passed over before the dereference below.
    if (!entry.second) continue;
    const BrandItem& b = *entry.second;
    out += "<p s1=\"" + b.GetBrandId() + "\" s2=\"" + EscapeXml(b.GetBrandName()) + "\" s3=\"" +
           EscapeXml(b.GetBrandDesc()) + "\" s4=\"" + EscapeXml(b.GetImagePath()) + "\" />";
  }
  out += "</l>";
  return true;
}

bool UserListItem::GenCusFaceListXml(const std::string& userId, std::string& out) const {
  out.clear();
  std::string key = userId;
  // The faces are keyed by the upper-cased user id, so the caller may pass any spelling.
  WexCommon::ToUpperInPlace(key);
  Shared lock(mutex_);
  const auto faces = faces_.find(key);
  // The one list here that can fail: a user without an entry gives false and an empty text, while
  // a user whose entry holds no faces gives "<l></l>" and true.
  if (faces == faces_.end()) return false;
  out = "<l>";
  for (const auto& entry : faces->second) {
    if (!entry.second) continue;
    const CusFaceItem& f = *entry.second;
    out += "<f s1=\"" + f.GetGid() + "\" s2=\"" + f.GetFileGuid() + "\" s3=\"" + EscapeXml(f.GetTip()) +
           "\" s4=\"" + EscapeXml(f.GetShortKey()) + "\" s5=\"" + std::to_string(f.GetCreateDate()) +
           "\" s6=\"" + std::to_string(f.GetFilePack()) + "\" />";
  }
  out += "</l>";
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
