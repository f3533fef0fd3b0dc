// A 256 MiB page-cached file up and down through the client library: DUPF
// and DDNF with the document peer, UPF (sendfile) and GET with the
// messaging peer. The baseline moves the same bytes with the same peers
// through the test support's blocking text client (64 KiB writes, the
// reply read whole). After the runs: the ratio of each transfer to its
// baseline, the peak resident growth over 1 GiB each way, and the cost of a
// progress notice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "CADSyncSession.h"
#include "CWexLoginInfo.h"
#include "CWexMsg.h"
#include "CWexSyncSession.h"
#include "WexComPeers.h"
#include "DownloadTarget.h"
#include "WexComSettings.h"
#include "core/TempDir.h"
#include "net/TextClient.h"
#include "wexdispatch/Dispatch.h"

namespace {

namespace wc = TorvikServer::WexCom;
namespace wd = TorvikServer::WexDispatch;
using wd::Variant;

// Each of the four-run loops below moves this amount four times: 4 x 268435456 bytes is the 1 GiB
// the growth figures refer to. The baseline heads announce the same number as content-length, and
// baselineDownload accepts no other body size.
constexpr uint64_t kBytes = 256ULL << 20;
constexpr std::size_t kBaselineWrite = 64 * 1024;

// Builds the fixture in an order that matters: the payload first, then the peers that serve it,
// then the sessions that log in to the peers' ports. Members are destroyed in reverse, so the
// sessions go before the peers and the temporary directory goes last.
struct World {
  wextest::TempDir dir{"wexcom-bench"};
  std::string file;
  std::unique_ptr<wextest::DocumentPeer> doc;
  std::unique_ptr<wextest::MessagingPeer> msg;
  int32_t storedId = 0;
  std::shared_ptr<wc::CADSyncSession> docSession;
  std::shared_ptr<wc::CWexSyncSession> msgSession;
  std::shared_ptr<wc::CWexMsg> message;

