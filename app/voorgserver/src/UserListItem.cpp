/*
 * Keeps one tenant's directory in memory as maps of shared records behind a reader-writer lock,
 * with separate mutexes for the apps, the base infos and the live codes and tokens. To change a
 * user, department, role, brand or security level, a caller fetches a copy, edits it and adds it
 * back, which swaps the map entry while readers keep the record they hold. BuildOrgTree links
 * departments to their children and GenOrgItemXmlData renders them, in place before publication
 * and through copies after it. Codes and tokens sit in a shared block that a successor container
 * can take over.
 */
#include "UserListItem.h"

#include <algorithm>
#include <atomic>

#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexutils/MD5Encrypt.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

using Shared = std::shared_lock<std::shared_mutex>;
using Unique = std::unique_lock<std::shared_mutex>;
using Lock = std::lock_guard<std::mutex>;

// A missing key gives a default-constructed value: a null pointer for the record maps, an empty
// string for logins_. The caller must hold the lock that guards the map.
template <typename Map>
typename Map::mapped_type findIn(const Map& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? typename Map::mapped_type() : found->second;
}

// The shared record, or a new one copied from it.
template <typename Record>
std::shared_ptr<Record> maybeCopy(const std::shared_ptr<Record>& record, bool copy) {
  // Without copy the caller gets the stored record, which other threads may be reading, so it must
  // be treated as read-only. A copy can be edited freely and becomes visible only when it is added
  // back.
  if (!record || !copy) return record;
  auto fresh = std::make_shared<Record>();
  *fresh = *record;
  return fresh;
}

}  // namespace

// Joins the MD5 of the text, its size and the current time with underscores, so a 2048-byte text
// gives an id with "_2048_" in the middle. Because of the time, the same text gets a different id
// when it is stamped at another moment.
std::string MakeDirectorySyncId(const std::string& xml) {
  WexUtils::CMD5Encrypt md5;
  return md5.Encrypt(xml.data(), xml.size()) + "_" + std::to_string(xml.size()) + "_" +
         std::to_string(WexUtils::Utils::instance().DateTimeMsecs());
}

UserListItem::UserListItem(WexCommon::DBManager* db, WexCommon::SysDataMgr* sys)
    : powers_(std::make_shared<EmpPowerMgr>(db)),
      operLogs_(std::make_shared<EmpOperLogMgr>()),
      packs_(std::make_shared<UserPackMgr>(db)),
      live_(std::make_shared<LiveRecords>()),
      sys_(sys) {
  // Taken now so the utilities outlive every container.
  WexUtils::Utils::instance();
}

UserListItem::~UserListItem() {
  Unique lock(mutex_);
  users_.clear();
  orgs_.clear();
  views_.clear();
}

void UserListItem::SetEveryoneRoleId(const std::string& roleId) { everyoneRoleId_ = WexCommon::ToUpperCopy(roleId); }

// ---- departments, users, roles, views ---------------------------------------------

void UserListItem::AddOrgItem(const OrgItemPtr& org) {
  if (!org) return;
  const std::string key = WexCommon::ToUpperCopy(org->GetOrgID());
  Unique lock(mutex_);
  orgs_[key] = org;
}

OrgItemPtr UserListItem::GetOrgItem(const std::string& id, bool copy) const {
  const std::string key = WexCommon::ToUpperCopy(id);
  Shared lock(mutex_);
  return maybeCopy(findIn(orgs_, key), copy);
}

void UserListItem::RemoveOrgItem(const std::string& id) {
  const std::string key = WexCommon::ToUpperCopy(id);
  Unique lock(mutex_);
  orgs_.erase(key);
}

void UserListItem::AddUserItem(const UserItemPtr& user) {
  if (!user) return;
  const std::string key = WexCommon::ToUpperCopy(user->GetUserID());
  const std::string login = WexCommon::ToUpperCopy(user->GetLogin());
  // Both maps change under one lock, so no reader sees the user without the login. A changed login
  // adds a new key; the old one stays until RemoveUserLogin is called.
  Unique lock(mutex_);
  users_[key] = user;
  // An empty login would let a login request without a name find this user.
  if (!login.empty()) logins_[login] = user->GetUserID();
}

// Sizes both tables ahead of a bulk load, so that adding up to count users causes no rehash on the
// way.
void UserListItem::ReserveUsers(std::size_t count) {
  Unique lock(mutex_);
  users_.reserve(count);
  logins_.reserve(count);
}

