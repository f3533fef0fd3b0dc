// Certificate uploads of the API server (1222): the checks of the request,
// what each failure leaves behind, the staged pair and its use after the
// next start, and uploads that wait on a slow download.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "PushFixture.h"
#include "core/Gate.h"

namespace e2e {
namespace push {
namespace {

// Each test runs its own fake web server as the download source beside the rig of PushTest.
// Handlers are registered per URL prefix, so one test can offer good, foreign, oversized and slow
// files side by side.
class PushUploadTest : public PushTest {
 protected:
  // Serves a pair's two files, and another key that matches nothing.
  void serve(const wextest::TestCa::ClientCert& pair, const std::string& prefix) {
    // The contents are read once here and captured by value, so the handlers hold their own copies
    // and outlive these locals.
    const std::string cert = wextest::readFile(pair.certFile);
    const std::string key = wextest::readFile(pair.keyFile);
    http.get(prefix + "/cert.pem", [cert](const wextest::HttpRequest&, wextest::HttpResponse& r) {
      r.body = cert;
    });
    http.get(prefix + "/key.pem", [key](const wextest::HttpRequest&, wextest::HttpResponse& r) {
      r.body = key;
    });
  }

  // Sends a 1222 and returns the next frame on that link, whatever its command or sequence. Keep
  // one request outstanding per link, or the answers get mixed up. The two headers stand for the
  // asking tenant and user, which the answer must carry back.
  RequestPtr upload(FrameClient& api, const std::vector<std::string>& params, uint32_t seq,
                    Millis wait = Millis(20000)) {
    api.send(frame(1222, params, {{"_ssid_", "T1"}, {"_userid_", "admin"}}, {}, seq));
    return api.read(wait);
  }

  // The order of the four parameters is fixed: tenant, bundle, certificate URL, key URL. A prefix
  // that nobody serves is allowed and makes the download fail.
  std::vector<std::string> pairParams(const std::string& tenant, const std::string& bundle,
                                      const std::string& prefix) {
    return {tenant, bundle, http.url(prefix + "/cert.pem"), http.url(prefix + "/key.pem")};
  }

