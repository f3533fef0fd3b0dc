// The stored notices fetched with 600 through the real login server, in
// front of the real organisation and message servers on the private
// MariaDB, in small pages so that a backlog of a few thousand notices takes
// hundreds of them: two fetches on one slow connection page side by side,
// each to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MessageServerRig.h"
#include "MsgLoginFront.h"
#include "core/Wait.h"

namespace msge2e {
namespace {

constexpr int kBacklog = 3000;
// About 1.1 KiB a notice: the backlog is some 3.3 MiB, far more than the
// kernel's buffers of one connection hold, in pages of 16 KiB.
const std::string kSubject(1000, 's');

struct PagedFront {
  PagedFront() {
    MsgRigOptions m;
    m.extraSettings = {{"LogLevel", "3"}};
    messages = std::make_unique<MessageServerRig>(m);
    messages->start();
    for (const char* u : {"alice", "bob"}) directory.addUser(u);
    LoginFront::writeUsers(*messages, directory);
    e2e::LoginFrontOptions o;
    o.listed = {{"5", messages->port}};
    for (const auto& u : directory.users()) o.users.push_back({u.second.id, u.second.login, u.second.name});
    o.loginSettings = {{"PageBytes", "16384"}, {"PageLowMark", "16384"}};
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

// Stores count messages from the client to bob, a window of answers ahead.
void storeForBob(wextest::KeepingClient& sender, int count) {
  int sent = 0, stored = 0;
  auto sendNext = [&] {
    sender.send(messageFor("bob", "BACKLOG-" + std::to_string(sent), static_cast<uint32_t>(1000 + sent)));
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

TEST(PagedFetchTest, TwoFetchesOnOneSlowConnectionBothReachTheirEnd) {
  std::unique_ptr<PagedFront> rig;
  ASSERT_NO_THROW(rig = std::make_unique<PagedFront>());
  {
    auto alice = rig->front->client("alice");
    ASSERT_NO_FATAL_FAILURE(storeForBob(*alice, kBacklog));
  }
  auto bob = rig->front->client("bob");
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

}  // namespace
}  // namespace msge2e
