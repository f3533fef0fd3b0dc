// The load steps of a tenant's side lists: add-ins, apps, positions, client
// versions, brands and their users, security levels and their users, custom
// faces, user settings and the user push settings. A failure of any of them
// is logged by the build, which goes on. Like the directory steps, records a
// step changes are copied once and stored once.
#include "DirectoryRows.h"
#include "RecordEdits.h"
#include "UserMgr.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

using namespace DirectoryRows;
using WexCommon::ParseLeadingInt;
using WexCommon::ParseLeadingInt32;

namespace {

// A whole decimal number with an optional sign; anything else (an empty
// column too) reads as 0 and the row is kept.
int64_t strictNumber(const std::string& text) {
  // i is the index of the first digit: 1 after a sign, otherwise 0.
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Catches an empty text (0 == 0) as well as a lone sign (1 == 1), neither of which has a digit
  // to read.
  if (i == text.size()) return 0;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return 0;
  // The text is passed with its sign: "-12" has passed the digit check from index 1 and is read as
  // a whole, while "12a" has already returned 0.
  return ParseLeadingInt(text);
}

}  // namespace

namespace DirectoryRows {

// The fill functions below read these columns by position, not by name. A column added, removed or
// moved here needs the same change in the matching fill function and in the column count used by
// the loader.
const char* const kAddinColumns =
    "ADDIN_ID, ADDIN_TYPE, ADDIN_TYPE_INFO, ADDIN_NAME, ADDIN_TARGET_ADDR, ADDIN_TARGET_TYPE, ADDIN_ICON, "
    "ADDIN_CONFIG, ADDIN_IS_SYS, ADDIN_APP_ID, ADDIN_DESC, ADDIN_INDEX, ADDIN_CREATE_DATE, ADDIN_PLATFORM, "
    "ADDIN_IS_PUBLIC, ADDIN_STATUS, ADDIN_CODE, ADDIN_NOTIFY_TYPE, ADDIN_TIMER_URL, ADDIN_TIMER_PERIOD, "
    "ADDIN_TIMER_STATUS";
const char* const kAppColumns =
    "APP_ID, APP_NAME, APP_ICON, APP_DESC, APP_MANAGE_URL, APP_MOBILE_URL, APP_PC_URL, APP_STATUS, APP_INDEX, "
    "APP_CODE, APP_ISSYS, APP_SHOWIN_CHATLIST";
const char* const kPositionColumns = "POSITION_ID, POSITION_NAME, POSITION_DESC, POS_IMAGE_PATH, LEVEL_ID";
const char* const kBrandColumns = "BRAND_ID, BRAND_NAME, BRAND_DESC, BRAND_IMAGE_PATH";

// Reads indexes 0 to 20, so the row must have 21 columns in the order of kAddinColumns. The row is
// not checked here; the loader limits its loop to the count that completeRows returns.
void fillAddin(AddinItem& a, const DBIO::Row& r) {
  a.SetAddinId(r[0]);
  a.SetAddinType(ParseLeadingInt32(r[1]));
  a.SetTypeInfo(r[2]);
  a.SetAddinName(r[3]);
  a.SetTargetAddr(r[4]);
  a.SetTargetType(ParseLeadingInt32(r[5]));
  a.SetIcon(r[6]);
  a.SetConfig(r[7]);
  a.SetIsSys(ParseLeadingInt32(r[8]));
  a.SetAppId(r[9]);
  a.SetDesc(r[10]);
  a.SetIndex(ParseLeadingInt32(r[11]));
  a.SetCreateDate(r[12]);
  a.SetPlatform(ParseLeadingInt32(r[13]));
  a.SetIsPublic(ParseLeadingInt32(r[14]));
  a.SetStatus(ParseLeadingInt32(r[15]));
  a.SetCode(r[16]);
  a.SetNotifyType(ParseLeadingInt32(r[17]));
  a.SetTimerUrl(r[18]);
  a.SetTimerPeriod(ParseLeadingInt32(r[19]));
  a.SetTimerStatus(ParseLeadingInt32(r[20]));
}

// Needs 12 columns in the order of kAppColumns. Status, index and the flags stay text here, unlike
// the numbers of an add-in, so nothing is parsed.
void fillApp(AppItem& app, const DBIO::Row& r) {
  app.APP_ID = r[0];
  app.APP_NAME = r[1];
  app.APP_ICON = r[2];
  app.APP_DESC = r[3];
  app.APP_MANAGE_URL = r[4];
  app.APP_MOBILE_URL = r[5];
  app.APP_PC_URL = r[6];
  app.APP_STATUS = r[7];
  app.APP_INDEX = r[8];
  app.APP_CODE = r[9];
  app.APP_ISSYS = r[10];
  app.APP_SHOWIN_CHATLIST = r[11];
}

// Needs the five columns of kPositionColumns; only the last, the level, is turned into a number.
void fillPosition(PositionItem& p, const DBIO::Row& r) {
  p.SetPositionId(r[0]);
  p.SetPositionName(r[1]);
  p.SetPositionDesc(r[2]);
  p.SetImagePath(r[3]);
  p.SetLevelId(ParseLeadingInt32(r[4]));
}

void fillBrand(BrandItem& b, const DBIO::Row& r) {
  b.SetBrandId(r[0]);
  b.SetBrandName(r[1]);
  b.SetBrandDesc(r[2]);
  b.SetImagePath(r[3]);
}

}  // namespace DirectoryRows

