// Helpers shared by the network library's tests: a router that sends every
// registered command to the running test's function (the handler tables are
// process-wide and first registration wins), a recorder of dispatched
// requests and a listener that remembers its accepted connections.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "net/FrameClient.h"
#include "core/IoPools.h"
#include "core/Wait.h"
#include "wexnetio/Frame.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"

namespace wextest {

namespace nio = TorvikServer::WexNetIO;

class Router {
 public:
  // Registers the commands once per process in the given table, run as
  // execution says (inline where they are read, unless told otherwise).
  static void install(std::initializer_list<uint16_t> commands,
                      nio::HandlerType type = nio::kHandlerTypePassive,
                      nio::HandlerExecution execution = nio::kHandlerDefault) {
    for (uint16_t c : commands) {
      nio::NetIO::instance().InitHandler(
          c, [type](const nio::RequestBufferPtr& r) { call(type, r); }, type, execution);
    }
  }
  // Replaces the routed function. When it returns, no call of the replaced
  // function is running, so whatever it refers to may go.
  static void set(nio::RequestHandler handler,
                  nio::HandlerType type = nio::kHandlerTypePassive) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.slots[index(type)] = std::move(handler);
    s.idle.wait(lock, [&] { return s.running == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    nio::RequestHandler slots[2];
  };
  static int index(nio::HandlerType type) { return type == nio::kHandlerTypeActive ? 1 : 0; }
  static void call(nio::HandlerType type, const nio::RequestBufferPtr& r) {
    State& s = state();
    nio::RequestHandler h;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      h = s.slots[index(type)];
      if (!h) return;
      ++s.running;
    }
    // Counted out however the handler ends (a test's handler may throw).
    struct Done {
      State& s;
      ~Done() {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (--s.running == 0) s.idle.notify_all();
      }
    } done{s};
    h(r);
  }
  static State& state() {
    // Never destroyed: pool threads may still route while statics go away.
    static State* s = new State;
    return *s;
  }
};

// Routes to a function for the life of the object.
class Route {
 public:
  explicit Route(nio::RequestHandler handler, nio::HandlerType type = nio::kHandlerTypePassive)
      : type_(type) {
    Router::set(std::move(handler), type);
  }
  ~Route() { Router::set(nullptr, type_); }
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

 private:
  nio::HandlerType type_;
};

// Collects dispatched requests. Held by shared pointer: handlers and
// callbacks keep it alive however late they run.
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  static std::shared_ptr<Recorder> create() { return std::make_shared<Recorder>(); }
  void add(const nio::RequestBufferPtr& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(r);
    cv_.notify_all();
  }
  bool waitCount(std::size_t n, Millis timeout = Millis(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  std::vector<nio::RequestBufferPtr> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  nio::RequestHandler handler() {
    auto self = shared_from_this();
    return [self](const nio::RequestBufferPtr& r) { self->add(r); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nio::RequestBufferPtr> requests_;
};

// Opens the process's listener on an ephemeral port and keeps every
// accepted connection; onAccept runs first, inside the accept callback.
class Listener {
 public:
  explicit Listener(bool asyncMode = true,
                    std::function<void(const nio::TcpConnectionPtr&)> onAccept = nullptr)
      : state_(std::make_shared<State>()) {
    startIoPools(0);
    auto state = state_;
    state->onAccept = std::move(onAccept);
    nio::NetIO::instance().tcpAcceptor(0, asyncMode, [state](const nio::TcpConnectionPtr& c) {
      if (state->onAccept) state->onAccept(c);
      std::lock_guard<std::mutex> lock(state->mutex);
      state->accepted.push_back(c);
    });
    port_ = nio::NetIO::instance().tcpListenPort();
  }
  uint16_t port() const { return port_; }
  nio::TcpConnectionPtr waitConnection(std::size_t index = 0, Millis timeout = Millis(5000)) {
    nio::TcpConnectionPtr found;
    waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(state_->mutex);
          if (state_->accepted.size() > index) found = state_->accepted[index];
          return found != nullptr;
        },
        timeout);
    return found;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<nio::TcpConnectionPtr> accepted;
    std::function<void(const nio::TcpConnectionPtr&)> onAccept;
  };
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

// A reply that mirrors the request: same command, sequence, cipher,
// parameters, headers and body.
inline nio::ResponseBufferPtr echoOf(const nio::RequestBufferPtr& r) {
  auto out = std::make_shared<nio::ResponseBuffer>();
  out->command_ = r->command_;
  out->sequence_ = r->sequence_;
  out->flag_ = r->flag_;
  out->cipher_ = r->cipher_;
  out->params_ = r->params_;
  out->headers_ = r->headers_;
  out->content_ = r->content_;
  return out;
}

}  // namespace wextest