  World() {
    file = dir.file("payload.bin");
    {
      std::ofstream out(file, std::ios::binary);
      // One 1 MiB block written 256 times makes up the payload. Since 31 is odd, i * 31 cut to a
      // char runs through all 256 byte values before it repeats.
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
      for (uint64_t i = 0; i < kBytes / block.size(); ++i) out.write(block.data(), block.size());
    }
    wextest::TextPeer::Options counting;
    counting.storeBodies = false;
    counting.memoryBodyBytes = 0;
    counting.rawBytes = 0;  // the peers keep nothing, so growth is the library's
    doc = std::make_unique<wextest::DocumentPeer>(counting);
    storedId = doc->addNode(100, 105, 1, "payload.bin", file);
    // The directories have to exist before the hard link can be made. A link needs no second 256
    // MiB on disk, but it works only within one file system, so payload and store share the
    // temporary directory.
    msg = std::make_unique<wextest::MessagingPeer>(dir.file("store"), counting);
    // The web file the GET fetches is the payload itself.
    ::mkdir(dir.file("store").c_str(), 0700);
    ::mkdir(dir.file("store/M0").c_str(), 0700);
    ::link(file.c_str(), msg->attachmentPath("M0", "payload.bin").c_str());

    wc::setTimeouts(10000, 60000);
    auto info = std::make_shared<wc::CWexLoginInfo>();
    info->link().server = "127.0.0.1";
    info->link().serverPort = doc->port();
    docSession = std::make_shared<wc::CADSyncSession>();
    docSession->Invoke(u"Login", {Variant(wd::DispatchPtr(info))});
    auto msgInfo = std::make_shared<wc::CWexLoginInfo>();
    msgInfo->link().server = "127.0.0.1";
    msgInfo->link().serverPort = msg->port();
    msgSession = std::make_shared<wc::CWexSyncSession>();
    msgSession->Invoke(u"Login", {Variant(wd::DispatchPtr(msgInfo))});
    message = std::make_shared<wc::CWexMsg>();
    // One message with one attachment is built here and sent again by each oursUpf call, so
    // building it is not part of a timed step.
    message->item().AddAttach(file, "", "");
  }
};

// The static is built on the first call. Both main and run call this before they measure, which
// keeps writing the payload, starting the peers and logging in out of the figures.
World& world() {
  static World w;
  return w;
}

// Turns each char into one UTF-16 unit, which is right for ASCII text alone; a multi-byte UTF-8
// character would come out as several units.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The defaults give the plain upload; main passes owner 1 and option 4 for the run with notices.
// Success here is a result above zero, while the other library steps expect exactly 1.
bool oursDupf(uint64_t owner = 0, int32_t option = 0) {
  Variant r;
  world().docSession->Invoke(u"UploadFile", {1, 105, 1, 0, wide(world().file), u"", Variant(int64_t(owner)), option, u""}, &r);
  return r.asLong() > 0;
}

bool oursDdnf() {
  Variant r;
  // The target has the same name each time and is unlinked after the call, so each run creates a
  // new file and the disk holds one copy at most. The unlink is part of the timed step.
  const std::string target = world().dir.file("down.bin");
  world().docSession->Invoke(u"DownloadFileByID", {1, 100, world().storedId, wide(target), 0, 0, 0, u""}, &r);
  ::unlink(target.c_str());
  return r.asLong() == 1;
}

bool oursUpf() {
  Variant r;
  world().msgSession->Invoke(u"SendMsg", {Variant(wd::DispatchPtr(world().message))}, &r);
  return r.asLong() == 1;
}

bool oursGet() {
  Variant r;
  const std::string target = world().dir.file("web.bin");
  world().msgSession->Invoke(u"DownWexWebFile", {u"/M0/payload.bin", wide(target), 0, 0}, &r);
  ::unlink(target.c_str());
  return r.asLong() == 1;
}

// The payload in 64 KiB writes after a command's head, then its reply.
bool sendPayload(wextest::TextClient& client, const std::string& head) {
  client.send(head);
  const int fd = ::open(world().file.c_str(), O_RDONLY);
  std::string chunk(kBaselineWrite, '\0');
  // A read may return less than a full chunk, so just the n bytes read are sent; 0 at the end of
  // the file or -1 on an error ends the loop.
  ssize_t n;
  while ((n = ::read(fd, &chunk[0], chunk.size())) > 0) client.send(chunk.substr(0, static_cast<std::size_t>(n)));
  ::close(fd);
  // A reply within 60 seconds counts as success, whatever its words say.
  return client.read(std::chrono::seconds(60)).has_value();
}

bool baselineUpload(uint16_t port, const std::string& head) {
  wextest::TextClient client(wextest::TextClient::Kind::kTcp, port);
  return sendPayload(client, head);
}

bool baselineDupf() {
  return baselineUpload(world().doc->port(),
                        "DUPF 16\ncmdid:1\ncontent-length:" + std::to_string(kBytes) +
                            "\npclassid:105\npobjid:1\nfilename:payload.bin\n\n");
}

// UPF has to name the message it belongs to, so this takes two exchanges on one connection: MSG
// announces one attachment, and the second word of the answer becomes the msgid of the UPF head.
bool baselineUpf() {
  wextest::TextClient client(wextest::TextClient::Kind::kTcp, world().msg->port());
  client.send("MSG x 1\nattachment-count:1\ncmdid:1\n\n");
  auto answer = client.read();
  if (!answer) return false;
  return sendPayload(client, "UPF 32 1 1\ncontent-length:" + std::to_string(kBytes) +
                                 "\nfilename:payload.bin\nmsgid:" + answer->words.at(1) + "\n\n");
}

// The reply keeps the whole 256 MiB body in memory, which would raise the process's peak; main
// therefore measures resident growth before it runs the benchmarks.
bool baselineDownload(uint16_t port, const std::string& request) {
  wextest::TextClient client(wextest::TextClient::Kind::kTcp, port);
  client.send(request);
  auto reply = client.read(std::chrono::seconds(60));
  return reply && reply->body.size() == kBytes;
}

bool baselineDdnf() {
  return baselineDownload(world().doc->port(),
                          "DDNF 16\ncmdid:1\nclassid:100\nobjid:" + std::to_string(world().storedId) + "\n\n");
}

bool baselineGet() { return baselineDownload(world().msg->port(), "GET /M0/payload.bin HTTP/1.1\n\n"); }

// A failed step is counted and the loop goes on, so a rate means something only when the failures
// counter is 0. The bytes set here are what the library turns into bytes_per_second, which
// Reporter collects.
void run(benchmark::State& state, bool (*step)()) {
  world();
  int64_t failures = 0;
  for (auto _ : state)
    if (!step()) ++failures;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["failures"] = static_cast<double>(failures);
}

// Four fixed iterations move 1 GiB per benchmark and leave out the library's search for an
// iteration count. Real time is used because a transfer spends much of its time waiting on
// sockets, which CPU time would not show.
#define TRANSFER(name, fn) \
  BENCHMARK_CAPTURE(run, name, fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)
TRANSFER(Baseline_DUPF, baselineDupf);
// The lambda is needed because default arguments are not part of a function's type: oursDupf
// itself does not convert to bool (*)().
TRANSFER(Ours_DUPF, [] { return oursDupf(); });
TRANSFER(Baseline_DDNF, baselineDdnf);
TRANSFER(Ours_DDNF, oursDdnf);
TRANSFER(Baseline_UPF, baselineUpf);
TRANSFER(Ours_UPF, oursUpf);
TRANSFER(Baseline_GET, baselineGet);
TRANSFER(Ours_GET, oursGet);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      // Cuts out the part between the first two slashes. In "run/Ours_UPF/iterations:4/real_time"
      // they are at 3 and 12, so substr(4, 8) gives "Ours_UPF", the key main looks up.
      const std::size_t slash = name.find('/');
      const std::size_t end = name.find('/', slash + 1);
      if (slash != std::string::npos) rates[name.substr(slash + 1, end - slash - 1)] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

// Peak resident size in KiB, and a reset of it.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The label is six characters long, so the number is parsed from there; stol skips the blanks
  // before it and stops at the unit. Without such a line the result is -1.
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
// On Linux, writing 5 to clear_refs sets VmHWM back to the current resident size. The temporary
// stream is destroyed at the end of the statement, which flushes the write before the caller goes
// on.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

uint64_t notices = 0;
void countNotice(uint64_t, uint32_t, const CmdProgressInfo*, void*) { ++notices; }

double seconds(bool (*step)()) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  // Resident growth first, before a baseline holds a whole body.
  oursDupf();
  oursDdnf();
  // The upload and download just made have already touched the memory a first transfer needs, so
  // it is not taken for growth. From here the peak covers just the four uploads; the second reset
  // does the same for the downloads.
  resetPeak();
  const long before = residentKiB();
  for (int i = 0; i < 4; ++i) oursDupf();
  const long upGrowth = peakKiB() - before;
  resetPeak();
  const long beforeDown = residentKiB();
  for (int i = 0; i < 4; ++i) oursDdnf();
  const long downGrowth = peakKiB() - beforeDown;

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // A notice's cost: the same upload with and without notices.
  wc::setProgressSink(&countNotice, nullptr);
  // The smallest of three times is kept for each kind, as the one least disturbed by other load.
  // The two kinds alternate, so a slow change in machine speed affects both.
  double with = 1e9, without = 1e9;
  for (int i = 0; i < 3; ++i) {
    without = std::min(without, seconds([] { return oursDupf(); }));
    notices = 0;
    with = std::min(with, seconds([] { return oursDupf(1, 4); }));
  }
  // The counter is zeroed before each upload with notices, so this is the count of the last one.
  // At one notice per 1024 bytes, 256 MiB would give 262144.
  const uint64_t perUpload = notices;
  // And the notice path alone, as an upload takes it once per 1024 bytes.
  wc::ProgressRequest request;
  request.owner = 1;
  request.option = 4;
  request.name = "payload.bin";
  request.userParam = "user parameter";
  const auto start = std::chrono::steady_clock::now();
  constexpr int kNotices = 1000000;
  for (int i = 0; i < kNotices; ++i) {
    // The copy of the request, with its strings, is deliberately inside the loop and counts
    // towards the cost per notice.
    const wc::ProgressRequest copy = request;
    wc::sendProgress(copy, kBytes, static_cast<uint64_t>(i) * 1024);
  }
  const double alone =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kNotices;
  wc::setProgressSink(nullptr, nullptr);

