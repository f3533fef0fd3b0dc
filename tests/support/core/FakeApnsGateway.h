// A stand-in for the Apple push gateway's binary provider interface: a TLS
// server on 127.0.0.1 that requires a client certificate of a given CA and
// records, per connection, the client's subject and the bytes it wrote cut
// into notification frames (command, identifier, expiry, token, payload).
// It never answers: the provider interface's error responses are not read
// by the push server.
//
// Each connection is served on its own thread; stop() closes the listener
// and every open connection, start() listens again on the same port (a
// gateway that goes down and comes back).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/TestCa.h"

namespace wextest {

// One notification frame as it arrived.
struct ApnsFrame {
  uint8_t command = 0;
  std::string identifier;  // the 4 bytes as sent
  uint32_t expiry = 0;     // read most significant byte first
  std::string token;       // the token bytes (token length bytes)
  std::string payload;
};

struct ApnsConnection {
  // The common name of the client certificate.
  std::string subject;
  std::chrono::steady_clock::time_point opened;
  std::vector<ApnsFrame> frames;
  // Bytes after the last whole frame (a cut frame, or not a frame at all).
  std::string rest;
  bool closed = false;
};

class FakeApnsGateway {
 public:
  struct Options {
    // The CA of the gateway's own certificate; one of its own (names
    // 127.0.0.1 and localhost) when empty.
    std::shared_ptr<const TestCa> serverCa;
    // The CA file whose client certificates the gateway accepts.
    std::string clientCaFile;
    // 0: an ephemeral port.
    uint16_t port = 0;
  };

  explicit FakeApnsGateway(const Options& options);
  ~FakeApnsGateway();
  FakeApnsGateway(const FakeApnsGateway&) = delete;
  FakeApnsGateway& operator=(const FakeApnsGateway&) = delete;

  uint16_t port() const;
  std::shared_ptr<const TestCa> ca() const;
  // The CA file a client must trust to accept the gateway.
  std::string caFile() const;

  // Connections whose handshake passed, in the order they were accepted.
  std::vector<ApnsConnection> connections() const;
  // Every frame of every connection, connection by connection.
  std::vector<ApnsFrame> frames() const;
  std::size_t frameCount() const;
  // Handshakes that failed (no certificate, one of another CA, a client
  // that refused the gateway's certificate).
  std::size_t failedHandshakes() const;
  bool waitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;
  // Until a handshake failed count times in all.
  bool waitForFailedHandshakes(std::size_t count, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection; connections() keeps what was
  // recorded. Safe to call twice.
  void stop();
  // Listens again on the same port.
  void start();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the frame the gateway expects, for tests and reference clients;
// an empty identifier is the bytes D2 04 00 00.
std::string apnsFrameBytes(const std::string& tokenBytes, const std::string& payload,
                           uint32_t expiry, const std::string& identifier = std::string());

}  // namespace wextest