UserItemPtr UserListItem::GetUserItem(const std::string& id, bool copy) const {
  const std::string key = WexCommon::ToUpperCopy(id);
  Shared lock(mutex_);
  return maybeCopy(findIn(users_, key), copy);
}

bool UserListItem::HasUserItem(const std::string& id) const {
  const std::string key = WexCommon::ToUpperCopy(id);
  Shared lock(mutex_);
  return users_.count(key) > 0;
}

// Leaves logins_ alone: the login is dropped separately by RemoveUserLogin. Until then
// GetUserIdByLogin still answers, while GetUserItemByLogin finds no user and gives null.
void UserListItem::RemoveUserItem(const std::string& id) {
  const std::string key = WexCommon::ToUpperCopy(id);
  Unique lock(mutex_);
  users_.erase(key);
}

std::string UserListItem::GetUserIdByLogin(const std::string& login) const {
  const std::string key = WexCommon::ToUpperCopy(login);
  Shared lock(mutex_);
  return findIn(logins_, key);
}

void UserListItem::RemoveUserLogin(const std::string& login) {
  const std::string key = WexCommon::ToUpperCopy(login);
  Unique lock(mutex_);
  logins_.erase(key);
}

// Takes the lock twice, once per lookup, so a user removed in between comes back as null even
// though the login was found. The result is a copy.
UserItemPtr UserListItem::GetUserItemByLogin(const std::string& login) const {
  const std::string id = GetUserIdByLogin(login);
  if (id.empty()) return UserItemPtr();
  return GetUserItem(id, true);
}

// Splits the ids at ";" and adds a copy of each user found to out, under the upper-cased id.
// Unknown ids are skipped, repeated ones share one entry, and what out held before is kept. The
// result is true even when nobody was found.
bool UserListItem::GetMulUserItems(const std::string& ids, UserItemMap& out) const {
  for (const auto& piece : WexUtils::Utils::instance().splitString(ids, ";")) {
    const std::string key = WexCommon::ToUpperCopy(piece);
    if (auto user = GetUserItem(key, true)) out[key] = std::move(user);
  }
  return true;
}

// Gives "id;name" pairs joined by "|", such as "U1;Ann|U2;Bob". Each pair is written with a
// leading bar, and the first bar is cut off at the end.
void UserListItem::GetAllUserIdNames(std::string& out) const {
  Shared lock(mutex_);
  out.clear();
  for (const auto& u : users_) {
    if (!u.second) continue;
    out += '|';
    out += u.second->UserID();
    out += ';';
    out += u.second->UserName();
  }
  if (!out.empty()) out.erase(0, 1);
}

std::size_t UserListItem::GetUserCount() const {
  Shared lock(mutex_);
  return users_.size();
}

std::size_t UserListItem::GetOrgCount() const {
  Shared lock(mutex_);
  return orgs_.size();
}

void UserListItem::AddCusViewItem(const CusViewItemPtr& view) {
  if (!view) return;
  const std::string key = WexCommon::ToUpperCopy(view->GetUserId());
  Unique lock(mutex_);
  views_[key] = view;
}

// Returns the stored view itself, with no copy option, so an edit to it would be seen by each
// other holder at once.
CusViewItemPtr UserListItem::GetCusViewItem(const std::string& userId) const {
  const std::string key = WexCommon::ToUpperCopy(userId);
  Shared lock(mutex_);
  return findIn(views_, key);
}

void UserListItem::RemoveCusViewItem(const std::string& userId) {
  const std::string key = WexCommon::ToUpperCopy(userId);
  Unique lock(mutex_);
  views_.erase(key);
}

void UserListItem::AddRoleItem(const RoleItemPtr& role) {
  if (!role) return;
  const std::string key = WexCommon::ToUpperCopy(role->GetRoleID());
  Unique lock(mutex_);
  roles_[key] = role;
}

RoleItemPtr UserListItem::GetRoleItem(const std::string& id, bool copy) const {
  const std::string key = WexCommon::ToUpperCopy(id);
  Shared lock(mutex_);
  return maybeCopy(findIn(roles_, key), copy);
}

void UserListItem::RemoveRoleItem(const std::string& id) {
  const std::string key = WexCommon::ToUpperCopy(id);
  Unique lock(mutex_);
  roles_.erase(key);
}

// ---- side records -------------------------------------------------------------------