  wextest::FakeHttp http;
};

TEST_F(PushUploadTest, RequestsThatCannotNameAFolderAreRefused) {
  START_RIG();
  auto api = rig().api();
  // Only three parameters, the key's URL is left out: that is answered 220, while a complete
  // request with an unusable name gets 201.
  auto r = upload(*api, {"T1", "com.app", http.url("/c")}, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ(std::vector<std::string>{"220"}, r->params_);
  EXPECT_EQ("T1", header(*r, "_ssid_"));
  EXPECT_EQ("admin", header(*r, "_userid_"));
  // Tenant and bundle become path parts, so separators, dot names, empty names, 201 characters and
  // an embedded NUL must all be refused. The length 3 given for "a\0b" matters: without it the
  // string would end at the NUL and be the acceptable name "a".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"T1", "com/app"}, {"T1", "com\\app"}, {"..", "com.app"}, {"T1", "."},
      {"", "com.app"},   {"T1", std::string(201, 'b')}, {"T1", std::string("a\0b", 3)}};
  uint32_t seq = 2;
  for (const auto& b : bad) {
    r = upload(*api, {b.first, b.second, http.url("/c"), http.url("/k")}, seq++);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::vector<std::string>{"201"}, r->params_) << b.first << " " << b.second;
  }
  EXPECT_EQ(0u, http.requestCount()) << "nothing was fetched";
  EXPECT_FALSE(rig().exists("T1")) << "no folder was made";
}

TEST_F(PushUploadTest, AFailedUploadSaysWhyAndLeavesWhatTheStepLeaves) {
  START_RIG();
  auto api = rig().api();
  const auto pair = rig().clients.issueClientCert("uploaded");
  const auto other = rig().clients.issueClientCert("other");
  serve(pair, "/good");
  http.get("/other/key.pem", [&](const wextest::HttpRequest&, wextest::HttpResponse& r) {
    r.body = wextest::readFile(other.keyFile);
  });
  http.get("/big/cert.pem", [](const wextest::HttpRequest&, wextest::HttpResponse& r) {
    r.body = std::string((1 << 20) + 1, 'x');
  });

  // A key of another pair: the staging folder goes.
  auto r = upload(*api, {"T1", "mismatch", http.url("/good/cert.pem"), http.url("/other/key.pem")}, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(1222, r->command_);
  EXPECT_EQ(1u, r->sequence_);
  // A request that was accepted but failed later still has flag 0 and no parameters; its outcome
  // is in the headers status and resultdesc. Flag 1 with a code belongs to requests refused up
  // front.
  EXPECT_EQ(0, r->flag_);
  EXPECT_TRUE(r->params_.empty());
  EXPECT_EQ("1", header(*r, "status"));
  EXPECT_EQ("Private key does not match the certificate public key...", header(*r, "resultdesc"));
  EXPECT_FALSE(rig().exists("T1/mismatch_tmp"));
  EXPECT_FALSE(rig().exists("T1/mismatch_pem"));

  // A download answered 404, or larger than 1 MiB: the staging folder stays.
  for (const std::string prefix : {"/missing", "/big"}) {
    // substr(1) drops the slash: "/missing" gives the bundle "failedmissing" and the folder
    // T1/failedmissing_tmp. Each prefix has its own bundle, so one failure's leftovers cannot pass
    // for the other's.
    r = upload(*api, pairParams("T1", "failed" + prefix.substr(1), prefix), 2);
    ASSERT_TRUE(r) << prefix;
    EXPECT_EQ("1", header(*r, "status")) << prefix;
    EXPECT_EQ("download file failed", header(*r, "resultdesc")) << prefix;
    EXPECT_TRUE(rig().exists("T1/failed" + prefix.substr(1) + "_tmp")) << prefix;
    EXPECT_FALSE(rig().exists("T1/failed" + prefix.substr(1) + "_pem")) << prefix;
  }
  // A URL of another scheme is never fetched.
  r = upload(*api, {"T1", "local", "file://" + pair.certFile, "file://" + pair.keyFile}, 3);
  // Both paths name a real, matching pair on disk, so the failure comes from the scheme and not
  // from an absent file.
  ASSERT_TRUE(r);
  EXPECT_EQ("download file failed", header(*r, "resultdesc"));
}

TEST_F(PushUploadTest, AnUploadedPairWaitsForTheNextStartAndIsUsedThen) {
  PushRigOptions o;
  // The second text is the certificate's subject. The gateway reports the subject of each
  // connection, which is how the test tells which pair the server presented.
  o.pairs = {{"T1/com.app", "old pair"}};
  START_RIG(o);
  auto api = rig().api();
  const auto first = rig().clients.issueClientCert("first upload");
  const auto second = rig().clients.issueClientCert("second upload");
  serve(first, "/first");
  serve(second, "/second");
  // The tenant's folder is its id upper-cased.
  auto r = upload(*api, pairParams("t1", "com.app", "/first"), 1);
  ASSERT_TRUE(r);
  EXPECT_EQ("0", header(*r, "status")) << header(*r, "resultdesc");
  EXPECT_EQ("", header(*r, "resultdesc"));
  // A finished upload waits in com.app_pem beside the live folder com.app; the _tmp folder exists
  // only while the pair is being staged.
  ASSERT_TRUE(rig().exists("T1/com.app_pem"));
  EXPECT_FALSE(rig().exists("T1/com.app_tmp"));
  struct stat st {};
  ASSERT_EQ(0, ::stat((rig().certFolder("T1/com.app_pem") + "/" + kKeyFile).c_str(), &st));
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(0600u, st.st_mode & 0777) << "the key is for the server's eyes only";
  // A second upload replaces the waiting one.
  r = upload(*api, pairParams("T1", "com.app", "/second"), 2);
  ASSERT_TRUE(r);
  EXPECT_EQ("0", header(*r, "status")) << header(*r, "resultdesc");
  EXPECT_EQ(wextest::readFile(second.certFile),
            wextest::readFile(rig().certFolder("T1/com.app_pem") + "/" + kCertFile));

  // Until the next start the old pair serves.
  auto status = rig().status();
  status->send(push900({token(1), "com.app", "0"}, "before", 3));
  ASSERT_TRUE(status->read());
  ASSERT_TRUE(rig().gateway->waitForFrames(1, Millis(10000)));
  EXPECT_EQ("old pair", rig().gateway->connections().back().subject);

  ASSERT_TRUE(rig().restart());
  EXPECT_FALSE(rig().exists("T1/com.app_pem"));
  // The restart ended the earlier link, so a new one is needed before the next push.
  status = rig().status();
  status->send(push900({token(2), "com.app", "0"}, "after", 4));
  ASSERT_TRUE(status->read());
  // The gateway keeps running through the restart and its count goes on: one frame from before and
  // one from after make 2.
  ASSERT_TRUE(rig().gateway->waitForFrames(2, Millis(10000)));
  EXPECT_EQ("second upload", rig().gateway->connections().back().subject);
}

TEST_F(PushUploadTest, AFolderEndingInPemInCapitalsIsPromotedAtTheStart) {
  PushRigOptions o;
  // com.x exists only under its waiting name, so a push for com.x can succeed only if the suffix
  // is matched in any case and cut off. com.y is an ordinary pair beside it.
  o.pairs = {{"T2/com.x_PEM", "capital pem"}, {"T2/com.y", "kept pair"}};
  START_RIG(o);
  EXPECT_TRUE(rig().exists("T2/com.x"));
  EXPECT_FALSE(rig().exists("T2/com.x_PEM"));
  auto status = rig().status();
  status->send(push900({token(1), "com.x", "0"}, "x", 1, "T2"));
  ASSERT_TRUE(status->read());
  ASSERT_TRUE(rig().gateway->waitForFrames(1, Millis(10000)));
  EXPECT_EQ("capital pem", rig().gateway->connections().back().subject);
}

// Downloads run beside the main pool: requests are answered while one
// waits, and a second upload of the same pair waits for the first.
TEST_F(PushUploadTest, UploadsOfOnePairWaitForEachOtherAndNothingElseDoes) {
  START_RIG();
  const auto pair = rig().clients.issueClientCert("slow");
  serve(pair, "/fast");
  wextest::Gate gate;
  http.get("/slow/cert.pem", [&](const wextest::HttpRequest&, wextest::HttpResponse& r) {
    // Holds the first download open until the test opens the gate, however long the checks in
    // between take.
    gate.wait();
    r.body = wextest::readFile(pair.certFile);
  });
  http.get("/slow/key.pem", [&](const wextest::HttpRequest&, wextest::HttpResponse& r) {
    r.body = wextest::readFile(pair.keyFile);
  });
  auto api1 = rig().api();
  auto api2 = rig().api();
  auto api3 = rig().api();
  // Sent without upload(), which would wait for an answer that cannot come before the gate opens.
  api1->send(frame(1222, pairParams("T1", "same", "/slow"), {}, {}, 1));
  // The first upload must have begun its download before the second is sent, or the second could
  // take the pair first.
  ASSERT_TRUE(http.waitForRequests(1, Millis(10000)));
  api2->send(frame(1222, pairParams("T1", "same", "/fast"), {}, {}, 2));
  // Another pair is not held up.
  auto other = upload(*api3, pairParams("T1", "other", "/fast"), 3);
  ASSERT_TRUE(other);
  EXPECT_EQ("0", header(*other, "status"));
  auto login = rig().login();
  login->send(userCommand(903, {"q"}, 4));
  ASSERT_TRUE(login->read(Millis(2000))) << "requests go on while a download waits";
  EXPECT_TRUE(quiet(*api2, Millis(300))) << "the second upload of the pair waits";
  std::size_t fastCerts = 0;
  // Adds 1 for each fetch of the fast certificate. The waiting upload uses the same URL as the
  // other pair's, so a count of 2 would mean that it had not waited.
  for (const auto& req : http.requests()) fastCerts += req.path == "/fast/cert.pem";
  EXPECT_EQ(1u, fastCerts) << "only the other pair's download ran";
  gate.open();
  // The two answers come on separate links, so the order of these reads does not matter.
  auto r1 = api1->read(Millis(20000));
  auto r2 = api2->read(Millis(20000));
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_EQ("0", header(*r1, "status"));
  EXPECT_EQ("0", header(*r2, "status"));
}

}  // namespace
}  // namespace push
}  // namespace e2e
