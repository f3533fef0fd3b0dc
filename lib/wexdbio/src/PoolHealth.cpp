/*
 * Tracks two separate conditions, a stall and an open breaker, from the times its caller passes
 * in, and logs only when one changes. After trip, takeProbe lets a single caller through, and
 * probed either closes the breaker or puts the next try one interval later.
 */
#include "PoolHealth.h"

#include "DbPeriods.h"
#include "wexutils/Utils.h"

namespace wexdbio {

namespace {
TorvikServer::WexUtils::Utils& utils() { return TorvikServer::WexUtils::Utils::instance(); }
}  // namespace

bool PoolHealth::stalled(Clock::time_point now) {
  // A wait of exactly the stall period already counts, so a caller that wakes at stallDue gets
  // true here.
  if (now - lastMove_ < poolStallAfter()) return false;
  if (!stalled_) {
    stalled_ = true;
    utils().writeLog(TorvikServer::WexUtils::WARN,
                     "Database %1%: every pooled connection is out and none came back for %2% ms; "
                     "callers fail at once until one does",
                     name_, poolStallAfter().count());
  }
  return true;
}

PoolHealth::Clock::time_point PoolHealth::stallDue() const { return lastMove_ + poolStallAfter(); }

void PoolHealth::endStall() {
  stalled_ = false;
  utils().writeLog(TorvikServer::WexUtils::INFO, "Database %1%: pooled connections come back again", name_);
}

bool PoolHealth::trip(Clock::time_point now) {
  if (open_) return false;
  open_ = true;
  nextProbe_ = now;
  utils().writeLog(TorvikServer::WexUtils::WARN,
                   "Database %1% stopped answering (a statement lost its connection); its callers fail at once, "
                   "one connect is tried every %2% ms",
                   name_, poolProbeInterval().count());
  return true;
}

bool PoolHealth::takeProbe(Clock::time_point now) {
  if (!open_ || probing_ || now < nextProbe_) return false;
  // Stays set until probed is called; a caller that got true and never reports would block every
  // later probe.
  probing_ = true;
  return true;
}

void PoolHealth::probed(bool connected, Clock::time_point now) {
  probing_ = false;
  if (!connected) {
    nextProbe_ = now + poolProbeInterval();
    return;
  }
  open_ = false;
  // Restarts the stall period, so that the time the database was down does not count towards it.
  lastMove_ = now;
  utils().writeLog(TorvikServer::WexUtils::INFO, "Database %1% answers again; its pool lends connections", name_);
}

}  // namespace wexdbio