void UserListItem::AddAddinItem(const AddinItemPtr& addin) {
  if (!addin) return;
  const std::string key = WexCommon::ToUpperCopy(addin->GetAddinId());
  Unique lock(mutex_);
  addins_[key] = addin;
}

AddinItemPtr UserListItem::GetAddinItem(const std::string& id) const {
  const std::string key = WexCommon::ToUpperCopy(id);
  Shared lock(mutex_);
  return findIn(addins_, key);
}

void UserListItem::RemoveAddinItem(const std::string& id) {
  const std::string key = WexCommon::ToUpperCopy(id);
  Unique lock(mutex_);
  addins_.erase(key);
}

void UserListItem::AddPositionItem(const PositionItemPtr& position) {
  if (!position) return;
  const std::string key = WexCommon::ToUpperCopy(position->GetPositionId());
  Unique lock(mutex_);
  positions_[key] = position;
}

PositionItemPtr UserListItem::GetPositionItem(const std::string& id) const {
  const std::string key = WexCommon::ToUpperCopy(id);
  Shared lock(mutex_);
  return findIn(positions_, key);
}

void UserListItem::RemovePositionItem(const std::string& id) {
  const std::string key = WexCommon::ToUpperCopy(id);
  Unique lock(mutex_);
  positions_.erase(key);
}

void UserListItem::AddBrandItem(const BrandItemPtr& brand) {
  if (!brand) return;
  const std::string key = WexCommon::ToUpperCopy(brand->GetBrandId());
  Unique lock(mutex_);
  brands_[key] = brand;
}

BrandItemPtr UserListItem::GetBrandItem(const std::string& id, bool copy) const {
  const std::string key = WexCommon::ToUpperCopy(id);
  Shared lock(mutex_);
  return maybeCopy(findIn(brands_, key), copy);
}

void UserListItem::RemoveBrandItem(const std::string& id) {
  const std::string key = WexCommon::ToUpperCopy(id);
  Unique lock(mutex_);
  brands_.erase(key);
}

// Level names are used as keys exactly as given, so "a" and "A" are two levels here, unlike the
// ids of the other records.
void UserListItem::AddSecItem(const SecItemPtr& level) {
  if (!level) return;
  Unique lock(mutex_);
  secLevels_[level->GetSecLevel()] = level;
}

SecItemPtr UserListItem::GetSecItem(const std::string& level, bool copy) const {
  Shared lock(mutex_);
  return maybeCopy(findIn(secLevels_, level), copy);
}

void UserListItem::RemoveSecItem(const std::string& level) {
  // The key as add and get use it: an upper-cased key could never remove a
  // level stored in lower case.
  Unique lock(mutex_);
  secLevels_.erase(level);
}

void UserListItem::AddCusFaceItem(const CusFaceItemPtr& face) {
  if (!face) return;
  const std::string user = WexCommon::ToUpperCopy(face->GetUserId());
  const std::string gid = WexCommon::ToUpperCopy(face->GetGid());
  Unique lock(mutex_);
  faces_[user][gid] = face;
}

// Sets pack only when the face is found and not null; otherwise it keeps the caller's value, which
// should therefore be initialised before the call.
void UserListItem::RemoveCusFaceItem(const std::string& userId, const std::string& faceId, int32_t& pack) {
  const std::string user = WexCommon::ToUpperCopy(userId);
  const std::string gid = WexCommon::ToUpperCopy(faceId);
  Unique lock(mutex_);
  const auto faces = faces_.find(user);
  if (faces == faces_.end()) return;
  const auto face = faces->second.find(gid);
  if (face == faces->second.end()) return;
  if (face->second) pack = face->second->GetFilePack();
  faces->second.erase(face);
}

bool UserListItem::HasCusFaceItem(const std::string& userId, const std::string& faceId) const {
  Shared lock(mutex_);
  const auto faces = faces_.find(WexCommon::ToUpperCopy(userId));
  return faces != faces_.end() && faces->second.count(WexCommon::ToUpperCopy(faceId)) > 0;
}

// The whole key is upper-cased, so user, type and name all match without regard to case: u1, ui
// and Theme give "U1:UI:THEME".
std::string UserListItem::configKey(const std::string& userId, const std::string& type,
                                    const std::string& name) const {
  return WexCommon::ToUpperCopy(userId + ":" + type + ":" + name);
}

