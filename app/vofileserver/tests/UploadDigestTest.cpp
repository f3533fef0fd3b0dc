#include "UploadDigest.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DataCacheManager.h"

using namespace TorvikServer::VoFileServer;

namespace {

std::string md5Of(const std::string& bytes) {
  RunningMd5 md5;
  md5.update(bytes.data(), bytes.size());
  return md5.hex();
}

// Runs handed over faster than they are digested, and runs that find the
// digest idle, from several uploads at once: each digest is that of its
// bytes in the order they were added, none dropped, none twice.
TEST(UploadDigest, RunsAreDigestedInOrderWhateverTheirPace) {
  constexpr int kUploads = 6;
  std::vector<std::thread> uploads;
  std::vector<std::string> got(kUploads), want(kUploads);
  for (int u = 0; u < kUploads; ++u) {
    uploads.emplace_back([u, &got, &want] {
      auto digest = std::make_shared<UploadDigest>();
      std::string all;
      for (int r = 0; r < 40; ++r) {
        std::vector<std::string> run;
        for (int b = 0; b < 1 + (r % 4); ++b) {
          run.push_back(std::string(static_cast<std::size_t>(1000 * (b + 1) + r), static_cast<char>('a' + (u + r + b) % 26)));
          all += run.back();
        }
        // Every fifth run comes after the digest fell idle.
        if (r % 5 == 4) digest->hex();
        digest->add(std::move(run));
      }
      digest->add({});
      got[u] = digest->hex();
      want[u] = md5Of(all);
    });
  }
  for (auto& t : uploads) t.join();
  for (int u = 0; u < kUploads; ++u) EXPECT_EQ(want[u], got[u]) << "upload " << u;
}

// More big uploads at once than digest threads, each handing its next run
// over before the one before is digested: every upload advances while the
// others go on; none waits for another to end.
TEST(UploadDigest, UploadsPastTheThreadsTakeTurns) {
  const int uploads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency() / 4)) + 2;
  constexpr int kRuns = 100;
  const std::string block(std::size_t(1) << 20, 'x');
  std::mutex mutex;
  std::vector<int> taken(static_cast<std::size_t>(uploads), 0);
  bool allAdvanced = false, oneEndedFirst = false;
  std::vector<std::thread> threads;
  for (int u = 0; u < uploads; ++u) {
    threads.emplace_back([&, u] {
      auto digest = std::make_shared<UploadDigest>();
      // The next run made while this one waits to be taken, as a link's
      // strand gathers it: handed over the moment the one before is taken.
      std::vector<std::string> next(8, block);
      int r = 0;
      for (; r < kRuns; ++r) {
        std::vector<std::string> run = std::move(next);
        std::thread gather([&next, &block] { next.assign(8, block); });
        digest->add(std::move(run));
        gather.join();
        std::lock_guard<std::mutex> hold(mutex);
        // The third run taken: two digested.
        ++taken[static_cast<std::size_t>(u)];
        allAdvanced = allAdvanced || std::all_of(taken.begin(), taken.end(), [](int n) { return n >= 3; });
        if (allAdvanced) break;
      }
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (r == kRuns && !allAdvanced) oneEndedFirst = true;
      }
      EXPECT_EQ(32u, digest->hex().size());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(allAdvanced);
  EXPECT_FALSE(oneEndedFirst) << "an upload waited for another to end";
}

// A digest that goes on from bytes read back starts from them.
TEST(UploadDigest, GoesOnFromWhatWasReadBack) {
  auto from = std::make_unique<RunningMd5>();
  from->update("read back ", 10);
  auto digest = std::make_shared<UploadDigest>(std::move(from));
  digest->add({"then ", "sent"});
  EXPECT_EQ(md5Of("read back then sent"), digest->hex());
}

// Runs queued for the digest and runs digested at once, mixed: the digest
// is that of every byte in order, and the bytes the queued runs were
// counted for are given back once they are digested.
TEST(UploadDigest, QueuedAndImmediateRunsKeepOrderAndGiveBackTheirCount) {
  const int64_t before = KeptBlockBytes::total();
  auto digest = std::make_shared<UploadDigest>();
  std::string all;
  for (int r = 0; r < 30; ++r) {
    std::vector<std::string> run{std::string(static_cast<std::size_t>(5000 + r), static_cast<char>('a' + r % 26))};
    all += run.front();
    if (r % 3 == 2) {
      digest->addNow(std::move(run));
      continue;
    }
    KeptBlockBytes held;
    held.add(static_cast<int64_t>(run.front().size()));
    digest->add(std::move(run), std::move(held));
  }
  EXPECT_EQ(md5Of(all), digest->hex());
  EXPECT_EQ(before, KeptBlockBytes::total());
}

// The count follows the blocks: a copy counts them again, a move hands
// them over, and each holder gives back its own when it ends.
TEST(KeptBlockBytes, CopiesCountAgainMovesHandOver) {
  const int64_t before = KeptBlockBytes::total();
  {
    KeptBlockBytes a;
    a.add(100);
    KeptBlockBytes b = a;
    EXPECT_EQ(before + 200, KeptBlockBytes::total());
    KeptBlockBytes c = std::move(a);
    EXPECT_EQ(0, a.bytes());
    EXPECT_EQ(before + 200, KeptBlockBytes::total());
    b = KeptBlockBytes();
    EXPECT_EQ(before + 100, KeptBlockBytes::total());
  }
  EXPECT_EQ(before, KeptBlockBytes::total());
}

}  // namespace