// Only add-ins with status 1 are loaded. False means no tenant or a failed query; an empty table
// is a success that adds nothing.
bool UserMgr::LoadAddinInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, std::string("SELECT ") + kAddinColumns + " FROM im_app_addin WHERE ADDIN_STATUS = 1",
                  rows))
    return false;
  // n bounds the loop instead of rows.size(), because fillAddin indexes every column without a
  // check of its own.
  const std::size_t n = completeRows(rows, kAddinColumnCount);
  for (std::size_t i = 0; i < n; ++i) {
    auto a = std::make_shared<AddinItem>();
    fillAddin(*a, rows[i]);
    tenant->AddAddinItem(a);
  }
  return true;
}

// Unlike the add-ins, apps are loaded whatever their status, which is kept in the record.
bool UserMgr::LoadAppInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, std::string("SELECT ") + kAppColumns + " FROM im_app", rows)) return false;
  const std::size_t n = completeRows(rows, kAppColumnCount);
  for (std::size_t i = 0; i < n; ++i) {
    AppItem app;
    fillApp(app, rows[i]);
    tenant->AddAppItem(app);
  }
  return true;
}

bool UserMgr::LoadPositionInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, std::string("SELECT ") + kPositionColumns + " FROM hs_position", rows)) return false;
  const std::size_t n = completeRows(rows, kPositionColumnCount);
  for (std::size_t i = 0; i < n; ++i) {
    auto p = std::make_shared<PositionItem>();
    fillPosition(*p, rows[i]);
    tenant->AddPositionItem(p);
  }
  return true;
}

// The pack manager reads its own data, so no rows are handled here. A tenant without a manager
// counts as a failure, and the && keeps the null pointer from being called.
bool UserMgr::LoadUserPackInfo(UserListItemPtr tenant) {
  if (!tenant) return false;
  const UserPackMgrPtr packs = tenant->GetUserPackMgr();
  return packs && packs->LoadPackData(tenant->GetSSID());
}

bool UserMgr::LoadBrandInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, std::string("SELECT ") + kBrandColumns + " FROM hs_brand", rows)) return false;
  const std::size_t n = completeRows(rows, kBrandColumnCount);
  for (std::size_t i = 0; i < n; ++i) {
    auto b = std::make_shared<BrandItem>();
    fillBrand(*b, rows[i]);
    tenant->AddBrandItem(b);
  }
  return true;
}

// Links brands and users in both directions. Brands and users must be loaded before this step,
// since Edit only finds records already in the container and a row's missing side is skipped.
bool UserMgr::LoadBrandUserInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, "SELECT BRAND_ID, USER_ID FROM hs_brand_user", rows)) return false;
  const std::size_t n = completeRows(rows, 2);
  // Not tracked: while the tenant is unpublished, Edit returns the stored brand itself and Finish
  // has nothing to store.
  RecordEdits<BrandItem> brands(*tenant, &UserListItem::GetBrandItem, &UserListItem::AddBrandItem);
  // Tracked, so that Finish returns each changed user once, even when the tenant is unpublished
  // and the records are changed in place.
  RecordEdits<UserItem> users(*tenant, &UserListItem::GetUserItem, &UserListItem::AddUserItem, true);
  for (std::size_t i = 0; i < n; ++i) {
    if (BrandItem* brand = brands.Edit(rows[i][0])) brand->AddUser(rows[i][1]);
    // A brand that is not loaded still goes into the user's set.
    if (UserItem* user = users.Edit(rows[i][1])) user->AddBrandId(rows[i][0]);
  }
  brands.Finish();
  // The XML is generated once per user after all rows are applied: a user with three brands gets
  // three AddBrandId calls but one GenUserXmlData.
  const auto changed = users.Finish([](UserItem& user) { user.GenUserXmlData(); });
  // The departments' member lists are updated last, with the users as Finish left them; the result
  // of this call is the result of the step.
  return UpdateOrgMemberUsers(tenant, changed);
}