void UserListItem::AddUserConfigItem(const std::string& userId, const std::string& type,
                                     const std::string& name, const UserConfigItemPtr& item) {
  const std::string key = configKey(userId, type, name);
  Unique lock(mutex_);
  configs_[key] = item;
}

// Never returns null: a missing entry, or a null one stored by AddUserConfigItem, gives an empty
// item. The result is a fresh object carrying only the id and the value, so changing it does not
// affect the cache.
UserConfigItemPtr UserListItem::GetUserConfigItem(const std::string& userId, const std::string& type,
                                                  const std::string& name) const {
  auto result = std::make_shared<UserConfigItem>();
  const std::string key = configKey(userId, type, name);
  Shared lock(mutex_);
  if (const auto cached = findIn(configs_, key)) {
    result->SetCfgId(cached->GetCfgId());
    result->SetCfgDataValue(cached->GetCfgDataValue());
  }
  return result;
}

void UserListItem::RemoveUserConfigItem(const std::string& userId, const std::string& type,
                                        const std::string& name) {
  const std::string key = configKey(userId, type, name);
  Unique lock(mutex_);
  configs_.erase(key);
}

void UserListItem::AddAppItem(const AppItem& app) {
  const std::string key = WexCommon::ToUpperCopy(app.APP_ID);
  Lock lock(appsMutex_);
  apps_[key] = app;
}

void UserListItem::RemoveAppItem(const std::string& id) {
  const std::string key = WexCommon::ToUpperCopy(id);
  Lock lock(appsMutex_);
  apps_.erase(key);
}

// Returned by value, so the caller needs no lock afterwards; an unknown id gives a default
// AppItem, which has to be told apart by its content.
AppItem UserListItem::GetAppItem(const std::string& id) const {
  const std::string key = WexCommon::ToUpperCopy(id);
  Lock lock(appsMutex_);
  const auto found = apps_.find(key);
  return found == apps_.end() ? AppItem() : found->second;
}

// ---- user fields read on demand ---------------------------------------------------------

void UserListItem::AddUserBaseInfo(const UserBaseInfoPtr& info) {
  // The size test runs before the new entry is added, so the order list can reach kBaseInfoLimit +
  // 1 keys before the one at its front is dropped.
  if (!info) return;
  const std::string key = WexCommon::ToUpperCopy(info->GetUserId());
  Lock lock(baseInfoMutex_);
  if (baseInfoOrder_.size() > kBaseInfoLimit) {
    baseInfos_.erase(baseInfoOrder_.front());
    baseInfoOrder_.pop_front();
  }
  baseInfos_[key] = info;
  baseInfoOrder_.push_back(key);
}

UserBaseInfoPtr UserListItem::GetUserBaseInfo(const std::string& userId) const {
  const std::string key = WexCommon::ToUpperCopy(userId);
  Lock lock(baseInfoMutex_);
  return findIn(baseInfos_, key);
}

void UserListItem::RemoveUserBaseInfo(const std::string& userId) {
  const std::string key = WexCommon::ToUpperCopy(userId);
  Lock lock(baseInfoMutex_);
  baseInfos_.erase(key);
  // Removes the key from the order list too; left there, it would later evict a record added again
  // under the same id. This walks the whole list.
  baseInfoOrder_.remove(key);
}

// ---- codes, tokens, push settings ------------------------------------------------------

void UserListItem::TakeOverLiveRecords(const UserListItem& predecessor) {
  if (IsPublished() || &predecessor == this) return;
  live_ = predecessor.live_;
}

void UserListItem::AddLgToken(const std::string& userKey, const std::string& token) {
  const std::string key = WexCommon::ToUpperCopy(userKey);
  Lock lock(live_->mutex);
  // emplace leaves an existing token in place, whereas SetLgToken overwrites it.
  live_->lgTokens.emplace(key, token);
}

namespace {

// One bound for the whole process, applied to each code store separately. It is atomic because the
// stores read it under their own container's mutex, which the setter does not hold.
std::atomic<std::size_t> gSMSCodeStoreBytes{UserListItem::kSMSCodeStoreBytes};

// An estimate of the memory an entry takes: the text lengths plus a fixed share per entry. A null
// item counts only its key and that share.
std::size_t entryBytes(const std::string& key, const SMSCodeItemPtr& item) {
  std::size_t n = key.size() + UserListItem::kSMSCodeEntryBytes;
  if (item)
    n += item->GetGid().size() + item->GetCode().size() + item->GetMobile().size() + item->GetValidity().size() +
         item->GetCreated().size();
  return n;
}

// With an 11-character key and mobile and a 6-character code this gives 28 plus
// kSMSCodeEntryBytes.
std::size_t entryBytes(const std::string& key, const UserListItem::SMSLoginCode& code) {
  return key.size() + code.mobile.size() + code.code.size() + UserListItem::kSMSCodeEntryBytes;
}

}  // namespace

