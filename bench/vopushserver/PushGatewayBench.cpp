// The push server as a process: notifications per second from 900 through
// eight queues (eight certificate folders, the period shortened to 1 ms) to
// the fake Apple gateway, against a raw OpenSSL client in the same run that
// writes the same frames the same way (eight threads, one connection and
// handshake per 20 frames); and the server's memory per badge record and
// per queued notification.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ProcessBench.h"
#include "PushRig.h"

namespace {

using namespace e2e;
using namespace e2e::push;
using Clock = std::chrono::steady_clock;

constexpr int kQueues = 8;

// The rates of the two throughput runs, for the ratio printed at the end.
double g_rawRate = 0;
double g_pushRate = 0;
constexpr int kRun = 20;

std::string bundle(int i) { return "A" + std::to_string(i); }

std::string payloadOf(int i) {
  return R"({"aps":{"alert":{"body":"message )" + std::to_string(i) +
         R"(","action-loc-key":"open"},"badge":1,"sound":"default"}})";
}

std::string tokenBytes(int i) {
  const auto b = wextest::fromHex(token(i));
  return std::string(b.begin(), b.end());
}

// ---- baseline: a raw OpenSSL client ------------------------------------------------

// One thread's share: connections of 20 frames, each frame one write.
bool rawClient(const PushRig& rig, const wextest::TestCa::ClientCert& pair, int first, int count) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_load_verify_locations(ctx, rig.gateway->caFile().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  bool ok = SSL_CTX_use_certificate_file(ctx, pair.certFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, pair.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(rig.gateway->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint32_t expiry = static_cast<uint32_t>(std::time(nullptr) + 86400);
  for (int done = 0; ok && done < count;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    SSL* ssl = SSL_new(ctx);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         SSL_set_fd(ssl, fd) == 1 &&
         X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") == 1 && SSL_connect(ssl) == 1;
    for (int k = 0; ok && k < kRun && done < count; ++k, ++done) {
      const std::string f = wextest::apnsFrameBytes(tokenBytes(first + done), payloadOf(first + done), expiry);
      ok = SSL_write(ssl, f.data(), static_cast<int>(f.size())) > 0;
    }
    // As the push server closes: the end of the frames, then what the
    // gateway still sends up to its own close.
    SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    char discard[4096];
    while (::recv(fd, discard, sizeof discard, 0) > 0) {
    }
    ::close(fd);
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

void BM_RawOpenSslClient(benchmark::State& state) {
  bench::raiseFileLimit();
  const int n = static_cast<int>(state.range(0));
  PushRig rig;
  std::vector<wextest::TestCa::ClientCert> pairs;
  for (int q = 0; q < kQueues; ++q) pairs.push_back(rig.clients.issueClientCert("raw " + bundle(q)));
  for (auto _ : state) {
    const auto start = Clock::now();
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kQueues; ++t)
      threads.emplace_back([&, t] {
        if (!rawClient(rig, pairs[t], t * (n / kQueues), n / kQueues)) ok = false;
      });
    for (auto& t : threads) t.join();
    if (!ok || !rig.gateway->waitForFrames(static_cast<std::size_t>(n), Millis(120000))) {
      state.SkipWithError("the raw client's frames did not all arrive");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["notifications_per_s"] = n / seconds;
    state.counters["connections"] = static_cast<double>(rig.gateway->connections().size());
    g_rawRate = n / seconds;
  }
}
BENCHMARK(BM_RawOpenSslClient)->Arg(16000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the push server -----------------------------------------------------------------

void BM_PushServer(benchmark::State& state) {
  bench::raiseFileLimit();
  const int n = static_cast<int>(state.range(0));
  PushRigOptions o;
  o.queueMs = 1;
  o.logLevel = "4";
  for (int q = 0; q < kQueues; ++q) o.pairs.push_back({"T1/" + bundle(q), "pair " + bundle(q)});
  PushRig rig(o);
  try {
    rig.start();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto status = rig.status();
  for (auto _ : state) {
    const auto start = Clock::now();
    std::atomic<int> replies{0};
    std::thread reader([&] {
      while (replies < n && status->read(Millis(30000))) ++replies;
    });
    for (int i = 0; i < n; ++i)
      status->send(push900({token(i), bundle(i % kQueues), "0"}, "message " + std::to_string(i),
                           static_cast<uint32_t>(i)));
    const bool arrived = rig.gateway->waitForFrames(static_cast<std::size_t>(n), Millis(120000));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    reader.join();
    if (!arrived) {
      state.SkipWithError("the pushes did not all arrive");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["notifications_per_s"] = n / seconds;
    state.counters["connections"] = static_cast<double>(rig.gateway->connections().size());
    g_pushRate = n / seconds;
  }
}
BENCHMARK(BM_PushServer)->Arg(16000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- memory ------------------------------------------------------------------------------

// Sends the frames in batches, reading each batch's answers.
void pipeline(FrameClient& c, int n, const std::function<nio::ResponseBuffer(int)>& make) {
  const int batch = 500;
  for (int i = 0; i < n; i += batch) {
    const int end = std::min(n, i + batch);
    for (int j = i; j < end; ++j) c.send(make(j));
    for (int j = i; j < end; ++j)
      if (!c.read(Millis(30000))) throw std::runtime_error("no answer");
  }
}

void BM_Memory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  constexpr int kWaitingQueues = 10;
  PushRigOptions o;
  o.queueMs = 0;  // the production period: the queues try the gateway every 4 s
  o.logLevel = "5";
  for (int q = 0; q < kWaitingQueues; ++q) o.pairs.push_back({"T1/" + bundle(q), "pair"});
  PushRig rig(o);
  rig.gateway->stop();
  try {
    rig.start();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto login = rig.login();
  auto status = rig.status();
  for (auto _ : state) {
    // Warm the pools' threads and the connections' buffers first.
    pipeline(*login, 1000, [](int i) { return userCommand(904, {"1"}, i, "T9", "W" + std::to_string(i)); });
    pipeline(*status, 1000, [](int i) {
      return push900({token(i), "none", "0"}, "warm", static_cast<uint32_t>(i), "T9", "W");
    });
    const long empty = rig.server->residentKb();
    pipeline(*login, n, [](int i) {
      return userCommand(904, {"3"}, static_cast<uint32_t>(i), "T1", "U" + std::to_string(100000 + i));
    });
    const long badges = rig.server->residentKb();
    // Ten queues of 10,000, the most a queue keeps: nothing leaves while
    // the gateway is down.
    pipeline(*status, n, [](int i) {
      return push900({token(i), bundle(i % kWaitingQueues), "0"},
                     "you have a new message " + std::to_string(i), static_cast<uint32_t>(i));
    });
    const long queued = rig.server->residentKb();
    state.counters["rss_empty_kb"] = static_cast<double>(empty);
    state.counters["bytes_per_badge_record"] = (badges - empty) * 1024.0 / n;
    state.counters["bytes_per_queued_notification"] = (queued - badges) * 1024.0 / n;
  }
}
BENCHMARK(BM_Memory)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rawRate > 0 && g_pushRate > 0)
    std::printf("push server / raw OpenSSL client: %.0f / %.0f notifications/s = %.2f (target >= 0.80)\n",
                g_pushRate, g_rawRate, g_pushRate / g_rawRate);
  return 0;
}
