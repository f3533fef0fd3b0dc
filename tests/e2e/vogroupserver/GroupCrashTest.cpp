// Acknowledged means kept for group messages, under load through the real
// login and organisation servers, the message server beside the group
// server on one store as ./run.sh runs them: the group server killed
// (SIGKILL) mid-stream and started again, round after round, every message
// whose answer (419) the sender saw has its row, its message file and its
// notice files for every member, and the members' fetch (600) delivers it.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "SharedStoreRig.h"

namespace msge2e {
namespace {

namespace fs = std::filesystem;

// Twenty sender threads keep writing while the main thread kills and restarts the group server
// three times. Each thread records an id only after its answer arrives, and once the threads have
// ended that set is compared with the database, the files on disk and what the members fetch. The
// checks run one way: a message stored without its answer being seen is no failure.
TEST(GroupCrashTest, AServerKilledRoundAfterRoundLosesNoAcknowledgedMessage) {
  std::vector<std::string> senders;
  for (int i = 0; i < 20; ++i) senders.push_back("s" + std::to_string(i));
  SharedStoreOptions o;
  o.group.extraSettings = {{"LogLevel", "3"}};
  o.users = {"m0", "m1"};
  // The two receiving members come first, then s0 to s19: 22 users in all.
  o.users.insert(o.users.end(), senders.begin(), senders.end());
  std::unique_ptr<SharedStoreRig> shared;
  try {
    shared = std::make_unique<SharedStoreRig>(o);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  e2e::BackendServerRig& group = shared->group;
  // Each sender has a group of its own, so s3 writes to G3, while m0 and m1 belong to all twenty
  // and should receive every message.
  for (std::size_t i = 0; i < senders.size(); ++i) shared->addGroup("G" + std::to_string(i), {senders[i], "m0", "m1"});

  std::mutex mutex;
  std::set<std::string> acknowledged;
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<KeepingClient>> clients;
  for (const std::string& s : senders) clients.push_back(shared->client(s, "1"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    threads.emplace_back([&, i] {
      uint32_t sequence = 0;
      while (!stopping) {
        // The number rises on every attempt, answered or not, so an id such as GKILL-s3-7 is never
        // sent twice.
        const std::string id = "GKILL-" + senders[i] + "-" + std::to_string(++sequence);
        clients[i]->send(frame(419, {"G" + std::to_string(i)}, {{"MsgID", id}, {"MsgType", "0"}}, "load " + id, sequence));
        // Matching the sequence keeps a late answer to an earlier request from being taken for
        // this one. With no answer in three seconds, as around a kill, the id stays unrecorded and
        // the loop goes on to the next.
        RequestPtr answer =
            clients[i]->next(419, Millis(3000), [sequence](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
        if (answer && answer->flag_ == 0 && !answer->params_.empty() && answer->params_[0] == id) {
          std::lock_guard<std::mutex> hold(mutex);
          acknowledged.insert(id);
        }
      }
    });
  }
  auto count = [&] {
    std::lock_guard<std::mutex> hold(mutex);
    return acknowledged.size();
  };
  const std::string linked = "(type 2) logged in";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = count();
    // Counting from the round's own start makes the kill land on a server that has just
    // acknowledged 300 more messages, with the senders still running.
    ASSERT_TRUE(wextest::waitUntil([&] { return count() >= before + 300; }, Millis(60000)))
        << count() - before << " acknowledged since the last start";
    group.server->signal(SIGKILL);
    // Counted after the kill and before the launch, so the three further logins awaited below can
    // only come from the new process.
    const std::size_t links = wextest::occurrences(group.logText(), linked);
    group.launch();
    ASSERT_TRUE(group.server->waitPort(group.port) && group.waitOutput("start OK")) << group.report();
    ASSERT_TRUE(wextest::waitUntil([&] { return wextest::occurrences(group.logText(), linked) >= links + 3; },
                                   Millis(20000)))
        << "the login server's links did not come back";
  }
  ASSERT_TRUE(wextest::waitUntil([&] { return count() >= 3 * 300 + 100; }, Millis(60000)));
  stopping = true;
  // After the joins nothing else touches the acknowledged set, so the checks below read it without
  // the mutex.
  for (std::thread& t : threads) t.join();

  std::set<std::string> rows;
  for (const auto& r : shared->messages.tenant.query("SELECT GID FROM im_group_msg WHERE MSGSTATUS = 0"))
    rows.insert(r.at(0));
  std::vector<std::string> withoutRow, withoutFile, withoutNotice;
  for (const std::string& id : acknowledged) {
    if (!rows.count(id)) withoutRow.push_back(id);
    if (!fs::exists(shared->messagePath(id))) withoutFile.push_back(id);
    // Two members on two platforms make four notice files for each message.
    for (const char* member : {"m0", "m1"})
      for (const char* platform : {"pc", "mob"})
        if (!fs::exists(shared->noticePath(member, platform, id))) withoutNotice.push_back(id + " " + member + " " + platform);
  }
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(withoutRow.empty()) << withoutRow.size() << " acknowledged without a row, the first " << withoutRow.front();
  EXPECT_TRUE(withoutFile.empty()) << withoutFile.size() << " acknowledged without a message file, the first "
                                   << withoutFile.front();
  EXPECT_TRUE(withoutNotice.empty()) << withoutNotice.size() << " notices missing, the first " << withoutNotice.front();

  // The members fetch them from the message server.
  uint32_t sequence = 90000;
  for (const char* member : {"m0", "m1"}) {
    SCOPED_TRACE(member);
    auto c = shared->client(member, "5");
    std::set<std::string> fetched;
    c->send(frame(600, {}, {}, {}, ++sequence));
    auto total = c->next(600, Millis(10000));
    ASSERT_TRUE(total);
    ASSERT_EQ(0, total->flag_);
    // The first parameter of the 600 answer says how many 804 notices to read.
    for (int i = 0; i < std::stoi(total->params_.at(0)); ++i) {
      auto n = c->next(804, Millis(10000));
      ASSERT_TRUE(n);
      fetched.insert(n->params_.at(2));
    }
    std::vector<std::string> undelivered;
    for (const std::string& id : acknowledged)
      if (!fetched.count(id)) undelivered.push_back(id);
    EXPECT_TRUE(undelivered.empty()) << undelivered.size() << " acknowledged, never fetched, the first "
                                     << undelivered.front();
  }
}

}  // namespace
}  // namespace msge2e