// Takes effect at the next put: a lowered bound does not shrink a store until something is added
// to it.
void UserListItem::SetSMSCodeStoreBytes(std::size_t bytes) { gSMSCodeStoreBytes = bytes; }
std::size_t UserListItem::SMSCodeStoreBytes() { return gSMSCodeStoreBytes.load(); }

// Stores a record as the newest entry and tells whether something was lost to the limits. With
// keep set, an entry already under the key wins and nothing changes. Otherwise the old entry goes
// first, so it is gone even if the new one proves too large. The caller holds the mutex of the
// live records.
template <typename Record>
bool UserListItem::CodeStore<Record>::put(const std::string& key, Record record, bool keep) {
  const auto found = byKey.find(key);
  if (found != byKey.end()) {
    if (keep) return false;
    erase(found);
  }
  // Measured before the record is moved into the map, and kept in the entry so that erase
  // subtracts exactly what was added.
  const std::size_t size = entryBytes(key, record);
  const std::size_t byteLimit = gSMSCodeStoreBytes.load();
  // An entry larger than the whole bound is not kept, and pushes none out.
  if (size > byteLimit) return true;
  bool dropped = false;
  // Drops from the oldest end until both limits hold. With a bound of 1000 bytes, 900 in use and
  // 200 to add, entries go until at most 800 remain. It ends at the latest with an empty store,
  // since the size was checked against the bound above.
  while (!byOrder.empty() && (byKey.size() >= kSMSCodeLimit || bytes + size > byteLimit)) {
    dropOldest();
    dropped = true;
  }
  const uint64_t order = next++;
  byOrder.emplace(order, key);
  byKey.emplace(key, Entry{std::move(record), order, size});
  bytes += size;
  return dropped;
}

// Keeps byKey, byOrder and bytes in step, so entries should leave byKey only through here. It
// relies on the stored size because take has already moved the record's content out.
template <typename Record>
void UserListItem::CodeStore<Record>::erase(typename std::unordered_map<std::string, Entry>::iterator entry) {
  bytes -= entry->second.bytes;
  byOrder.erase(entry->second.order);
  byKey.erase(entry);
}

template <typename Record>
void UserListItem::CodeStore<Record>::dropOldest() {
  const auto oldest = byOrder.begin();
  const auto entry = byKey.find(oldest->second);
  if (entry != byKey.end())
    erase(entry);
  else
    byOrder.erase(oldest);
}

// Moves the record out and deletes the entry under the same lock, so of two callers asking for one
// key only one gets it.
template <typename Record>
bool UserListItem::CodeStore<Record>::take(const std::string& key, Record& out) {
  const auto found = byKey.find(key);
  if (found == byKey.end()) return false;
  out = std::move(found->second.record);
  erase(found);
  return true;
}

// The pointer leads into the map and holds only while the mutex is held and the entry stays;
// GetSMSLoginCode copies the record before it lets go.
template <typename Record>
const Record* UserListItem::CodeStore<Record>::find(const std::string& key) const {
  const auto found = byKey.find(key);
  return found == byKey.end() ? nullptr : &found->second.record;
}

template <typename Record>
template <typename Expired>
std::size_t UserListItem::CodeStore<Record>::dropIf(Expired expired) {
  std::size_t dropped = 0;
  for (auto it = byOrder.begin(); it != byOrder.end();) {
    const auto entry = byKey.find(it->second);
    if (entry == byKey.end() || expired(entry->second.record)) {
      // Steps on before erasing, because erase removes the byOrder node the iterator stands on;
      // the iterators to other nodes of the map stay valid.
      ++it;
      if (entry != byKey.end())
        erase(entry);
      else
        byOrder.erase(std::prev(it));
      ++dropped;
    } else {
      ++it;
    }
  }
  // Each sweep re-arms the warning, even one that dropped nothing, so a store that fills up again
  // is logged again.
  warned = false;
  return dropped;
}