// Levels of every status are kept, because LoadUserSecLevelData looks at the status to decide
// whether a user gets the level.
bool UserMgr::LoadSecLevelInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, "SELECT SEC_LEVEL, SEC_STATUS FROM hs_security", rows)) return false;
  const std::size_t n = completeRows(rows, 2);
  for (std::size_t i = 0; i < n; ++i) {
    auto level = std::make_shared<SecItem>();
    level->SetSecLevel(rows[i][0]);
    level->SetSecStatus(ParseLeadingInt32(rows[i][1]));
    tenant->AddSecItem(level);
  }
  return true;
}

// Must run after the users and the levels are loaded. A row whose level is unknown is skipped
// entirely, whereas LoadBrandUserInfoData still gives the user a brand that is not loaded.
bool UserMgr::LoadUserSecLevelData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, "SELECT EMP_ID, SEC_LEVEL FROM hs_security_user WHERE EMP_TYPE = 1", rows)) return false;
  const std::size_t n = completeRows(rows, 2);
  // Levels are keyed exactly as stored.
  RecordEdits<SecItem> levels(*tenant, &UserListItem::GetSecItem, &UserListItem::AddSecItem, false, false);
  RecordEdits<UserItem> users(*tenant, &UserListItem::GetUserItem, &UserListItem::AddUserItem, true);
  for (std::size_t i = 0; i < n; ++i) {
    SecItem* level = levels.Edit(rows[i][1]);
    if (!level) continue;
    // Done before the status check and without looking the user up, so the level may list an id
    // that has no loaded user.
    level->AddUser(rows[i][0]);
    // A level that is not active lists the user but is not given to him.
    if (level->GetSecStatus() != 1) continue;
    if (UserItem* user = users.Edit(rows[i][0])) user->AddSecLevel(rows[i][1]);
  }
  levels.Finish();
  // Holds only users named in a row with an active level; the others are neither copied nor
  // regenerated.
  const auto changed = users.Finish([](UserItem& user) { user.GenUserXmlData(); });
  return UpdateOrgMemberUsers(tenant, changed);
}

bool UserMgr::LoadCusFaceInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, "SELECT GID, USER_ID, FILEGUID, TIP, SHORTKEY, CREATE_DATE, FILEPACK FROM im_custom_face",
                  rows))
    return false;
  const std::size_t n = completeRows(rows, 7);
  for (std::size_t i = 0; i < n; ++i) {
    const DBIO::Row& r = rows[i];
    auto face = std::make_shared<CusFaceItem>();
    face->SetGid(r[0]);
    face->SetUserId(r[1]);
    face->SetFileGuid(r[2]);
    face->SetTip(r[3]);
    face->SetShortKey(r[4]);
    face->SetCreateDate(strictNumber(r[5]));
    const int64_t pack = strictNumber(r[6]);
    // Keeps the number only if it survives the narrowing to 32 bits: 2147483648 does not fit, so
    // the comparison fails and 0 is stored instead of a wrapped value.
    face->SetFilePack(pack == static_cast<int32_t>(pack) ? static_cast<int32_t>(pack) : 0);
    tenant->AddCusFaceItem(face);
  }
  return true;
}

bool UserMgr::LoadUserConfigData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant,
                  "SELECT CFG_ID, USER_ID, CFG_DATA_NAME, CFG_DATA_VALUE, CFG_DATA_TYPE, CFG_DATA_PATH, "
                  "CFG_IS_SAVETODB FROM hs_user_config",
                  rows))
    return false;
  const std::size_t n = completeRows(rows, 7);
  for (std::size_t i = 0; i < n; ++i) {
    const DBIO::Row& r = rows[i];
    auto item = std::make_shared<UserConfigItem>();
    item->SetCfgId(r[0]);
    item->SetCfgDataValue(r[3]);
    // The item itself carries just the id and the value; user, type and name are passed beside it,
    // in that order, which differs from the order of the columns.
    tenant->AddUserConfigItem(r[1], r[4], r[2], item);
  }
  return true;
}

// Runs two queries, first the status and then the addresses; either one failing makes the step
// fail.
bool UserMgr::LoadUserInfoPushData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, "SELECT type_status FROM im_push_type WHERE type_id='user'", rows)) return false;
  // Without a row the tenant keeps the status it had; that is not an error.
  if (!rows.empty() && !rows[0].empty()) tenant->SetPushTypeStatus(ParseLeadingInt32(rows[0][0]));
  // Cleared before the addresses are added, so that a repeated load does not keep those no longer
  // in the table.
  tenant->ClearPushUrls();
  if (!selectRows(tenant, "SELECT push_url FROM im_push_url WHERE type_id='user'", rows)) return false;
  const std::size_t n = completeRows(rows, 1);
  for (std::size_t i = 0; i < n; ++i) tenant->AddPushUrl(rows[i][0]);
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
