// What one tenant's trouble and one big message cost the others' stored
// messages, each a ratio against a baseline of the same run: one message
// server with two tenants, a link logged in as a login server sending every
// 601 and receiving every 800 (no login server in front). The stream: T1's
// one-to-one 601s over 20 sender and receiver pairs, paced at
// WEX_BENCH_PACED_RATE messages a second (2,000); its p99 from a 601
// leaving to its 800 arriving, over the window (WEX_BENCH_WINDOW_S, 3 s).
//
// - Alone: the stream by itself (the baseline).
// - Tenant stall: the databases of T2 and T3, reached through a relay,
//   hang (a black hole) while each tenant's senders send 200 a second
//   beside the stream, each send's receiver looked up in its tenant's
//   directory (of its 20 receivers only the one the set-up sent to is
//   cached); their statements time out after the default 30 s (target: the
//   stream's p99 at most 2x alone).
// - Mass message: a 605 to WEX_BENCH_MASS_RECEIVERS (50,000) users of T1,
//   the stream's receivers among them, sent as the window opens, beside the
//   stream (target: p99 at most 2x alone).
// - Upload: a file of WEX_BENCH_UPLOAD_MIB (1,024) MiB sent to the real file
//   server, whose data folder is the message server's, as the window opens;
//   the window lasts until the upload is done (target: p99 at most 2x
//   alone).
//
// Rounds (WEX_BENCH_ROUNDS, 3) alternate the three; every round is
// reported, then the medians.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "../support/BenchSupport.h"
#include "FileServerRig.h"
#include "FlowRig.h"
#include "ProcessBench.h"
#include "StreamBench.h"
#include "net/TcpRelay.h"