// Logs the first loss only and stays quiet until the next dropIf, so a flood of requests does not
// fill the log. The caller holds the mutex that guards warned.
void UserListItem::warnFull(bool dropped, bool& warned, const char* store) const {
  if (!dropped || warned) return;
  warned = true;
  WexUtils::Utils::instance().writeLog(WexUtils::WARN,
                                       "%1% of tenant %2% full (%3% numbers or %4% bytes): the oldest dropped", store,
                                       GetSSID(), kSMSCodeLimit, gSMSCodeStoreBytes.load());
}

void UserListItem::AddSMSCode(const std::string& id, const std::string& mobile, const std::string& code,
                              int32_t validitySeconds, const std::string& created) {
  auto item = std::make_shared<SMSCodeItem>();
  item->SetGid(id);
  item->SetCode(code);
  item->SetMobile(mobile);
  item->SetValidity(std::to_string(validitySeconds));
  item->SetCreated(created);
  // The lower-cased mobile is the key for storing, taking and returning alike; a new code for the
  // same number replaces the earlier one.
  const std::string key = WexCommon::ToLowerCopy(mobile);
  Lock lock(live_->mutex);
  warnFull(live_->smsCodes.put(key, std::move(item)), live_->smsCodes.warned, "SMS codes");
}

// Takes the code out of the store, so a second call for the same number gives null. A caller that
// did not use the code up hands it back through ReturnSMSCode.
SMSCodeItemPtr UserListItem::GetSMSCodeItem(const std::string& mobile) {
  const std::string key = WexCommon::ToLowerCopy(mobile);
  Lock lock(live_->mutex);
  SMSCodeItemPtr item;
  live_->smsCodes.take(key, item);
  return item;
}

void UserListItem::ReturnSMSCode(const SMSCodeItemPtr& item) {
  if (!item) return;
  const std::string key = WexCommon::ToLowerCopy(item->GetMobile());
  Lock lock(live_->mutex);
  // The true keeps a code that was stored for this number in the meantime, so an older one never
  // overwrites it. A code that does go back counts as the newest entry for eviction.
  warnFull(live_->smsCodes.put(key, item, true), live_->smsCodes.warned, "SMS codes");
}

void UserListItem::SetLgToken(const std::string& userKey, const std::string& token) {
  const std::string key = WexCommon::ToUpperCopy(userKey);
  Lock lock(live_->mutex);
  live_->lgTokens[key] = token;
}

std::string UserListItem::GetLgToken(const std::string& userKey) const {
  const std::string key = WexCommon::ToUpperCopy(userKey);
  Lock lock(live_->mutex);
  const auto found = live_->lgTokens.find(key);
  return found == live_->lgTokens.end() ? std::string() : found->second;
}

void UserListItem::AddSMSLoginCode(const std::string& mobile, const std::string& code, int32_t issued) {
  Lock lock(live_->mutex);
  warnFull(live_->smsLoginCodes.put(mobile, SMSLoginCode{mobile, code, issued}), live_->smsLoginCodes.warned,
           "SMS login codes");
}

// Unlike GetSMSCodeItem this leaves the code in the store, and the mobile is matched exactly as
// given. Without a match out is not changed.
bool UserListItem::GetSMSLoginCode(const std::string& mobile, SMSLoginCode& out) const {
  Lock lock(live_->mutex);
  const SMSLoginCode* found = live_->smsLoginCodes.find(mobile);
  if (found) out = *found;
  return found != nullptr;
}

std::size_t UserListItem::DropExpiredSMSCodes(int64_t nowMicros, int32_t loginCodeValidity) {
  const std::string now = std::to_string(nowMicros);
  // Login codes are compared in whole seconds. With a validity of 300, a code issued at 1000 is
  // kept at 1300 and dropped at 1301.
  const int64_t nowSeconds = nowMicros / 1000000;
  Lock lock(live_->mutex);
  return live_->smsCodes.dropIf([&](const SMSCodeItemPtr& item) { return !item || item->IsExpired(now); }) +
         live_->smsLoginCodes.dropIf(
             [&](const SMSLoginCode& code) { return nowSeconds - code.issued > loginCodeValidity; });
}

std::size_t UserListItem::SMSCodeCount() const {
  Lock lock(live_->mutex);
  return live_->smsCodes.byKey.size();
}

std::size_t UserListItem::SMSLoginCodeCount() const {
  Lock lock(live_->mutex);
  return live_->smsLoginCodes.byKey.size();
}