  std::printf("\n%-6s %14s %14s %8s %8s\n", "", "baseline MB/s", "library MB/s", "ratio", "target");
  for (const char* t : {"DUPF", "DDNF", "UPF", "GET"}) {
    // A benchmark left out by a command-line filter has no entry; operator[] then yields 0 and the
    // ratio is printed as 0 instead of dividing by zero. The targets are printed for comparison
    // and do not affect the exit code.
    const double base = reporter.rates["Baseline_" + std::string(t)];
    const double ours = reporter.rates["Ours_" + std::string(t)];
    std::printf("%-6s %14.0f %14.0f %8.2f %8s\n", t, base / 1e6, ours / 1e6, base > 0 ? ours / base : 0,
                std::string(t) == "UPF" ? "0.8" : "0.5");
  }
  std::printf("peak resident growth over 1 GiB: up %ld KiB, down %ld KiB\n", upGrowth, downGrowth);
  // The share is the extra time relative to the upload without notices: 103 ms against 100 ms
  // prints 3.0%. Noise can make it negative.
  std::printf("progress notices: %llu per 256 MiB; %.0f ns each alone, %.1f%% of an upload's time\n",
              static_cast<unsigned long long>(perUpload), alone,
              without > 0 ? 100.0 * (with - without) / without : 0.0);
  return 0;
}
