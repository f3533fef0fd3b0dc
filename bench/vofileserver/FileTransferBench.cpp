// A 256 MiB file up in 65,536-byte pieces and down again, through the file
// server directly (a verified login-server link) and behind the real login
// server, against a raw loopback socket that writes the same bytes to a
// file (taking their MD5, as the server does; the plain ratio too) and
// sends the file back; the CPU seconds each server spends per GiB moved,
// which a busy machine changes far less than the rates; and the file
// server's memory per running transfer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "FileServerRig.h"

namespace {

using namespace e2e;
using namespace e2e::files;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 256u << 20;
constexpr int kRounds = 3;

const std::string& payload() {
  static const std::string data = content(kSize, 77);
  return data;
}
const std::string& payloadMd5() {
  static const std::string md5 = md5Hex(payload());
  return md5;
}

FileSuite& suite() {
  static std::unique_ptr<FileSuite> s = [] {
    // WEX_BENCH_FILE_SETTINGS: extra "key=value;key=value" settings for the
    // file server (an experiment's, such as UploadBlockBytes=0).
    FileRigOptions options{{{"MaxFileSize", std::to_string(1u << 30)}}, {}, "3", 0};
    for (auto& setting : wexbench::settingsFromEnv("WEX_BENCH_FILE_SETTINGS")) options.settings.push_back(setting);
    auto made = std::make_unique<FileSuite>(std::move(options));
    FrontOptions o;
    o.threads = 4;
    // WEX_BENCH_LOGIN_SETTINGS: the same for the login server.
    o.loginSettings = wexbench::settingsFromEnv("WEX_BENCH_LOGIN_SETTINGS");
    made->start(o);
    return made;
  }();
  return *s;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system CPU seconds the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds of the servers a transfer passes.
struct ServerCpu {
  double file = 0, login = 0;
  static ServerCpu now() {
    ServerCpu c;
    c.file = cpuSeconds(suite().files.server->pid());
    c.login = cpuSeconds(suite().loginServer().pid());
    return c;
  }
  ServerCpu operator-(const ServerCpu& o) const { return {file - o.file, login - o.login}; }
  ServerCpu& operator+=(const ServerCpu& o) {
    file += o.file;
    login += o.login;
    return *this;
  }
};
double mbps(double secs) { return secs > 0 ? kSize / secs / (1 << 20) : 0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the raw baseline ------------------------------------------------------------

struct RawPair {
  int listenFd = -1, server = -1, client = -1;
  RawPair() {
    listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd, 1);
    socklen_t len = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = ::accept(listenFd, nullptr, nullptr);
  }
  ~RawPair() {
    ::close(client);
    ::close(server);
    ::close(listenFd);
  }
};

void sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The client writes the file in pieces; the server writes what it reads to
// a file (and its MD5); the time until the server has it all.
double rawUpload(const std::string& path, bool digest) {
  RawPair p;
  const auto start = Clock::now();
  std::thread server([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    std::vector<char> buf(kPiece);
    std::size_t got = 0;
    while (got < kSize) {
      const ssize_t r = ::recv(p.server, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      if (digest) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(r));
      if (::write(fd, buf.data(), static_cast<std::size_t>(r)) != r) break;
      got += static_cast<std::size_t>(r);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_DigestFinal_ex(ctx, md, &mdLen);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    sendAll(p.server, "k", 1);
  });
  const std::string& data = payload();
  for (std::size_t at = 0; at < kSize; at += kPiece) sendAll(p.client, data.data() + at, kPiece);
  char ack = 0;
  ::recv(p.client, &ack, 1, 0);
  const double secs = seconds(Clock::now() - start);
  server.join();
  return secs;
}

// The server reads the file ahead and sends it; the client reads it all.
double rawDownload(const std::string& path) {
  RawPair p;
  const auto start = Clock::now();
  std::thread server([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buf(262144);
    ssize_t r = 0;
    while ((r = ::read(fd, buf.data(), buf.size())) > 0) sendAll(p.server, buf.data(), static_cast<std::size_t>(r));
    ::close(fd);
  });
  std::vector<char> buf(kPiece);
  std::size_t got = 0;
  while (got < kSize) {
    const ssize_t r = ::recv(p.client, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  const double secs = seconds(Clock::now() - start);
  server.join();
  return secs;
}

// ---- through the file server -------------------------------------------------------

struct Road {
  std::unique_ptr<FrameClient> client;
  std::map<std::string, std::string> headers;  // what a login server adds, for a direct link
};

Road road(bool viaLoginServer) {
  Road r;
  if (viaLoginServer) {
    r.client = suite().client("U1");
  } else {
    r.client = suite().files.link("2", "BenchLink");
    r.headers = viaLogin("{BENCH}");
  }
  return r;
}

// The frames of one upload, serialised before the clock starts.
std::vector<std::string> uploadFrames(const std::string& guid, const Road& r) {
  std::vector<std::string> frames;
  const std::string& data = payload();
  uint32_t seq = 10;
  for (std::size_t at = 0; at < kSize; at += kPiece)
    frames.push_back(wextest::serializeFrame(fdata(guid, at, data.substr(at, kPiece), seq++, r.headers)));
  return frames;
}

double upload(Road& r, const std::string& guid) {
  const std::vector<std::string> frames = uploadFrames(guid, r);
  const auto start = Clock::now();
  r.client->send(fupload(guid + ".bin", guid, kSize, payloadMd5(), 1, r.headers));
  RequestPtr answer = next(*r.client);
  if (!answer || answer->command_ != 627) throw std::runtime_error("upload refused\n" + suite().report());
  for (const auto& f : frames) r.client->sendRaw(f);
  answer = next(*r.client, Millis(120000));
  if (!answer || answer->command_ != 628 || header(*answer, "ferror") != "0")
    throw std::runtime_error("upload did not complete\n" + suite().report());
  return seconds(Clock::now() - start);
}

double download(Road& r, const std::string& guid) {
  const auto start = Clock::now();
  r.client->send(frame(627, {}, with(r.headers, {{"fguid", guid}, {"fpointer", "0"}}), {}, 2));
  // Blocks of 16,384 bytes: counted, not parsed.
  const std::size_t blocks = kSize / 16384;
  std::string raw;
  for (std::size_t i = 0; i < blocks; ++i)
    if (!r.client->readRaw(raw, Millis(60000))) throw std::runtime_error("download stopped");
  const double secs = seconds(Clock::now() - start);
  r.client->send(fcommand(628, guid, 3, r.headers));
  return secs;
}

void transfer(benchmark::State& state, bool viaLoginServer) {
  payload();
  payloadMd5();
  Road r = road(viaLoginServer);
  const std::string rawFile = suite().files.tree.file("raw.bin");
  std::vector<double> rawMd5Up, rawUp, rawDown, up, down;
  ServerCpu upCpu, downCpu;
  static int counter = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      rawMd5Up.push_back(rawUpload(rawFile, true));
      rawUp.push_back(rawUpload(rawFile, false));
      rawDown.push_back(rawDownload(rawFile));
      const std::string guid = "BENCH-" + std::to_string(++counter);
      const ServerCpu before = ServerCpu::now();
      up.push_back(upload(r, guid));
      const ServerCpu between = ServerCpu::now();
      down.push_back(download(r, guid));
      upCpu += between - before;
      downCpu += ServerCpu::now() - between;
    }
    state.SetIterationTime(median(up) + median(down));
  }
  state.counters["up_MiBps"] = mbps(median(up));
  state.counters["raw_up_md5_MiBps"] = mbps(median(rawMd5Up));
  state.counters["raw_up_plain_MiBps"] = mbps(median(rawUp));
  state.counters["up_ratio"] = median(rawMd5Up) / median(up);
  state.counters["up_plain_ratio"] = median(rawUp) / median(up);
  state.counters["down_MiBps"] = mbps(median(down));
  state.counters["raw_down_MiBps"] = mbps(median(rawDown));
  state.counters["down_ratio"] = median(rawDown) / median(down);
  const double gib = static_cast<double>(kSize) * kRounds / (1u << 30);
  state.counters["file_cpu_s_per_GiB_up"] = upCpu.file / gib;
  state.counters["file_cpu_s_per_GiB_down"] = downCpu.file / gib;
  if (viaLoginServer) {
    state.counters["login_cpu_s_per_GiB_up"] = upCpu.login / gib;
    state.counters["login_cpu_s_per_GiB_down"] = downCpu.login / gib;
  }
}

void BM_FileServerDirect(benchmark::State& state) { transfer(state, false); }
void BM_FileServerViaLoginServer(benchmark::State& state) { transfer(state, true); }
BENCHMARK(BM_FileServerDirect)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileServerViaLoginServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- memory per running transfer ------------------------------------------------------

// 100 uploads holding their gathered pieces (7 of 65,536 bytes each, below
// the 512 KiB write), then 100 downloads whose clients do not read.
void BM_FileServerMemoryPerTransfer(benchmark::State& state) {
  FileServerRig& files = suite().files;
  constexpr int kEach = 100, kLinks = 10;
  const std::string stored = content(4u << 20, 78);
  {
    Road r = road(false);
    uint32_t seq = 1;
    if (!uploadFile(*r.client, "mem.bin", "MEM-STORED", stored, seq, r.headers))
      throw std::runtime_error("no stored file");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long none = files.server->residentKb();
  std::vector<std::unique_ptr<FrameClient>> upLinks, downLinks;
  long withUploads = 0, withBoth = 0;
  for (auto _ : state) {
    const std::string piece = content(kPiece, 79);
    for (int l = 0; l < kLinks; ++l) upLinks.push_back(files.link("2", "MemUp"));
    for (int i = 0; i < kEach; ++i) {
      FrameClient& c = *upLinks[i % kLinks];
      const std::string guid = "MEM-UP-" + std::to_string(i);
      const auto h = viaLogin("{MEM-U" + std::to_string(i) + "}");
      c.send(fupload(guid + ".bin", guid, 8u << 20, "", 1, h));
      next(c);
      for (int p = 0; p < 7; ++p) c.send(fdata(guid, static_cast<uint64_t>(p) * kPiece, piece, 2 + p, h));
    }
    // A frame after the pieces on each link: answered once they were handled.
    for (auto& c : upLinks) {
      c->send(fcommand(626, "MEM-STORED", 99, viaLogin("{MEM-PROBE}")));
      next(*c);
    }
    withUploads = files.server->residentKb();
    for (int l = 0; l < kLinks; ++l) downLinks.push_back(files.link("2", "MemDown"));
    for (int i = 0; i < kEach; ++i) {
      FrameClient& c = *downLinks[i % kLinks];
      c.send(frame(627, {}, with(viaLogin("{MEM-D" + std::to_string(i) + "}"), {{"fguid", "MEM-STORED"}, {"fpointer", "0"}}), {}, 5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    withBoth = files.server->residentKb();
  }
  state.counters["rss_none_KiB"] = static_cast<double>(none);
  state.counters["per_upload_KiB"] = static_cast<double>(withUploads - none) / kEach;
  state.counters["per_download_KiB"] = static_cast<double>(withBoth - withUploads) / kEach;
  state.counters["per_transfer_KiB"] = static_cast<double>(withBoth - none) / (2 * kEach);
}
BENCHMARK(BM_FileServerMemoryPerTransfer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
