// 600 (the pending notices of the requester's platform) and 604 (one of
// them acknowledged). A notice of a message is handed out only once the
// message has its rows. A login server may ask for the notices in pages
// (PagedAnswer), each asked for once its client has read most of the last:
// a backlog of any size then reaches a slow client whole.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "MessageHandlers.h"
#include "MsgSettings.h"
#include "common/PagedAnswer.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

// A notice file as the listing found it, what it announces (a stored
// message's notice: 800 of a one-to-one or mass message, 804 of a group
// message) and, while it is needed, the notice itself.
struct PendingNotice {
  WexCommon::NoticeFile file;
  WexCommon::StoredNotice notice;
  std::string msgId, month;  // month empty for a group message
  bool ofMessage = false;
};

namespace {

// Where a notice stands in delivery order: its last write, then its inode,
// as the file system's clock is coarse and equal times are common. A
// page's end is such a place, which a later listing finds again.
struct Place {
  int64_t ns = 0;
  uint64_t inode = 0;
};

bool before(const Place& a, const Place& b) { return a.ns != b.ns ? a.ns < b.ns : a.inode < b.inode; }

Place placeOf(const PendingNotice& p) { return Place{p.file.writtenNs, p.file.inode}; }

bool samePlace(const Place& a, const Place& b) { return a.ns == b.ns && a.inode == b.inode; }

// The file system's clock as it stamps a file it writes now: a notice
// written after this reading is stamped no earlier, where files are stamped
// finer than in whole seconds.
int64_t stampNowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The mark of a count whose clock was read at `now`, before the listing.
// Where every listed notice is stamped in whole seconds (ext3, ext4 with
// small inodes, some network mounts, which round as they please), one
// written after the reading may be stamped up to a second before it: the
// mark is then the whole second less one more, so the counted notices of
// the last second or two are named. Where stamps are finer a notice written
// later stamps at or after the reading, and a wider mark would only make a
// burst stored just before the fetch overflow the names and end its count.
int64_t markOf(int64_t now, const std::vector<PendingNotice>& listed) {
  constexpr int64_t kSecond = 1000000000;
  for (const PendingNotice& p : listed)
    if (p.file.writtenNs % kSecond != 0) return now;
  return (now / kSecond - 1) * kSecond;
}

// A page's end as the next request brings it back: the place after which
// the next page starts, the last notice counted when the fetch began, and
// how many of those counted are still to go. A fetch hands out what it
// counted, each once, and nothing else: a notice whose message was not kept
// yet when the count was taken (it goes out live once kept, or waits for
// the next fetch) is named among those to pass over (skip); one written
// since may stand among those counted, as the clock is coarse and inodes
// are reused, but it is stamped no earlier than the mark read before the
// listing, and of those so stamped only the ones counted (tie) go.
struct Cursor {
  Place after, last;
  uint64_t left = 0;
  int64_t mark = std::numeric_limits<int64_t>::max();
  std::vector<Place> skip, tie;  // in place order, all after `after`
};

// The most notices either list names; a count that would need more ends
// before the notice that would pass it (the rest wait for the next fetch).
constexpr std::size_t kMaxNamed = 512;

void appendPlaces(std::string& text, const std::vector<Place>& places) {
  text += ':';
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(places[i].ns) + "." + std::to_string(places[i].inode);
  }
}

std::string cursorText(const Cursor& c) {
  std::string text = std::to_string(c.after.ns) + "." + std::to_string(c.after.inode) + "." +
                     std::to_string(c.last.ns) + "." + std::to_string(c.last.inode) + "." + std::to_string(c.left) +
                     "." + std::to_string(c.mark);
  appendPlaces(text, c.skip);
  appendPlaces(text, c.tie);
  return text;
}

bool parsePlaces(const std::string& text, std::vector<Place>& places) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    long long ns = 0;
    unsigned long long inode = 0;
    char tail = 0;
    if (std::sscanf(text.substr(at, end - at).c_str(), "%lld.%llu%c", &ns, &inode, &tail) != 2) return false;
    places.push_back(Place{ns, inode});
    at = end + 1;
  }
  return places.size() <= kMaxNamed;
}

