/*
 * Runs Utils::loadFile against a FakeHttp server whose handlers each test sets up, saving into a
 * TempDir. The tests compare the returned bool with what is on disk, and several also look at the
 * requests the server recorded, which tell a refused download from one that failed on the way. A
 * failed download must not leave a file behind. The time-out is a setting of the shared Utils
 * object, so it is changed through a guard that puts it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "core/FakeHttp.h"
#include "core/Gate.h"
#include "core/TempDir.h"
#include "wexutils/Utils.h"

using TorvikServer::WexUtils::Utils;
using wextest::FakeHttp;
using wextest::Gate;
using wextest::HttpRequest;
using wextest::HttpResponse;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool load(const std::string& url, const std::string& path) {
  return Utils::instance().loadFile(url.c_str(), path.c_str());
}

// Changes the shared download time-out for one scope. The old value is read in the initializer
// list, before the constructor body replaces it, and the destructor restores it even when a failed
// ASSERT leaves the test early.
class DownloadTimeout {
 public:
  explicit DownloadTimeout(long seconds) : saved_(Utils::instance().downloadTimeout()) {
    Utils::instance().setDownloadTimeout(seconds);
  }
  ~DownloadTimeout() { Utils::instance().setDownloadTimeout(saved_); }

 private:
  long saved_;
};

// Bytes a text-mode transfer or a string-based write would damage.
const std::string kBinary = std::string("\x00\x01\r\n\x1a\xff line\r\n", 12) + std::string(70000, 'z');

}  // namespace

TEST(HttpDownloadTest, WritesTheBodyToTheFileByteForByte) {
  FakeHttp http;
  http.get("/cert.p12", [](const HttpRequest&, HttpResponse& res) {
    res.setContent(kBinary, "application/octet-stream");
  });
  wextest::TempDir dir;
  // The old file is longer than the new body (200000 against 70012 bytes), so writing over it
  // without truncation would leave old bytes at the end.
  const std::string path = dir.write("cert.p12", std::string(200000, 'o'));  // replaced whole
  ASSERT_TRUE(load(http.url("/cert.p12"), path));
  EXPECT_EQ(wextest::readFile(path), kBinary);
  ASSERT_EQ(http.requestCount(), 1u);
  EXPECT_EQ(http.requests()[0].method, "GET");
}

TEST(HttpDownloadTest, ErrorStatusIsAFailureAndLeavesNoFile) {
  FakeHttp http;
  for (int status : {404, 500}) {
    const std::string p = "/e" + std::to_string(status);
    // The status is captured by value because the handler runs after this loop variable is gone.
    http.get(p, [status](const HttpRequest&, HttpResponse& res) {
      res.status = status;
      res.setContent("<html>error page</html>", "text/html");
    });
  }
  wextest::TempDir dir;
  for (const std::string p : {"/e404", "/e500", "/unknown"}) {
    // Dropping the slash keeps the name inside the folder: "/e404" is saved as "oute404".
    const std::string path = dir.file("out" + p.substr(1));
    EXPECT_FALSE(load(http.url(p), path)) << p;
    EXPECT_FALSE(exists(path)) << p;
  }
  // One request for each path: the failures come from the server's answers, not from a lost
  // connection, and none is retried.
  EXPECT_EQ(http.requestCount(), 3u);
}

TEST(HttpDownloadTest, RedirectIsFollowedToItsTarget) {
  FakeHttp http;
  http.get("/old", [](const HttpRequest&, HttpResponse& res) { res.redirect("/moved/new?v=1"); });
  http.get("/moved/new", [](const HttpRequest& req, HttpResponse& res) {
    // Echoing the query shows in the saved file that the redirect kept it.
    res.setContent("target " + req.query, "text/plain");
  });
  wextest::TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(load(http.url("/old"), path));
  EXPECT_EQ(wextest::readFile(path), "target v=1");
  const auto reqs = http.requests();
  // Stops here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/old");
  EXPECT_EQ(reqs[1].target, "/moved/new?v=1");
}

TEST(HttpDownloadTest, RedirectToAnErrorIsAFailure) {
  FakeHttp http;
  // No handler is set up for /gone, so the error comes from the second request, after a redirect
  // that worked.
  http.get("/a", [](const HttpRequest&, HttpResponse& res) { res.redirect("/gone", 301); });
  wextest::TempDir dir;
  EXPECT_FALSE(load(http.url("/a"), dir.file("f")));
  EXPECT_FALSE(exists(dir.file("f")));
}

TEST(HttpDownloadTest, ServerSlowerThanTheTimeOutIsAFailure) {
  FakeHttp http;
  Gate gate;
  http.get("/slow", [&gate](const HttpRequest&, HttpResponse& res) {
    gate.wait();
    res.setContent("too late", "text/plain");
  });
  // One second instead of the configured time-out keeps the test short, as the handler never
  // answers by itself.
  DownloadTimeout shortened(1);
  wextest::TempDir dir;
  // The gate opens only after loadFile returns, so returning at all means
  // the client gave up on its own.
  EXPECT_FALSE(load(http.url("/slow"), dir.file("f")));
  // A wait of zero only asks whether the request has already come, which proves that the client
  // connected and then gave up.
  EXPECT_TRUE(http.waitForRequests(1, std::chrono::seconds(0)));
  EXPECT_FALSE(exists(dir.file("f")));
  // Releases the handler that is still held in gate.wait().
  gate.open();
}

TEST(HttpDownloadTest, FileThatCannotBeCreatedFailsWithoutATransfer) {
  FakeHttp http;
  http.get("/x", [](const HttpRequest&, HttpResponse& res) { res.body = "x"; });
  wextest::TempDir dir;
  EXPECT_FALSE(load(http.url("/x"), dir.file("no/such/folder/f")));
  EXPECT_FALSE(load(http.url("/x"), dir.path()));  // a folder is no file
  // No request at all means that the target file is opened before the server is asked.
  EXPECT_EQ(http.requestCount(), 0u);
}

TEST(HttpDownloadTest, UnreachableOrUnsupportedUrlIsAFailure) {
  wextest::TempDir dir;
  // The file really exists, so its absence cannot be the reason why the file URL fails below.
  const std::string source = dir.write("local.txt", "local secret");
  const std::string cases[] = {
      "http://127.0.0.1:" + std::to_string(wextest::freePort()) + "/x",  // nothing listens
      "file://" + source,                                                // not HTTP
      "not a url",
  };
  for (const auto& url : cases) {
    const std::string path = dir.file("out");
    EXPECT_FALSE(load(url, path)) << url;
    EXPECT_FALSE(exists(path)) << url;
  }
  // A null pointer for either argument is reported as a failure; the other argument is a usable
  // one each time.
  EXPECT_FALSE(Utils::instance().loadFile(nullptr, dir.file("out").c_str()));
  EXPECT_FALSE(Utils::instance().loadFile("http://127.0.0.1/", nullptr));
}

TEST(HttpDownloadTest, RedirectToAFileUrlIsNotFollowed) {
  wextest::TempDir dir;
  const std::string source = dir.write("local.txt", "local secret");
  FakeHttp http;
  // Here the first URL is plain HTTP, so a scheme check on the caller's URL alone would not catch
  // the file target.
  http.get("/r", [&source](const HttpRequest&, HttpResponse& res) {
    res.redirect("file://" + source);
  });
  EXPECT_FALSE(load(http.url("/r"), dir.file("out")));
  EXPECT_FALSE(exists(dir.file("out")));
}

TEST(HttpDownloadTest, ABodyOverTheLimitIsAFailureAndLeavesNoFile) {
  FakeHttp http;
  http.get("/big", [](const HttpRequest&, HttpResponse& res) { res.body = std::string(4097, 'b'); });
  wextest::TempDir dir;
  const std::string url = http.url("/big");
  // The last argument limits the body in bytes: 4097 is over 4096 by the smallest possible amount.
  EXPECT_FALSE(Utils::instance().loadFile(url.c_str(), dir.file("over").c_str(), 4096));
  EXPECT_FALSE(exists(dir.file("over")));
  // The limit itself is allowed, and 0 means none.
  EXPECT_TRUE(Utils::instance().loadFile(url.c_str(), dir.file("exact").c_str(), 4097));
  EXPECT_EQ(std::string(4097, 'b'), wextest::readFile(dir.file("exact")));
  EXPECT_TRUE(Utils::instance().loadFile(url.c_str(), dir.file("free").c_str(), 0));
}
