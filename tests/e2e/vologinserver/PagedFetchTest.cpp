// The stored notices fetched with 600 through the real login server, in
// front of the real organisation and message servers on the private
// MariaDB, in small pages so that a backlog of a few thousand notices takes
// hundreds of them: fetches on one slow connection each reach their end,
// and many of them at once stay under the connection's cap; and a fetch
// hands out the notices it counted, each once and nothing else, though a
// message held in the store among them while the count was taken is kept
// between its pages; and files that cannot be read ahead of the notices,
// however many, do not keep the count from them, nor do notices whose
// rows do not answer; and the count holds one notice at a time, not the
// whole backlog.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MessageServerRig.h"
#include "common/MessageStore.h"
#include "MsgLoginFront.h"
#include "core/TempDir.h"
#include "core/Wait.h"

namespace msge2e {
namespace {

constexpr int kBacklog = 3000;
// About 1.1 KiB a notice: the backlog is some 3.3 MiB, far more than the
// kernel's buffers of one connection hold, in pages of 16 KiB.
const std::string kSubject(1000, 's');

struct PagedFront {
  explicit PagedFront(std::vector<std::string> messageEnv = {},
                      std::vector<std::pair<std::string, std::string>> loginSettings = {}) {
    MsgRigOptions m;
    m.extraSettings = {{"LogLevel", "3"}};
    m.env = std::move(messageEnv);
    messages = std::make_unique<MessageServerRig>(m);
    messages->start();
    for (const char* u : {"alice", "bob", "carol"}) directory.addUser(u);
    LoginFront::writeUsers(*messages, directory);
    e2e::LoginFrontOptions o;
    o.listed = {{"5", messages->port}};
    for (const auto& u : directory.users()) o.users.push_back({u.second.id, u.second.login, u.second.name});
    o.loginSettings = {{"PageBytes", "16384"}, {"PageLowMark", "16384"}};
    for (auto& setting : loginSettings) o.loginSettings.push_back(std::move(setting));
    front = std::make_unique<e2e::LoginFront>(o);
  }

  std::string loginLog() const {
    return wextest::readFilesBelow(front->org->tree.file("bin/log/vologinserver"), std::size_t{1} << 26);
  }