bool parseCursor(const std::string& text, Cursor& c) {
  const std::size_t lists = text.find(':');
  const std::string head = text.substr(0, lists);
  long long afterNs = 0, lastNs = 0, mark = 0;
  unsigned long long afterInode = 0, lastInode = 0, left = 0;
  char tail = 0;
  const int fields = std::sscanf(head.c_str(), "%lld.%llu.%lld.%llu.%llu.%lld%c", &afterNs, &afterInode, &lastNs,
                                 &lastInode, &left, &mark, &tail);
  c.after = Place{afterNs, afterInode};
  c.last = Place{lastNs, lastInode};
  c.left = left;
  // A cursor of a message server before the lists (one of two behind a
  // login server during an upgrade): the range and the number alone.
  if (fields == 5 && lists == std::string::npos) return true;
  if (fields != 6 || lists == std::string::npos) return false;
  c.mark = mark;
  const std::size_t second = text.find(':', lists + 1);
  if (second == std::string::npos) return false;
  return parsePlaces(text.substr(lists + 1, second - lists - 1), c.skip) && parsePlaces(text.substr(second + 1), c.tie);
}

bool named(const std::vector<Place>& places, const Place& at) {
  const auto it = std::lower_bound(places.begin(), places.end(), at, before);
  return it != places.end() && samePlace(*it, at);
}

// Whether a notice listed for a later page is one the count took.
bool counted(const Cursor& c, const Place& at) {
  if (!before(c.after, at) || before(c.last, at)) return false;
  return at.ns >= c.mark ? named(c.tie, at) : !named(c.skip, at);
}

// The cursor of the page that ends after `after`: the lists keep what is
// still ahead.
std::string cursorAfter(Cursor c, const Place& after) {
  c.after = after;
  for (std::vector<Place>* places : {&c.skip, &c.tie})
    places->erase(places->begin(), std::upper_bound(places->begin(), places->end(), after, before));
  return cursorText(c);
}

// Reads the notice and what it announces; false when it cannot be read.
bool load(const WexCommon::MessageStore& store, PendingNotice& p) {
  if (!store.LoadNotifyMsg(p.file.path, p.notice)) return false;
  const auto& params = p.notice.params;
  if (p.notice.command == 800) {
    p.ofMessage = true;
    p.msgId = params.empty() ? std::string() : params[0];
    p.month = MessageDB::MonthOf(params.size() > 4 ? WexCommon::ParseLeadingInt(params[4]) : 0);
  } else if (p.notice.command == 804) {
    p.ofMessage = true;
    p.msgId = params.size() > 2 ? params[2] : std::string();
  }
  return true;
}

// Frees what the notice holds. Assigning an empty notice would not: a
// string assigned a short one keeps its buffer.
void letGo(WexCommon::StoredNotice& notice) { const WexCommon::StoredNotice gone(std::move(notice)); }

// Those of the notices that could be read; the others are passed over.
// With `whole` false each keeps only what it announces, its text let go as
// soon as it is read: a count then holds one notice at a time, not the
// user's whole backlog.
void loadAll(const WexCommon::MessageStore& store, std::vector<PendingNotice>& notices, bool whole) {
  notices.erase(std::remove_if(notices.begin(), notices.end(),
                               [&](PendingNotice& p) {
                                 const bool read = load(store, p);
                                 if (!whole) letGo(p.notice);
                                 return !read;
                               }),
                notices.end());
}

// What a notice takes of a page, about.
uint64_t noticeBytes(const WexCommon::StoredNotice& notice) {
  uint64_t bytes = notice.body.size() + 64;
  for (const std::string& p : notice.params) bytes += p.size() + 1;
  for (const auto& h : notice.headers) bytes += h.first.size() + h.second.size() + 2;
  return bytes;
}

}  // namespace

