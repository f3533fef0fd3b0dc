// What a connection pool knows of its database's health, so that a
// database that has stopped answering fails the pool's callers at once
// instead of parking each of them (and the thread it runs on) for a
// time-out: a handler pool shared by every tenant would otherwise fill with
// one tenant's callers.
//
// - The breaker: a statement that lost its connection (or outlasted its
//   read or write time-out) opens it. While it is open the pool lends
//   nothing; one caller at a time, every probe interval, tries a fresh
//   connect, and the first that connects and is answered closes it.
// - The stall rule: while every connection is lent and none has moved (been
//   lent, given back or dropped) for the stall period, a caller does not
//   wait: a healthy busy pool gives connections back all the time, one
//   whose database hangs gives none back until the first time-out.
//
// Every member is called with the pool's mutex held. One WARN when the
// breaker opens or the pool first stalls, one INFO when either ends.
#pragma once

#include <chrono>
#include <string>

namespace wexdbio {

class PoolHealth {
 public:
  using Clock = std::chrono::steady_clock;

  // name: how the log lines name the pool's database.
  void setName(const std::string& name) { name_ = name; }

  // A connection was lent, given back or dropped.
  void moved(Clock::time_point now) {
    lastMove_ = now;
    if (stalled_) endStall();
  }
  // With every connection lent: whether the pool has stalled (a caller then
  // fails at once), and else until when a waiting caller may wait before
  // asking again.
  bool stalled(Clock::time_point now);
  Clock::time_point stallDue() const;

  // A statement lost its connection: the breaker opens (the first probe may
  // go at once). True when it was closed before.
  bool trip(Clock::time_point now);
  bool open() const { return open_; }
  // With the breaker open: whether this caller is the one to probe now; it
  // then reports the outcome with probed.
  bool takeProbe(Clock::time_point now);
  void probed(bool connected, Clock::time_point now);

 private:
  void endStall();

  std::string name_;
  Clock::time_point lastMove_ = Clock::now();
  bool stalled_ = false;
  bool open_ = false;
  bool probing_ = false;
  Clock::time_point nextProbe_{};
};

}  // namespace wexdbio