  std::unique_ptr<MessageServerRig> messages;
  FakeDirectory directory;
  std::unique_ptr<e2e::LoginFront> front;
};

nio::ResponseBuffer messageFor(const std::string& to, const std::string& id, uint32_t sequence) {
  return frame(601, {to + "@T1", "Name " + to}, {{"MsgType", "0"}, {"MsgID", id}, {"Subject", kSubject}}, "body",
               sequence);
}

// Stores count messages from the client to bob, a window of answers ahead,
// numbered from first.
void storeForBob(wextest::KeepingClient& sender, int count, int first = 0) {
  int sent = 0, stored = 0;
  auto sendNext = [&] {
    sender.send(
        messageFor("bob", "BACKLOG-" + std::to_string(first + sent), static_cast<uint32_t>(1000 + sent)));
    ++sent;
  };
  while (sent < std::min(count, 200)) sendNext();
  while (stored < count) {
    auto r = sender.next(601, Millis(30000));
    ASSERT_TRUE(r) << stored << " stored of " << sent;
    ASSERT_EQ(0, r->flag_) << (r->params_.empty() ? "" : r->params_[0]);
    ++stored;
    if (sent < count) sendNext();
  }
}

// A send is answered on its own link while its notice goes on its
// receiver's, so the notices of the backlog's last messages may still be on
// their way when bob logs in, and those reach him live beside the fetches.
// One more message stored once he is online comes behind them on the same
// road (one link, one lane, in order): once its notice came, only the
// fetches bring him notices. It stays stored, the last of the backlog.
void passLiveNotices(PagedFront& rig, wextest::KeepingClient& bob, int backlog) {
  auto alice = rig.front->client("alice");
  ASSERT_NO_FATAL_FAILURE(storeForBob(*alice, 1, backlog - 1));
  const std::string last = "BACKLOG-" + std::to_string(backlog - 1);
  ASSERT_TRUE(bob.next(800, Millis(30000), [&](const nio::RequestBuffer& r) {
    return !r.params_.empty() && r.params_[0] == last;
  })) << "the last message's notice never came live";
}

TEST(PagedFetchTest, TwoFetchesOnOneSlowConnectionBothReachTheirEnd) {
  std::unique_ptr<PagedFront> rig;
  ASSERT_NO_THROW(rig = std::make_unique<PagedFront>());
  {
    auto alice = rig->front->client("alice");
    ASSERT_NO_FATAL_FAILURE(storeForBob(*alice, kBacklog - 1));
  }
  auto bob = rig->front->client("bob");
  ASSERT_NO_FATAL_FAILURE(passLiveNotices(*rig, *bob, kBacklog));
  bob->readSlowly(16 * 1024, 2u << 20);
  bob->send(frame(600, {}, {}, {}, 9));
  bob->send(frame(600, {}, {}, {}, 10));
  // The notices of a fetch carry no sequence of the client's: each of the
  // backlog comes twice, once by each.
  std::map<std::string, int> times;
  std::map<uint32_t, std::string> counts;
  std::size_t notices = 0;
  while (counts.size() < 2 || notices < 2u * kBacklog) {
    auto r = bob->read(Millis(30000));
    ASSERT_TRUE(r) << notices << " of " << 2 * kBacklog << " fetched; the connection "
                   << (bob->isOpen() ? "is open" : "ended");
    if (r->command_ == 600) {
      ASSERT_EQ(1u, r->params_.size());
      counts[r->sequence_] = r->params_[0];
    } else if (r->command_ == 800) {
      ++notices;
      ++times[r->params_.at(0)];
    }
  }
  EXPECT_EQ(std::to_string(kBacklog), counts[9]);
  EXPECT_EQ(std::to_string(kBacklog), counts[10]);
  EXPECT_EQ(static_cast<std::size_t>(kBacklog), times.size());
  for (const auto& t : times) EXPECT_EQ(2, t.second) << t.first;
  bob->send(frame(113, {}, {}, {}, 11));
  EXPECT_TRUE(bob->next(113, Millis(30000))) << "the connection was ended";
  EXPECT_EQ(rig->loginLog().find("bytes wait unsent"), std::string::npos);
}

// Each fetch on its own keeps the connection's queue under about a page
// and the low mark; many at once must not add theirs up past the cap of a
// client that reads.
TEST(PagedFetchTest, ManyFetchesOnOneSlowConnectionStayUnderItsCap) {
  constexpr int kSmallBacklog = 400;
  constexpr uint32_t kFetches = 16;
  std::unique_ptr<PagedFront> rig;
  ASSERT_NO_THROW(rig = std::make_unique<PagedFront>(std::vector<std::string>{},
                                                     std::vector<std::pair<std::string, std::string>>{
                                                         {"ClientQueueLimit", std::to_string(128 * 1024)}}));
  {
    auto alice = rig->front->client("alice");
    ASSERT_NO_FATAL_FAILURE(storeForBob(*alice, kSmallBacklog - 1));
  }
  auto bob = rig->front->client("bob");
  ASSERT_NO_FATAL_FAILURE(passLiveNotices(*rig, *bob, kSmallBacklog));
  bob->readSlowly(16 * 1024, 2u << 20);
  for (uint32_t i = 0; i < kFetches; ++i) bob->send(frame(600, {}, {}, {}, 100 + i));
  std::map<std::string, uint32_t> times;
  std::map<uint32_t, std::string> counts;
  std::size_t notices = 0;
  while (counts.size() < kFetches || notices < kFetches * kSmallBacklog) {
    auto r = bob->read(Millis(30000));
    ASSERT_TRUE(r) << notices << " of " << kFetches * kSmallBacklog << " fetched; the connection "
                   << (bob->isOpen() ? "is open" : "ended");
    if (r->command_ == 600) counts[r->sequence_] = r->params_.at(0);
    if (r->command_ == 800) {
      ++notices;
      ++times[r->params_.at(0)];
    }
  }
  for (const auto& c : counts) EXPECT_EQ(std::to_string(kSmallBacklog), c.second) << c.first;
  EXPECT_EQ(static_cast<std::size_t>(kSmallBacklog), times.size());
  for (const auto& t : times) EXPECT_EQ(kFetches, t.second) << t.first;
  bob->send(frame(113, {}, {}, {}, 11));
  EXPECT_TRUE(bob->next(113, Millis(30000))) << "the connection was ended";
  EXPECT_EQ(rig->loginLog().find("bytes wait unsent"), std::string::npos);
}

TEST(PagedFetchTest, AFetchHandsOutTheNoticesItCountedAndNoMore) {
  wextest::TempDir gate("pagedgate");
  const std::string gatePath = gate.path() + "/open";
  std::unique_ptr<PagedFront> rig;
  ASSERT_NO_THROW(rig = std::make_unique<PagedFront>(std::vector<std::string>{"WEX_TEST_KEY_GATE=" + gatePath +
                                                                                "|HELD-1"}));
  auto alice = rig->front->client("alice");
  ASSERT_NO_FATAL_FAILURE(storeForBob(*alice, kBacklog / 2));
  // A message whose notice is written while its commit is held: among the
  // others in delivery order, not deliverable when the count is taken, and
  // kept before the pages that reach its place.
  alice->send(messageFor("bob", "HELD-1", 99));
  ASSERT_TRUE(rig->messages->logged("a batch of the gated key waits at the test gate", Millis(30000)));
  {
    auto carol = rig->front->client("carol");
    ASSERT_NO_FATAL_FAILURE(storeForBob(*carol, kBacklog - kBacklog / 2, kBacklog / 2));
  }

  auto bob = rig->front->client("bob");
  bob->readSlowly(16 * 1024, 0);
  bob->send(frame(600, {}, {}, {}, 9));
  auto count = bob->next(600, Millis(30000));
  ASSERT_TRUE(count);
  ASSERT_EQ(1u, count->params_.size());
  EXPECT_EQ(std::to_string(kBacklog), count->params_[0]);
  // Bob reads nothing more until the held message is kept: the fetch waits
  // at its first pages meanwhile.
  std::ofstream(gatePath) << "open";
  auto held = alice->next(601, Millis(30000), [](const nio::RequestBuffer& r) { return r.sequence_ == 99; });
  ASSERT_TRUE(held);
  ASSERT_EQ(0, held->flag_);

  // From here on the notices of the first fetch, the held message's own
  // notice (kept while Bob is online, it goes to him live) and those of the
  // second fetch, which counts what the first left (nothing was
  // acknowledged). A fetch's notices carry no sequence of the client's.
  std::map<std::string, int> times;
  std::string again;
  auto backlogTimes = [&](int n) {
    std::size_t at = 0;
    for (const auto& t : times) at += t.first.rfind("BACKLOG-", 0) == 0 && t.second >= n;
    return at == static_cast<std::size_t>(kBacklog);
  };
  auto readUntil = [&](const std::function<bool()>& done) {
    while (!done()) {
      auto r = bob->read(Millis(30000));
      if (!r) return false;
      if (r->command_ == 800) ++times[r->params_.at(0)];
      if (r->command_ == 600 && r->sequence_ == 10) again = r->params_.at(0);
      if (r->command_ == 113) return true;
    }
    return true;
  };
  ASSERT_TRUE(readUntil([&] { return backlogTimes(1); })) << times.size() << " of the first fetch";
  bob->send(frame(600, {}, {}, {}, 10));
  ASSERT_TRUE(readUntil([&] { return !again.empty() && backlogTimes(2) && times["HELD-1"] >= 2; }))
      << times.size() << " notices, the held one " << times["HELD-1"] << " times";
  // Whatever of the first fetch was still on its way came before this.
  bob->send(frame(113, {}, {}, {}, 11));
  ASSERT_TRUE(readUntil([] { return false; }));
  EXPECT_EQ(std::to_string(kBacklog + 1), again);
  EXPECT_EQ(2, times["HELD-1"]) << "the first fetch handed out a notice beyond its count (or it never came live)";
  times.erase("HELD-1");
  for (const auto& t : times) EXPECT_EQ(2, t.second) << t.first;
}

// A fetch beyond those a connection may have waiting is answered 929 at
// once, behind the answer going on, not after it; the connection stays.
TEST(PagedFetchTest, AFetchBeyondTheWaitingBoundIsAnswered929AtOnce) {
  constexpr int kSmallBacklog = 200;
  std::unique_ptr<PagedFront> rig;
  ASSERT_NO_THROW(rig = std::make_unique<PagedFront>(
                      std::vector<std::string>{},
                      std::vector<std::pair<std::string, std::string>>{{"PagedFetchQueue", "1"}}));
  {
    auto alice = rig->front->client("alice");
    ASSERT_NO_FATAL_FAILURE(storeForBob(*alice, kSmallBacklog));
  }
  auto bob = rig->front->client("bob");
  bob->readSlowly(16 * 1024, 0);
  for (uint32_t i = 0; i < 3; ++i) bob->send(frame(600, {}, {}, {}, 9 + i));
  // The first goes, the second waits for it, the third is refused.
  std::map<uint32_t, std::string> counts;
  std::size_t notices = 0, beforeRefusal = 0;
  bool refused = false;
  while (counts.size() < 2 || notices < 2u * kSmallBacklog) {
    auto r = bob->read(Millis(30000));
    ASSERT_TRUE(r) << notices << " notices; the connection " << (bob->isOpen() ? "is open" : "ended");
    if (r->command_ == 800) ++notices;
    if (r->command_ != 600) continue;
    if (r->sequence_ == 11) {
      EXPECT_EQ(1, r->flag_);
      EXPECT_EQ(std::vector<std::string>{"929"}, r->params_);
      refused = true;
      beforeRefusal = notices;
    } else {
      counts[r->sequence_] = r->params_.at(0);
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_LT(beforeRefusal, static_cast<std::size_t>(kSmallBacklog)) << "refused only after the first fetch ended";
  EXPECT_EQ(std::to_string(kSmallBacklog), counts[9]);
  EXPECT_EQ(std::to_string(kSmallBacklog), counts[10]);
  bob->send(frame(113, {}, {}, {}, 12));
  EXPECT_TRUE(bob->next(113, Millis(30000))) << "the connection was ended";
}

// A page after the first that fails (its server killed between pages, so
// the page finds no link or loses it) ends the fetch quietly: the client
// has one answer to its 600, the count, never a second (929) after it, and
// its connection stays; the notices stay stored, and a 600 once the server
// is back counts and brings them.
TEST(PagedFetchTest, ALaterPageThatFailsEndsTheFetchQuietly) {
  std::unique_ptr<PagedFront> rig;
  ASSERT_NO_THROW(rig = std::make_unique<PagedFront>());
  {
    auto alice = rig->front->client("alice");
    ASSERT_NO_FATAL_FAILURE(storeForBob(*alice, kBacklog));
  }
  auto bob = rig->front->client("bob");
  bob->readSlowly(16 * 1024, 0);
  bob->send(frame(600, {}, {}, {}, 9));
  auto count = bob->next(600, Millis(30000));
  ASSERT_TRUE(count);
  ASSERT_EQ(0, count->flag_);
  ASSERT_EQ(std::to_string(kBacklog), count->params_.at(0));
  // Bob reads nothing meanwhile: the fetch waits at its first pages, far
  // from the backlog's end.
  rig->messages->server->signal(SIGKILL);
  const auto warned = [&] { return rig->loginLog().find("after its count") != std::string::npos; };
  std::set<std::string> fetched;
  bool quiet = false;
  int idle = 0;
  while (!quiet) {
    auto r = bob->read(Millis(500));
    if (!r) {
      ASSERT_TRUE(bob->isOpen()) << "the connection ended";
      quiet = warned();
      ASSERT_TRUE(quiet || ++idle < 60) << "the fetch neither went on nor ended; " << fetched.size() << " fetched";
      continue;
    }
    idle = 0;
    if (r->command_ == 600) FAIL() << "a second answer to the fetch: flag " << int(r->flag_) << " " << r->params_.at(0);
    if (r->command_ == 800) fetched.insert(r->params_.at(0));
  }
  EXPECT_LT(fetched.size(), static_cast<std::size_t>(kBacklog));
  bob->send(frame(113, {}, {}, {}, 11));
  for (;;) {
    auto r = bob->read(Millis(30000));
    ASSERT_TRUE(r) << "the connection " << (bob->isOpen() ? "is open" : "ended");
    if (r->command_ == 113) break;
    if (r->command_ == 600) FAIL() << "a second answer to the fetch: flag " << int(r->flag_) << " " << r->params_.at(0);
  }

  ASSERT_NO_THROW(rig->messages->restart());
  uint32_t sequence = 20;
  std::string again;
  ASSERT_TRUE(wextest::waitUntil(
      [&] {
        const uint32_t asked = ++sequence;
        bob->send(frame(600, {}, {}, {}, asked));
        auto r = bob->next(600, Millis(30000), [asked](const nio::RequestBuffer& f) { return f.sequence_ == asked; });
        if (!r || r->flag_ != 0) return false;
        again = r->params_.at(0);
        return true;
      },
      Millis(60000)))
      << "no fetch was answered once the message server was back";
  EXPECT_EQ(std::to_string(kBacklog), again) << "the notices not handed out are stored still";
  fetched.clear();
  while (fetched.size() < static_cast<std::size_t>(kBacklog)) {
    auto r = bob->read(Millis(30000));
    ASSERT_TRUE(r) << fetched.size() << " of " << kBacklog << " fetched again";
    if (r->command_ == 800) fetched.insert(r->params_.at(0));
  }
}

// bob's one notice folder, where the message server keeps his backlog.
std::string noticeFolderOfBob(const MessageServerRig& messages) {
  std::vector<std::string> folders;
  namespace bfs = boost::filesystem;
  for (bfs::recursive_directory_iterator it(messages.dataPath()), end; it != end; ++it)
    if (it->path().extension() == ".nte" && it->path().parent_path().parent_path().filename() == "notice" &&
        std::find(folders.begin(), folders.end(), it->path().parent_path().string()) == folders.end())
      folders.push_back(it->path().parent_path().string());
  EXPECT_EQ(1u, folders.size()) << "bob's notice folder";
  return folders.empty() ? std::string() : folders[0];
}

// Writes the notice as the message server would, to the path given.
void writeNotice(const std::string& path, uint16_t command, nio::ResponseBuffer notice) {
  wextest::TempDir side("notice");
  const TorvikServer::WexCommon::MessageStore store(side.path());
  ASSERT_TRUE(store.SaveNotifyMsg(command, "T", "sender", "R", "pc", "N", notice));
  const auto files = store.ListNoticeFiles("T", "R", "pc");
  ASSERT_EQ(1u, files.size());
  boost::filesystem::copy_file(files[0].path, path, boost::filesystem::copy_options::overwrite_existing);
}

// Stamps the file an hour ago: ahead of the notices written now.
void stampHourAgo(const std::string& path) {
  const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(0, ::futimens(fd, hourAgo));
  ::close(fd);
}

// bob fetches his notices: the count is that of the good ones stored for
// him, and each of them comes, none of the others.
void fetchGoodOnes(PagedFront& rig, int good) {
  auto bob = rig.front->client("bob");
  bob->send(frame(600, {}, {}, {}, 9));
  auto count = bob->next(600, Millis(30000));
  ASSERT_TRUE(count);
  ASSERT_EQ(std::to_string(good), count->params_.at(0));
  std::set<std::string> fetched;
  while (fetched.size() < static_cast<std::size_t>(good)) {
    auto r = bob->read(Millis(30000));
    ASSERT_TRUE(r) << fetched.size() << " of " << good << " fetched";
    if (r->command_ != 800) continue;
    EXPECT_EQ(0u, r->params_.at(0).rfind("BACKLOG-", 0)) << r->params_.at(0);
    fetched.insert(r->params_.at(0));
  }
}

// Empty notice files (as a power loss leaves them), more than a cursor
// names, stamped before the good ones: the fetch passes them over and
// still counts and hands out every good one.
TEST(PagedFetchTest, UnreadableNoticeFilesAheadDoNotHideTheGoodOnes) {
  constexpr int kGood = 300;
  constexpr int kEmpty = 600;
  std::unique_ptr<PagedFront> rig;
  ASSERT_NO_THROW(rig = std::make_unique<PagedFront>());
  {
    auto alice = rig->front->client("alice");
    ASSERT_NO_FATAL_FAILURE(storeForBob(*alice, kGood));
  }
  const std::string folder = noticeFolderOfBob(*rig->messages);
  ASSERT_FALSE(folder.empty());
  const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (int i = 0; i < kEmpty; ++i) {
    const std::string path = folder + "/EMPTY" + std::to_string(i) + ".nte";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(0, ::futimens(fd, hourAgo));
    ::close(fd);
  }

  ASSERT_NO_FATAL_FAILURE(fetchGoodOnes(*rig, kGood));
}

// Notices of a month whose rows do not answer (its table is broken), more
// than a cursor names, stamped before the good ones: they wait, and the
// fetch still counts and hands out every good one.
TEST(PagedFetchTest, NoticesWhoseRowsDoNotAnswerAheadDoNotHideTheGoodOnes) {
  constexpr int kGood = 300;
  constexpr int kWaiting = 600;
  // Sent in January 2090, whose table has no GID to ask.
  const std::string sentThen = "3788121600000000";
  std::unique_ptr<PagedFront> rig;
  ASSERT_NO_THROW(rig = std::make_unique<PagedFront>());
  rig->messages->tenant.exec("CREATE TABLE im_msg_209001 (BROKEN INT)");
  {
    auto alice = rig->front->client("alice");
    ASSERT_NO_FATAL_FAILURE(storeForBob(*alice, kGood));
  }
  const std::string folder = noticeFolderOfBob(*rig->messages);
  ASSERT_FALSE(folder.empty());
  for (int i = 0; i < kWaiting; ++i) {
    const std::string id = "WAITING-" + std::to_string(i);
    const std::string path = folder + "/" + id + ".nte";
    ASSERT_NO_FATAL_FAILURE(writeNotice(path, 800, frame(800, {id, "alice", "Alice", "0", sentThen}, {}, "body")));
    ASSERT_NO_FATAL_FAILURE(stampHourAgo(path));
  }

  ASSERT_NO_FATAL_FAILURE(fetchGoodOnes(*rig, kGood));
}

// A backlog of large notices: the count reads every one of them, yet the
// message server holds far less than the backlog meanwhile, and the fetch
// hands each out whole.
TEST(PagedFetchTest, TheCountHoldsFarLessThanABacklogOfLargeNotices) {
  constexpr int kLarge = 160;
  const std::string body(1u << 20, 'b');
  // The server's own growth beside one notice in hand: far below the
  // backlog's 160 MiB.
  constexpr long kAllowanceKb = 48l << 10;
  std::unique_ptr<PagedFront> rig;
  ASSERT_NO_THROW(rig = std::make_unique<PagedFront>());
  {
    auto alice = rig->front->client("alice");
    ASSERT_NO_FATAL_FAILURE(storeForBob(*alice, kLarge));
  }
  const std::string folder = noticeFolderOfBob(*rig->messages);
  ASSERT_FALSE(folder.empty());
  const TorvikServer::WexCommon::MessageStore reader(rig->messages->dataPath());
  int large = 0;
  for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it) {
    TorvikServer::WexCommon::StoredNotice notice;
    ASSERT_TRUE(reader.LoadNotifyMsg(it->path().string(), notice)) << it->path();
    ASSERT_EQ(800, notice.command);
    ASSERT_NO_FATAL_FAILURE(
        writeNotice(it->path().string(), 800, frame(800, notice.params, notice.headers, body)));
    ++large;
  }
  ASSERT_EQ(kLarge, large);

  auto bob = rig->front->client("bob");
  const long before = rig->messages->server->peakResidentKb();
  ASSERT_GT(before, 0);
  bob->send(frame(600, {}, {}, {}, 9));
  auto count = bob->next(600, Millis(60000));
  ASSERT_TRUE(count);
  ASSERT_EQ(std::to_string(kLarge), count->params_.at(0));
  const long counting = rig->messages->server->peakResidentKb();
  RecordProperty("resident_growth_kb", std::to_string(counting - before));
  EXPECT_LT(counting - before, kAllowanceKb)
      << "peak " << before << " KiB before the fetch, " << counting << " KiB once counted";
  std::set<std::string> fetched;
  while (fetched.size() < static_cast<std::size_t>(kLarge)) {
    auto r = bob->read(Millis(60000));
    ASSERT_TRUE(r) << fetched.size() << " of " << kLarge << " fetched";
    if (r->command_ != 800) continue;
    EXPECT_EQ(body.size(), r->content_.size());
    fetched.insert(r->params_.at(0));
  }
}

}  // namespace
}  // namespace msge2e
