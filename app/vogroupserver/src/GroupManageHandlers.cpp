// The commands that make, hand over, dissolve and fill groups: 401, 407,
// 404 and 417. Each reads what it needs first, writes in one transaction,
// and announces and answers only after the commit, so an error reply means
// nothing changed.
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "GroupHandlers.h"
#include "common/StorePaths.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOGroupServer {

namespace {

using WexCommon::CompareNoCase;
using WexCommon::ToUpperCopy;

// The limit is compared with the string's size, so it counts bytes, not characters: 33 characters
// of three bytes each are 99 bytes and pass, 34 are 102 and get 201.
constexpr std::size_t kMaxGroupNameBytes = 100;
// A tenant holds at most this many groups.
constexpr int64_t kMaxGroupsPerTenant = 50000;

// Built in parseInvitees once its checks passed, so neither part is empty and the id is a plain
// name; the insert statements and notices below rely on that.
struct Invitee {
  std::string id;
  std::string nick;
};

// The entries "id;nick" of a user list separated by "|": both parts given,
// the id a plain name (it names the user's notice folders), each user once
// with case ignored, and none that skip names.
template <typename Skip>
std::vector<Invitee> parseInvitees(const std::string& list, Skip skip) {
  // For "u1;Ann|U1;Bob|u2|;Eve" the result is u1 with the nick Ann alone: U1 repeats u1, u2 has no
  // semicolon and the last entry has no id. Bad entries are dropped silently, so the result may be
  // empty.
  std::vector<Invitee> out;
  std::set<std::string> seen;
  for (const std::string& entry : WexUtils::Utils::instance().splitString(list, "|")) {
    const auto cut = entry.find(';');
    if (cut == std::string::npos) continue;
    // The cut is at the first semicolon, so a nick may contain further ones: "u1;a;b" gives the
    // nick "a;b".
    Invitee who{entry.substr(0, cut), entry.substr(cut + 1)};
    if (who.id.empty() || who.nick.empty() || !WexCommon::IsPlainName(who.id) || skip(who.id)) continue;
    // The first entry of a user wins. The upper-case form is just the key for comparing; the id is
    // kept as the client spelled it.
    if (!seen.insert(ToUpperCopy(who.id)).second) continue;
    out.push_back(std::move(who));
  }
  return out;
}

// Count and insert of one tenant's groups run one at a time, so two
// creations cannot pass the limit together.
std::mutex& creationLock(const std::string& tenant) {
  // The guard covers the map alone and is free again before the caller locks the tenant's mutex,
  // so a slow creation in one tenant holds up no other. Entries are not erased, which keeps the
  // returned reference valid. The locks order the creations of this process.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> hold(guard);
  std::unique_ptr<std::mutex>& lock = locks[ToUpperCopy(tenant)];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

}  // namespace

// ---- 401 ------------------------------------------------------------------------------

void AddGroupHandler::HandleBody() {
  if (!hasParams(2)) return;
  const std::string type = getParam(0);
  const std::string name = getParam(1);
  const std::string ssid = tenant();
  const std::string me = requester();
  const std::string date = WexCommon::NowMicrosText();
  const std::string groupId = utils_->randUuidToString();
  if (name.size() > kMaxGroupNameBytes) {
    utils_->writeLog(WexUtils::ERROR, "Group name too long  %1%", name);
    sendErrorReply(201);
    return;
  }
  // Everything that can refuse the request comes before the first write.
  if (utils_->splitString(getProperty("ssids"), ",").empty()) {
    sendErrorReply(201);
    return;
  }
  std::string typeValue, visitorAce, joinAce;
  if (!AsDecimalInt(type, typeValue) || !AsDecimalInt(getProperty("vistace"), visitorAce, "0") ||
      !AsDecimalInt(getProperty("joinace"), joinAce, "0")) {
    sendErrorReply(201);
    return;
  }
  // The requester is skipped because the creator gets a member row of their own below; an entry
  // naming them would otherwise insert a second one.
  const std::vector<Invitee> invited =
      parseInvitees(getProperty("ssid1_userinfos"), [this](const std::string& id) { return isRequester(id); });

  // All statements are prepared before the tenant's lock is taken, so that the lock spans no more
  // than the count and the commit.
  std::vector<std::string> statements;
  statements.push_back(GroupDB::InsertGroupStatement(
      WexCommon::SysDataMgr::instance().GetDbSettings().dbtype, groupId, name, getProperty("Desc"), typeValue,
      me, getProperty("_username_"), date, visitorAce, joinAce, getProperty("tag"), getProperty("pic"),
      getProperty("usercount")));
  statements.push_back(GroupDB::InsertMemberStatement(groupId, me, getProperty("_username_"), date));
  for (const Invitee& who : invited) statements.push_back(GroupDB::InsertMemberStatement(groupId, who.id, who.nick, date));
  {
    // The commit has to happen under the lock, since the next creation's count must already see
    // this group. Without it, two requests could both count 49999 and leave 50001 groups.
    std::lock_guard<std::mutex> hold(creationLock(ssid));
    int64_t groups = 0;
    if (!groupDB().CountGroups(ssid, groups)) {
      sendErrorReply(501);
      return;
    }
    // With 49999 groups one more is allowed, with 50000 the request gets 720 and nothing is
    // written.
    if (groups >= kMaxGroupsPerTenant) {
      sendErrorReply(720);
      return;
    }
    if (!write(statements)) return;
  }

  GroupEventInfo info;
  info.groupId = groupId;
  info.groupName = name;
  info.createDate = date;
  info.personId = me;
  info.personName = getProperty("_username_");
  info.personTenant = ssid;
  info.groupType = typeValue;
  info.description = getProperty("Desc");
  info.picture = getProperty("pic");
  info.flag = "0";
  info.userCount = getProperty("usercount");
  // The type goes back as the client sent it, while the row and the notices carry the converted
  // typeValue.
  reply({type, name, groupId, date});
  // The creator counts too: three accepted invitees make 4, and each receiver is told the same
  // number.
  const int32_t members = static_cast<int32_t>(invited.size()) + 1;
  NotifyGroupCreated(me, ssid, date, info, OtherPlatformsMask(getProperty("_platform_")), members);
  for (const Invitee& who : invited) NotifyGroupCreated(who.id, ssid, date, info, 3, members);
}

// ---- 407 ------------------------------------------------------------------------------

void ChangeGroupOwnerHandler::HandleBody() {
  if (!hasParams(1)) return;
  const std::string groupId = getParam(0);
  GroupRow row;
  std::vector<MemberRow> members;
  // The order matters: checkOwner reads the row that loadGroup filled. Whichever step fails has
  // already sent its error, so the handler just returns.
  if (!loadGroup(groupId, row) || !checkOwner(row) || !loadMembers(groupId, members)) return;
  const std::string ownerId = getProperty("OwID");
  const std::string ownerName = getProperty("OwName");
  if (!write({"UPDATE hs_group SET GROUP_CREATE_ID = " + WexCommon::SqlQuoted(ownerId) +
              ", GROUP_CREATE_NAME = " + WexCommon::SqlQuoted(ownerName) +
              " WHERE GROUP_ID = " + WexCommon::SqlQuoted(groupId)}))
    return;
  // The person in the notice is the new owner, not the requester who hands the group over; the
  // group's name comes from the row read before the update, which leaves it unchanged.
  GroupEventInfo info;
  info.groupId = groupId;
  info.groupName = row.name;
  info.personId = ownerId;
  info.personName = ownerName;
  info.personTenant = getProperty("OwSSID");
  const std::string ssid = tenant();
  // fanOut calls the lambda before it returns, so capturing the locals by reference is sound here
  // and in the other handlers.
  fanOut(members, [&](const std::string& receiver, int32_t mask) { NotifyOwnerChanged(receiver, ssid, info, mask); });
  reply({groupId, ownerId});
}

// ---- 404 ------------------------------------------------------------------------------

void DisbandGroupHandler::HandleBody() {
  if (!hasParams(2)) return;
  const std::string groupId = getParam(0);
  GroupRow row;
  std::vector<MemberRow> members;
  // The members must be read before the delete: they are the receivers of the notice, and after
  // the commit their rows are gone.
  if (!loadGroup(groupId, row) || !checkOwner(row) || !loadMembers(groupId, members)) return;
  // The member rows go before the group's row.
  if (!write({GroupDB::DeleteAllMembersStatement(groupId), GroupDB::DeleteGroupStatement(groupId)})) return;
  GroupEventInfo info;
  info.groupId = groupId;
  // The name in the notice and in the reply is the request's second parameter, not the one in the
  // group's row.
  info.groupName = getParam(1);
  const std::string ssid = tenant();
  fanOut(members, [&](const std::string& receiver, int32_t mask) { NotifyGroupDisbanded(receiver, ssid, info, mask); });
  reply({groupId, getParam(1)});
}

// ---- 417 ------------------------------------------------------------------------------

void InviteGroupMemberHandler::HandleBody() {
  if (!hasParams(2)) return;
  const std::string groupId = getParam(0);
  const std::string ssid = tenant();
  const std::string joinDate = WexCommon::NowMicrosText();
  GroupRow row;
  if (!loadGroup(groupId, row)) return;
  // Anybody in the group may invite to a group of type "2"; elsewhere the
  // owner and the administrators.
  if (row.type == "2") {
    if (!checkMember(groupId)) return;
  } else if (!checkOwnerOrAdmin(groupId, row)) {
    return;
  }
  std::vector<MemberRow> members;
  if (!loadMembers(groupId, members)) return;
  // People already in the group are left out with case ignored, so they get no second row and do
  // not count twice against the capacity.
  const std::vector<Invitee> added = parseInvitees(getProperty("ssid1_userinfos"), [&](const std::string& id) {
    for (const MemberRow& m : members)
      if (CompareNoCase(m.userId, id) == 0) return true;
    return false;
  });
  // The capacity is the number stored as text in the group's row. With a capacity of 10 and 8
  // members, a list of three that names one present member adds two and just fits; three new ones
  // make 11 and the whole invitation gets 720, with nobody added.
  const int64_t capacity = WexCommon::ParseLeadingInt(row.userCount);
  if (static_cast<int64_t>(members.size() + added.size()) > capacity) {
    sendErrorReply(720);
    return;
  }
  std::vector<std::string> statements;
  for (const Invitee& who : added) statements.push_back(GroupDB::InsertMemberStatement(groupId, who.id, who.nick, joinDate));
  // When no one new is left the write is skipped, but the request still succeeds, and the reply
  // and the members' notice go out.
  if (!statements.empty() && !write(statements)) return;

  GroupEventInfo info = GroupInfoOf(groupId, row, ssid);
  // Set after GroupInfoOf, whose result would otherwise replace the name taken from the request.
  info.groupName = getParam(1);
  reply({groupId, getParam(1)});
  const int32_t count = static_cast<int32_t>(members.size() + added.size());
  for (const Invitee& who : added) NotifyAddedToGroup(who.id, ssid, joinDate, info, count);
  // The list was read before the insert, so the users just added are not in it and get the notice
  // above instead of both.
  fanOut(members, [&](const std::string& receiver, int32_t mask) { NotifyMembersAdded(receiver, ssid, joinDate, mask); });
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