namespace {

using Clock = std::chrono::steady_clock;
using msge2e::frame;
using msge2e::header;
using msge2e::Millis;
namespace nio = TorvikServer::WexNetIO;

constexpr int kPairs = 20;
// The tenants whose databases hang; their database names share the tag
// the relay holds.
const char* const kHung[] = {"T2", "T3"};
constexpr const char* kHungTag = "mbhung";
constexpr double kStalledRate = 200;

double pacedRate() { return msgbench::pacedRate(2000); }

std::size_t massReceivers() {
  const char* v = std::getenv("WEX_BENCH_MASS_RECEIVERS");
  const long n = v ? std::atol(v) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 50000;
}

std::size_t uploadBytes() {
  const char* v = std::getenv("WEX_BENCH_UPLOAD_MIB");
  const long n = v ? std::atol(v) : 0;
  return static_cast<std::size_t>(n > 0 ? n : 1024) << 20;
}

std::string user(const char* kind, int i) { return kind + std::to_string(1000 + i); }

nio::ResponseBuffer oneToOne(const std::string& tenant, int pair, const std::string& msgId, uint32_t sequence) {
  return frame(601, {user("r", pair) + "@" + tenant, "Name"},
               msge2e::identity(user("s", pair), "1", {{"_ssid_", tenant}, {"MsgType", "0"}, {"MsgID", msgId}}),
               std::string(64, 'm'), sequence);
}

struct Setup {
  std::unique_ptr<e2e::files::FileServerRig> files;
  std::unique_ptr<wextest::TcpRelay> relay;
  std::vector<std::unique_ptr<wextest::TestDatabase>> hung;
  std::unique_ptr<msge2e::FlowRig> rig;
  std::unique_ptr<wextest::FrameClient> link;
};

Setup& setup() {
  static Setup s = [] {
    bench::raiseFileLimit();
    Setup s;
    const auto& db = wextest::MariaDbFixture::instance();
    s.relay = std::make_unique<wextest::TcpRelay>(db.host(), static_cast<uint16_t>(db.port()));
    msge2e::FlowOptions o;
    o.loginServer = false;
    for (const char* tenant : kHung) {
      s.hung.push_back(std::make_unique<wextest::TestDatabase>(kHungTag, true));
      o.messages.moreTenants.push_back({tenant, s.hung.back()->name()});
    }
    s.relay->only(std::string("wt_") + kHungTag + "_");
    o.messages.extraSettings = {{"ThreadNumber", "0"}, {"ConnPoolSize", "32"}, {"LogLevel", "4"}};
    for (auto& setting : msgbench::settingsFromEnv()) o.messages.extraSettings.push_back(std::move(setting));
    // Every statement passes the relay; only the hung tenants' connections
    // (whose handshake names their database) are held. The statement
    // time-outs are the defaults.
    o.messages.systemIniOverrides = {{"DBServer", "127.0.0.1"}, {"DBPort", std::to_string(s.relay->port())}};
    s.rig = std::make_unique<msge2e::FlowRig>(o);
    // The stream's receivers are members of the 605's department.
    for (int i = 0; i < kPairs; ++i) {
      s.rig->directory.addUser(user("s", i));
      s.rig->directory.addUser(user("r", i), "D1");
    }
    for (std::size_t i = kPairs; i < massReceivers(); ++i)
      s.rig->directory.addUser("m" + std::to_string(100000 + i), "D1");
    s.rig->start();
    std::fprintf(stderr, "message server pid %d\n", static_cast<int>(s.rig->messages->server->pid()));
    // The file server on the message server's data folder.
    e2e::files::FileRigOptions fo;
    fo.settings = {{"DataPath", s.rig->messages->dataPath()}, {"MaxFileSize", std::to_string(uploadBytes() + 1)}};
    s.files = std::make_unique<e2e::files::FileServerRig>(fo);
    if (!s.files->start()) throw std::runtime_error("the file server did not start\n" + s.files->report());
    std::string rows;
    for (int i = 0; i < kPairs; ++i)
      for (const char* kind : {"s", "r"})
        rows += std::string(rows.empty() ? "" : ", ") + "('" + user(kind, i) + "', '" + user(kind, i) +
                ".login', 'Name', 1, 'D0')";
    for (const auto& db : s.hung)
      db->exec("REPLACE INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS, USER_DEPTID) VALUES " + rows);
    s.link = std::make_unique<wextest::FrameClient>(s.rig->messages->port);
    s.link->send(wextest::makeEdgeLogin("LoginBench", "2", "{BENCH-1}", msge2e::kEdgeKey));
    auto answer = s.link->read();
    if (!answer || answer->command_ != 16 || answer->flag_ != 0) s.rig->messages->fail("the bench's link was refused");
    // The stream's road is made before the first round, as the hung
    // tenants' is: each receiver's notice folder, the day's message folder,
    // the directory's answers, so the first round measures what the others
    // do (on a file system that deletes much, the first files of fresh
    // folders cost the most: the allocator passes over recently freed
    // inodes).
    for (int i = 0; i < kPairs; ++i)
      s.link->send(oneToOne(msge2e::kTenant, i, "WARM-T1-" + std::to_string(i), 4000000 + static_cast<uint32_t>(i)));
    for (int answered = 0; answered < kPairs;) {
      auto r = s.link->read(Millis(10000));
      if (!r) break;
      if (r->command_ == 601 && r->sequence_ >= 4000000 && r->sequence_ < 4000000 + kPairs) ++answered;
    }
    // The hung tenants' pools hold live connections before their
    // databases hang.
    for (uint32_t t = 0; t < std::size(kHung); ++t) {
      s.link->send(oneToOne(kHung[t], 0, std::string("WARM-") + kHung[t], 5000000 + t));
      for (auto r = s.link->read(Millis(10000)); r; r = s.link->read(Millis(10000)))
        if (r->command_ == 601 && r->sequence_ == 5000000 + t) break;
    }
    return s;
  }();
  return s;
}

enum class Beside { Nothing, Stall, Mass, Upload };

// The upload's pieces: one random block, each piece stamped with the round
// and its offset, so every upload is a file of its own (never one the
// server already holds).
std::string uploadPiece(int round, std::size_t offset) {
  static const std::string block = e2e::files::content(e2e::files::kPiece, 4242);
  std::string piece = block;
  const std::string stamp = std::to_string(round) + ":" + std::to_string(offset) + ";";
  piece.replace(0, stamp.size(), stamp);
  return piece;
}

// Uploads the round's file on a link of the bench's own; its seconds, or a
// negative number when the file server did not take it.
double upload(int round, std::atomic<bool>& started) {
  Setup& s = setup();
  auto link = s.files->link("2", "UploadBench");
  if (!link) return -1;
  const std::size_t size = uploadBytes();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  for (std::size_t at = 0; at < size; at += e2e::files::kPiece) {
    const std::string piece = uploadPiece(round, at);
    EVP_DigestUpdate(md5, piece.data(), std::min<std::size_t>(piece.size(), size - at));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md5, digest, &length);
  EVP_MD_CTX_free(md5);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  const auto headers = e2e::files::viaLogin("{UPLOAD-" + std::to_string(round) + "}");
  const std::string guid = "UPLOAD-" + std::to_string(round) + "-" + std::to_string(::getpid());
  const auto t0 = Clock::now();
  link->send(e2e::files::fupload(guid + ".bin", guid, size, hex, 1, headers));
  auto answer = e2e::files::next(*link);
  if (!answer || answer->command_ != 627) return -1;
  started = true;
  uint32_t seq = 10;
  for (std::size_t at = 0; at < size; at += e2e::files::kPiece) {
    std::string piece = uploadPiece(round, at);
    piece.resize(std::min<std::size_t>(piece.size(), size - at));
    link->sendRaw(wextest::serializeFrame(e2e::files::fdata(guid, at, std::move(piece), seq++, headers)));
  }
  answer = e2e::files::next(*link, Millis(300000));
  if (!answer || answer->command_ != 628 || header(*answer, "ferror") != "0") return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Result {
  double p99 = 0, p50 = 0, delivered = 0;
  long refused = 0;
  double uploadSeconds = 0;  // the upload's, beside it
};

// One round: the stream over the window with what goes beside it; the
// link's reader times the stream's 800s and counts refusals.
Result runRound(Beside beside, int round) {
  Setup& s = setup();
  const double rate = pacedRate();
  const auto window = bench::window();
  // Beside an upload the window lasts until it is done, at most 5 minutes.
  const double longest = beside == Beside::Upload ? 300 : std::chrono::duration<double>(window).count();
  const std::size_t planned = static_cast<std::size_t>(rate * longest) + 16;
  std::vector<Clock::time_point> sentAt(planned);
  std::vector<double> latencies;
  std::mutex m;
  std::atomic<std::size_t> sent{0}, seen{0}, stalledAnswers{0};
  std::atomic<long> refused{0};
  std::atomic<bool> stop{false}, stopReading{false};
  const std::string prefix = "I" + std::to_string(round) + "-";
  std::mutex sendMutex;
  auto send = [&](const nio::ResponseBuffer& f) {
    std::lock_guard<std::mutex> hold(sendMutex);
    s.link->send(f);
  };

  std::thread reader([&] {
    while (!stopReading.load()) {
      auto r = s.link->read(Millis(200));
      if (!r) continue;
      if (r->command_ == 601 && r->sequence_ >= 2000000) {
        ++stalledAnswers;
        continue;
      }
      if (r->command_ == 601 && r->flag_ != 0) ++refused;
      if (r->command_ != 800 || r->params_.empty() || r->params_[0].rfind(prefix, 0) != 0) continue;
      if (header(*r, "_userid_").rfind("r", 0) != 0 && header(*r, "_userid_").rfind("R", 0) != 0) continue;
      const std::size_t n = std::stoul(r->params_[0].substr(prefix.size()));
      const auto now = Clock::now();
      std::lock_guard<std::mutex> hold(m);
      if (n < planned) latencies.push_back(std::chrono::duration<double, std::micro>(now - sentAt[n]).count());
      ++seen;
    }
  });

  std::size_t stalledSent = 0;
  std::thread stalled;
  if (beside == Beside::Stall) {
    s.relay->hold();
    stalled = std::thread([&] {
      const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kStalledRate));
      auto due = Clock::now();
      while (!stop.load()) {
        std::this_thread::sleep_until(due);
        due += interval;
        for (const char* tenant : kHung) {
          send(oneToOne(tenant, static_cast<int>(stalledSent % kPairs),
                        "STALL-" + std::string(tenant) + "-" + prefix + std::to_string(stalledSent),
                        2000000 + static_cast<uint32_t>(stalledSent)));
          ++stalledSent;
        }
      }
    });
  } else if (beside == Beside::Mass) {
    send(frame(605, {"Wex_Dept:D1"},
               msge2e::identity("alice", "1", {{"MsgType", "0"}, {"MsgID", "MASS-" + prefix}, {"Subject", "all"}}),
               "one for all", 3000000));
  }
  std::atomic<bool> uploadStarted{false}, uploading{beside == Beside::Upload};
  double uploadSeconds = 0;
  std::thread uploader;
  if (beside == Beside::Upload) {
    uploader = std::thread([&] {
      uploadSeconds = upload(round, uploadStarted);
      uploading = false;
    });
    wextest::waitUntil([&] { return uploadStarted.load() || !uploading.load(); }, Millis(60000));
  }

  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
  const auto t0 = Clock::now();
  auto due = t0;
  for (std::size_t n = 0; n < planned && (Clock::now() - t0 < window || uploading.load()); ++n) {
    std::this_thread::sleep_until(due);
    due += interval;
    {
      std::lock_guard<std::mutex> hold(m);
      sentAt[n] = Clock::now();
    }
    send(oneToOne(msge2e::kTenant, static_cast<int>(n % kPairs), prefix + std::to_string(n), 1 + static_cast<uint32_t>(n)));
    ++sent;
  }
  stop = true;
  if (stalled.joinable()) stalled.join();
  if (uploader.joinable()) uploader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  wextest::waitUntil([&] { return seen.load() >= sent.load(); }, Millis(30000));
  if (beside == Beside::Stall) {
    // The stalled tenants' senders all hear back once their statements time
    // out; then their databases answer again for the next round.
    wextest::waitUntil([&] { return stalledAnswers.load() >= stalledSent; }, Millis(180000));
    s.relay->resume();
  }
  stopReading = true;
  reader.join();
  // Each hung tenant is stored again before the next round, so that every
  // stall round meets pools that were healthy when their databases hung.
  for (std::size_t t = 0; beside == Beside::Stall && t < std::size(kHung); ++t) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (uint32_t k = 0; Clock::now() < until; ++k) {
      const uint32_t sequence = 6000000 + static_cast<uint32_t>(t) * 100000 + k;
      s.link->send(oneToOne(kHung[t], 1, "BACK-" + std::string(kHung[t]) + "-" + prefix + std::to_string(k), sequence));
      bool stored = false, answered = false;
      while (!answered) {
        auto r = s.link->read(Millis(10000));
        if (!r) break;
        if (r->command_ != 601 || r->sequence_ != sequence) continue;
        answered = true;
        stored = r->flag_ == 0;
      }
      if (stored) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::sort(latencies.begin(), latencies.end());
  Result r;
  r.p50 = msgbench::percentile(latencies, 0.5);
  r.p99 = msgbench::percentile(latencies, 0.99);
  r.delivered = static_cast<double>(seen.load()) / seconds;
  r.refused = refused.load();
  r.uploadSeconds = uploadSeconds;
  return r;
}

std::vector<Result> gAlone, gStall, gMass, gUpload;

void report(benchmark::State& state, const Result& r) {
  msgbench::setStreamCounters(state, r.delivered, r.p50, r.p99, "refused", r.refused);
}

void BM_StreamAlone(benchmark::State& state) {
  Result r;
  for (auto _ : state) r = runRound(Beside::Nothing, static_cast<int>(gAlone.size() * 4));
  gAlone.push_back(r);
  report(state, r);
}

void BM_StreamBesideStalledTenant(benchmark::State& state) {
  Result r;
  for (auto _ : state) r = runRound(Beside::Stall, static_cast<int>(gStall.size() * 4 + 1));
  gStall.push_back(r);
  report(state, r);
}

void BM_StreamBesideMassMessage(benchmark::State& state) {
  Result r;
  for (auto _ : state) r = runRound(Beside::Mass, static_cast<int>(gMass.size() * 4 + 2));
  gMass.push_back(r);
  report(state, r);
}

void BM_StreamBesideUpload(benchmark::State& state) {
  Result r;
  for (auto _ : state) r = runRound(Beside::Upload, static_cast<int>(gUpload.size() * 4 + 3));
  gUpload.push_back(r);
  state.counters["upload_s"] = r.uploadSeconds;
  report(state, r);
}

}  // namespace