void MsgGOMHandler::keepDeliverable(const WexCommon::MessageStore& store, const std::string& ssid,
                                    std::vector<PendingNotice>& notices, std::vector<PendingNotice>* waiting) {
  std::map<std::string, std::vector<std::string>> byMonth;
  std::vector<std::string> groupIds;
  for (const PendingNotice& p : notices) {
    if (!p.ofMessage) continue;
    if (p.month.empty())
      groupIds.push_back(p.msgId);
    else
      byMonth[p.month].push_back(p.msgId);
  }
  // A notice is written before its message's rows, which make the message
  // (files first, then the commit that acknowledges them): one whose
  // message has no row is of a send not kept yet, or never, and is not
  // handed out. Where the rows could not be asked, the notices wait.
  std::set<std::string> kept;
  std::set<std::string> unknownMonths;
  for (const auto& month : byMonth)
    if (!messageDB().KeptMsgIds(ssid, month.first, month.second, kept)) unknownMonths.insert(month.first);
  const bool groupsKnown = groupIds.empty() || messageDB().KeptGroupMsgIds(ssid, groupIds, kept);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<PendingNotice> out;
  out.reserve(notices.size());
  for (PendingNotice& p : notices) {
    if (!p.ofMessage) {
      out.push_back(std::move(p));
      continue;
    }
    if (p.month.empty() ? !groupsKnown : unknownMonths.count(p.month) > 0) {
      if (waiting) waiting->push_back(std::move(p));
      continue;
    }
    if (kept.count(WexCommon::ToUpperCopy(p.msgId))) {
      out.push_back(std::move(p));
      continue;
    }
    if (now - p.file.writtenAt >= MsgSettings::instance().orphanNoticeSeconds && store.RemoveNoticeFile(p.file))
      utils_->writeLog(WexUtils::WARN, "MsgGOMHandler: notice %1% of a message never kept is removed", p.file.path);
  }
  if (!unknownMonths.empty() || !groupsKnown)
    utils_->writeLog(WexUtils::WARN, "MsgGOMHandler: the rows of tenant %1% did not answer; its notices of messages wait",
                     ssid);
  notices.swap(out);
}

void MsgGOMHandler::sendNotice(WexCommon::StoredNotice& notice) {
  const std::string deviceType = getProperty("_platform_");
  const std::string ssid = WexCommon::ToUpperCopy(getProperty("_ssid_"));
  const std::string userId = WexCommon::ToUpperCopy(getProperty("_userid_"));
  resetResponse();
  setCommand(notice.command);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  response_buffer_->params_ = std::move(notice.params);
  response_buffer_->headers_ = std::move(notice.headers);
  setContent(notice.body);
  setProperty("_ssid_", ssid);
  setProperty("_userid_", userId);
  setProperty("_platform_", deviceType);
  sendResponse();
}