std::size_t UserListItem::SMSCodeBytes() const {
  Lock lock(live_->mutex);
  return live_->smsCodes.bytes;
}

std::size_t UserListItem::SMSLoginCodeBytes() const {
  Lock lock(live_->mutex);
  return live_->smsLoginCodes.bytes;
}

void UserListItem::SetPushTypeStatus(int64_t value) {
  Unique lock(mutex_);
  pushTypeStatus_ = value;
}

int64_t UserListItem::GetPushTypeStatus() const {
  Shared lock(mutex_);
  return pushTypeStatus_;
}

void UserListItem::AddPushUrl(const std::string& url) {
  Unique lock(mutex_);
  pushUrls_.insert(url);
}

void UserListItem::ClearPushUrls() {
  Unique lock(mutex_);
  pushUrls_.clear();
}

// Returns a copy, so the caller can go through the urls without holding the lock while others add
// or clear.
std::set<std::string> UserListItem::GetPushUrls() const {
  Shared lock(mutex_);
  return pushUrls_;
}

// ---- managers --------------------------------------------------------------------------

UserPackMgrPtr UserListItem::GetUserPackMgr() const {
  Shared lock(mutex_);
  return packs_;
}

void UserListItem::RemoveAddinPowers(const std::string& addinId) { powers_->RemoveAddinGrants(addinId); }

void UserListItem::RemoveRolePowers(const std::string& roleId) {
  // The role's addins are read before RemoveEmp, since the loop needs that list to remove the role
  // from the addin side as well.
  EmpIdSet addins;
  powers_->GetEmpAddins(roleId, addins);
  powers_->RemoveEmp(roleId);
  for (const auto& addin : addins) powers_->RemoveAddinEmp(addin, roleId);
}

// ---- building --------------------------------------------------------------------------

void UserListItem::BuildOrgTree() {
  // Only the pointers are copied, and the lock is released before GetOrgItem and AddOrgItem take
  // it again; std::shared_mutex must not be locked twice by one thread.
  OrgItemMap snapshot;
  {
    Shared lock(mutex_);
    snapshot = orgs_;
  }
  // Children gathered per parent, so each parent is copied and stored once.
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& entry : snapshot) {
    if (!entry.second || entry.second->ParentID().empty()) continue;
    // Grouped under the upper-cased parent id: D2 and D3 with parent "d1" both land under "D1".
    children[WexCommon::ToUpperCopy(entry.second->ParentID())].push_back(entry.second->OrgID());
  }
  for (const auto& parent : children) {
    const OrgItemPtr copy = GetOrgItem(parent.first, true);
    if (!copy) continue;  // a parent that is not loaded: its children are roots
    for (const auto& child : parent.second) copy->AddSubOrgId(child);
    AddOrgItem(copy);
  }
}

bool UserListItem::GenOrgItemXmlData() {
  OrgItemMap snapshot;
  {
    Shared lock(mutex_);
    snapshot = orgs_;
  }
  // Unpublished, the records are nobody else's: they build their parts in
  // place. Published, each is replaced by a copy that has them.
  const bool inPlace = !IsPublished();
  for (auto& entry : snapshot) {
    if (!entry.second) continue;
    if (inPlace) {
      // With the member part deferred only the head is built here; GenDeferredMemberXml supplies
      // the rest and has to run before publication.
      if (memberXmlDeferred_) {
        entry.second->GenOrgHeadXml();
      } else {
        entry.second->GenOrgXmlData();
      }
      continue;
    }
    // The rendering runs on the copies without the lock, so readers are held up only by the short
    // swap of pointers at the end.
    auto fresh = std::make_shared<OrgItem>(*entry.second);
    fresh->GenOrgXmlData();
    entry.second = std::move(fresh);
  }
  if (inPlace) return true;
  Unique lock(mutex_);
  for (auto& entry : snapshot)
    if (entry.second) orgs_[entry.first] = std::move(entry.second);
  return true;
}

void UserListItem::GenDeferredMemberXml() {
  // Does nothing once published, because it writes into the stored records themselves, which by
  // then others may be reading. Clearing the flag makes a second call a no-op and lets a later
  // GenOrgItemXmlData build departments in full.
  if (!memberXmlDeferred_ || IsPublished()) return;
  memberXmlDeferred_ = false;
  Shared lock(mutex_);
  for (const auto& entry : orgs_)
    if (entry.second) entry.second->GenUserMemberXml();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