int main(int argc, char** argv) {
  for (int r = 0; r < wexbench::rounds(); ++r) {
    msgbench::registerRound("BM_StreamAlone", BM_StreamAlone);
    msgbench::registerRound("BM_StreamBesideStalledTenant", BM_StreamBesideStalledTenant);
    msgbench::registerRound("BM_StreamBesideMassMessage", BM_StreamBesideMassMessage);
    msgbench::registerRound("BM_StreamBesideUpload", BM_StreamBesideUpload);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double alone = msgbench::medianOf(gAlone, &Result::p99);
  std::printf("\nT1's 601 stream paced at %.0f/s over %d pairs, %d rounds\n", pacedRate(), kPairs,
              wexbench::rounds());
  auto line = [&](const char* name, const std::vector<Result>& v) {
    if (v.empty()) return;
    const double p99 = msgbench::medianOf(v, &Result::p99);
    std::printf("%-72s %10.2f %10.2f %12.0f %8.2f\n", name, msgbench::medianOf(v, &Result::p50) / 1000, p99 / 1000,
                msgbench::medianOf(v, &Result::delivered), alone > 0 ? p99 / alone : 0.0);
  };
  char mass[96];
  std::snprintf(mass, sizeof mass, "beside a 605 to %zu receivers, the stream's among them (target <= 2)",
                massReceivers());
  const char* stall = "beside T2 and T3 hung, 30 s time-outs (target <= 2)";
  // Every round, then the medians: one slow round is a finding, not noise.
  std::printf("%-72s %10s %10s %12s %8s\n", "round", "p50 ms", "p99 ms", "delivered/s", "refused");
  auto rounds = [](const char* name, const std::vector<Result>& v) {
    for (std::size_t i = 0; i < v.size(); ++i)
      std::printf("%-68s %3zu %10.2f %10.2f %12.0f %8ld\n", name, i + 1, v[i].p50 / 1000, v[i].p99 / 1000,
                  v[i].delivered, v[i].refused);
  };
  char upload[96];
  std::snprintf(upload, sizeof upload, "during a %zu MiB upload on the same data folder (target <= 2)",
                uploadBytes() >> 20);
  rounds("alone", gAlone);
  rounds(stall, gStall);
  rounds(mass, gMass);
  rounds(upload, gUpload);
  for (std::size_t i = 0; i < gUpload.size(); ++i)
    std::printf("upload of round %zu: %.1f s (%.0f MiB/s)%s\n", i + 1, gUpload[i].uploadSeconds,
                gUpload[i].uploadSeconds > 0 ? (uploadBytes() >> 20) / gUpload[i].uploadSeconds : 0.0,
                gUpload[i].uploadSeconds < 0 ? ", refused" : "");
  std::printf("\n%-72s %10s %10s %12s %8s\n", "medians", "p50 ms", "p99 ms", "delivered/s", "ratio");
  line("alone (baseline)", gAlone);
  line(stall, gStall);
  line(mass, gMass);
  line(upload, gUpload);
  benchmark::Shutdown();
  return 0;
}