void MsgGOMHandler::HandleBody() {
  const std::string ssid = getProperty("_ssid_");
  const WexCommon::MessageStore store = messageStore();
  // Read before the listing: what is stamped earlier was there to be listed.
  const int64_t readBeforeListing = stampNowNs();
  std::vector<PendingNotice> notices;
  for (WexCommon::NoticeFile& file :
       store.ListNoticeFiles(ssid, getProperty("_userid_"), WexCommon::platformOfDeviceType(getProperty("_platform_")))) {
    notices.emplace_back();
    notices.back().file = std::move(file);
  }
  std::stable_sort(notices.begin(), notices.end(),
                   [](const PendingNotice& a, const PendingNotice& b) { return before(placeOf(a), placeOf(b)); });
  const int64_t mark = markOf(readBeforeListing, notices);
  auto sendCount = [&](std::size_t count, bool more) {
    resetResponse();
    setCommand(request_buffer_->command_);
    setErrorFlag(request_buffer_->flag_);
    setSequence(request_buffer_->sequence_);
    addParam(std::to_string(count));
    if (more) setProperty(WexCommon::kPageMore, "1");
    sendResponse();
  };

  WexCommon::PagedAnswer page(*request_buffer_);
  if (!page.paged()) {
    // Every file is read before the count goes out, so the count is the
    // number of notices that follow.
    loadAll(store, notices, true);
    keepDeliverable(store, ssid, notices);
    sendCount(notices.size(), false);
    for (PendingNotice& p : notices) sendNotice(p.notice);
    return;
  }

  if (page.from().empty()) {
    // The count first, of the notices that follow: every file is read once
    // to tell (keeping only what it announces), and again when its page
    // goes out. One that cannot be read is not named to be passed over: a
    // later page fails to read it as well and passes it over anyway, and
    // many such files (empty after a power loss) would fill the list. So
    // with a notice whose message's rows did not answer: a later page
    // passes it over while they still do not, and hands it out once they do.
    loadAll(store, notices, false);
    std::vector<Place> read;
    read.reserve(notices.size());
    for (const PendingNotice& p : notices) read.push_back(placeOf(p));
    std::vector<PendingNotice> waiting;
    keepDeliverable(store, ssid, notices, &waiting);
    std::vector<Place> unanswered;
    unanswered.reserve(waiting.size());
    for (const PendingNotice& p : waiting) unanswered.push_back(placeOf(p));
    std::vector<Place> listed;
    listed.reserve(read.size() - unanswered.size());
    std::set_difference(read.begin(), read.end(), unanswered.begin(), unanswered.end(), std::back_inserter(listed),
                        before);
    Cursor cursor;
    cursor.mark = mark;
    std::size_t keep = notices.size();
    // Up to the last counted: a counted notice stamped at the mark or later
    // is named to be taken, a listed one not counted before it to be passed.
    for (std::size_t at = 0, next = 0; at < listed.size() && next < notices.size(); ++at) {
      const bool taken = samePlace(listed[at], placeOf(notices[next]));
      const bool late = listed[at].ns >= mark;
      std::vector<Place>* const list = taken && late ? &cursor.tie : !taken && !late ? &cursor.skip : nullptr;
      if (list && list->size() == kMaxNamed) {
        keep = next;
        break;
      }
      if (list) list->push_back(listed[at]);
      if (taken) ++next;
    }
    notices.resize(keep);
    sendCount(notices.size(), !notices.empty());
    if (notices.empty()) return;
    cursor.last = placeOf(notices.back());
    for (std::size_t i = 0; i < notices.size(); ++i) {
      if (!store.LoadNotifyMsg(notices[i].file.path, notices[i].notice)) continue;
      page.addBytes(noticeBytes(notices[i].notice));
      sendNotice(notices[i].notice);
      letGo(notices[i].notice);
      if (page.full() && i + 1 < notices.size()) {
        cursor.left = notices.size() - (i + 1);
        WexCommon::PagedAnswer::endPage(*this, cursorAfter(cursor, placeOf(notices[i])));
        return;
      }
    }
    WexCommon::PagedAnswer::endPage(*this, std::string());
    return;
  }

  // A later page: the notices the count took, in order up to the page's
  // size, of which those that may be handed out go, up to the number of the
  // count still to go.
  Cursor cursor;
  if (!parseCursor(page.from(), cursor)) {
    WexCommon::PagedAnswer::endPage(*this, std::string());
    return;
  }
  notices.erase(std::remove_if(notices.begin(), notices.end(),
                               [&](const PendingNotice& p) { return !counted(cursor, placeOf(p)); }),
                notices.end());
  std::vector<PendingNotice> chunk;
  std::size_t next = 0;
  Place after = cursor.after;
  while (next < notices.size() && !page.full() && chunk.size() < cursor.left) {
    PendingNotice& p = notices[next++];
    after = placeOf(p);
    if (!load(store, p)) continue;
    page.addBytes(noticeBytes(p.notice));
    chunk.push_back(std::move(p));
  }
  keepDeliverable(store, ssid, chunk);
  for (PendingNotice& p : chunk) sendNotice(p.notice);
  cursor.left -= chunk.size();
  WexCommon::PagedAnswer::endPage(
      *this, next < notices.size() && cursor.left > 0 ? cursorAfter(cursor, after) : std::string());
}

void ACKHandler::HandleBody() {
  const std::string name = getParam(0);
  if (!WexCommon::IsPlainName(name)) {
    sendErrorReply(201);
    return;
  }
  DeleteNotifyMsg(getProperty("_ssid_"), getProperty("_userid_"), name,
                  WexCommon::platformOfDeviceType(getProperty("_platform_")));
  resetResponse();
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(0);
  addParam(name);
  sendResponse();
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
