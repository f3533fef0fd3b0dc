#include "wexdbio/DBIO.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "DbPeriods.h"
#include "wexutils/Utils.h"

// The health check pings and reconnects, which waits on the database: it
// runs on the asynchronous pool, where no connection waits behind it.
DBIO::DBIO()
    : ioService_(TorvikServer::WexUtils::Utils::instance().AsyncIoService()),
      checkTimer_(ioService_) {}

DBIO::~DBIO() {
  std::lock_guard<std::mutex> lock(checkMutex_);
  boost::system::error_code ignored;
  checkTimer_.cancel(ignored);
}

bool DBIO::updateData(const std::string& statement, int64_t& affected) {
  affected = -1;
  return updateData(statement);
}

bool DBIO::commitTransaction(ConnPtr conn, int32_t& code) {
  const bool committed = commitTransaction(std::move(conn));
  code = committed ? kDbOk : kDbConnectionLost;
  return committed;
}

DBIO::Session DBIO::session(ConnPtr) { return Session(); }

bool DBIO::settles() const { return false; }

DBIO::Running::Running(const DBIO& dbio) : dbio_(dbio) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(dbio_.runningMutex_);
  at_ = dbio_.running_.insert(now);
}

DBIO::Running::~Running() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(dbio_.runningMutex_);
  dbio_.running_.erase(at_);
  (answered_ ? dbio_.lastAnswer_ : dbio_.lastUnanswered_) = now;
}

void DBIO::Running::ended(int32_t code) {
  // A hung database fails its callers by these: by the pool's stall rule
  // and failed connects at once, by the read time-out later. Counted as
  // answers they would end its stall at every failure, and its callers
  // would take their full share of the threads again.
  answered_ = code != kDbNoConnection && code != kDbConnectionDead && code != kDbConnectionLost;
}

bool DBIO::stalled() const {
  const auto now = std::chrono::steady_clock::now();
  const auto period = wexdbio::poolStallAfter();
  std::lock_guard<std::mutex> hold(runningMutex_);
  // A busy database answers some statement within the period even while
  // one waits long for its locks; a hung one answers none. Once its
  // statements have failed unanswered it stays held up between callers
  // (each failing at once) until one is answered again.
  if (now - lastAnswer_ <= period) return false;
  return (!running_.empty() && now - *running_.begin() > period) || lastUnanswered_ > lastAnswer_;
}

bool DBIO::sessionEnded(const Session&, int32_t& code) {
  code = kDbOk;
  return true;
}

void DBIO::setCheckRunner(CheckRunner runner) {
  std::lock_guard<std::mutex> lock(checkMutex_);
  checkRunner_ = std::move(runner);
}

void DBIO::startCheckConnection(const boost::system::error_code& error) {
  // A cancelled or failed wait ends the check.
  if (error) return;
  CheckRunner runner;
  {
    std::lock_guard<std::mutex> lock(checkMutex_);
    runner = checkRunner_;
  }
  std::shared_ptr<DBIO> self = weak_from_this().lock();
  if (runner && self) {
    // The next step is armed once this one ran (or was let go), as without
    // a runner: two steps of one database never run at once.
    const bool taken = runner(
        [self] {
          self->checkDbConnections();
          self->armNextCheck();
        },
        [self] { self->armNextCheck(); });
    if (!taken) armNextCheck();
    return;
  }
  checkDbConnections();
  armNextCheck();
}

void DBIO::armNextCheck() {
  std::lock_guard<std::mutex> lock(checkMutex_);
  if (checkStopped_ || checkPending_) return;
  // The pending wait holds a shared owner; an object nobody owns by shared
  // pointer cannot keep one, so it gets no further checks.
  std::shared_ptr<DBIO> self = weak_from_this().lock();
  if (!self) return;
  namespace pt = boost::posix_time;
  const long long periodMs = wexdbio::healthCheckPeriod().count();
  pt::ptime expiry;
  if (periodMs % 1000 == 0) {
    expiry = pt::second_clock::universal_time() + pt::seconds(static_cast<long>(periodMs / 1000));
  } else {
    expiry = pt::microsec_clock::universal_time() + pt::milliseconds(periodMs);
  }
  checkTimer_.expires_at(expiry);
  checkPending_ = true;
  const uint64_t generation = checkGeneration_;
  checkTimer_.async_wait([self, generation](const boost::system::error_code& ec) {
    {
      // A wait armed before the last stop belongs to a chain that has ended.
      std::lock_guard<std::mutex> lock(self->checkMutex_);
      if (self->checkGeneration_ != generation) return;
      self->checkPending_ = false;
    }
    self->startCheckConnection(ec);
  });
}

void DBIO::stopCheckConnection() {
  std::lock_guard<std::mutex> lock(checkMutex_);
  checkStopped_ = true;
  checkPending_ = false;
  ++checkGeneration_;
  boost::system::error_code ignored;
  checkTimer_.cancel(ignored);
  checkTimer_.expires_at(boost::posix_time::pos_infin, ignored);
}

void DBIO::restartHealthCheck() {
  {
    std::lock_guard<std::mutex> lock(checkMutex_);
    checkStopped_ = false;
  }
  startCheckConnection(boost::system::error_code());
}

void DBIO::setStatementTimeouts(unsigned readSeconds, unsigned writeSeconds) {
  wexdbio::setStatementTimeouts(std::chrono::seconds(readSeconds), std::chrono::seconds(writeSeconds));
}

void DBIO::setPoolStallPeriod(unsigned milliseconds) {
  wexdbio::setPoolStallAfter(std::chrono::milliseconds(milliseconds));
}

bool DBIO::isPlainIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}
