// The storing stage's front: its settings, the statements of its rows, its threads' start and stop.
#include "common/StoreStage.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "StoreStageImpl.h"
#include "common/DBManager.h"
#include "common/ServerConfig.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexCommon {

namespace StoreStageDetail {

namespace {

// Returns at once when no gate is set or its file exists already. Otherwise it looks every 10 ms,
// 3000 times at most, and then goes on anyway: a gate that is never opened costs about 30 seconds,
// not a hung thread.
void waitAtGate(const char* gate, const char* who) {
  if (!gate || !*gate || std::filesystem::exists(gate)) return;
  utils().writeLog(WexUtils::INFO, "StoreStage: %1% waits at the test gate", who);
  for (int i = 0; i < 3000 && !std::filesystem::exists(gate); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct KeyGate {
  std::string file, key;
};

// Splits at the first bar: "/tmp/g|AbC" gives the file "/tmp/g" and the key "abc". Without a bar
// both parts stay empty, which leaves the gate off.
KeyGate readKeyGate(const char* variable) {
  KeyGate g;
  const char* text = std::getenv(variable);
  const std::string value = text ? text : "";
  const auto bar = value.find('|');
  if (bar != std::string::npos) {
    g.file = value.substr(0, bar);
    g.key = folded(value.substr(bar + 1));
  }
  return g;
}

const KeyGate& keyGate() {
  // Read once, at the first call; a change of the variable after that has no effect in this
  // process.
  static const KeyGate gate = readKeyGate("WEX_TEST_KEY_GATE");
  return gate;
}

}  // namespace

void waitAtCommitGate(bool keyHeld) {
  static const char* const gate = std::getenv("WEX_TEST_STORE_GATE");
  waitAtGate(gate, "a batch");
  // Without a key gate the file is an empty string, which waitAtGate takes as no gate.
  if (keyHeld) waitAtGate(keyGate().file.c_str(), "a batch of the gated key");
}

bool heldAtKeyGate(const std::string& key) {
  const KeyGate& g = keyGate();
  // The gate's key was folded when it was read, so only the message's key is folded here. An empty
  // key matches nothing, even when the gate is unset and its own key is empty too.
  return !g.key.empty() && !key.empty() && folded(key) == g.key;
}

void waitAtSubmitGate(const std::string& key) {
  static const char* const gate = std::getenv("WEX_TEST_SUBMIT_GATE");
  waitAtGate(gate, "a message handed in");
  static const KeyGate keyed = readKeyGate("WEX_TEST_SUBMIT_KEY_GATE");
  if (!keyed.key.empty() && !key.empty() && folded(key) == keyed.key)
    waitAtGate(keyed.file.c_str(), "a message of the gated key handed in");
}

void waitAtFlushGate() {
  static const char* const gate = std::getenv("WEX_TEST_FLUSH_GATE");
  waitAtGate(gate, "a flush");
}

bool flushFailsAtTestSeam(const std::string& path) {
  static const char* const text = std::getenv("WEX_TEST_FLUSH_FAIL");
  return text && *text && path.find(text) != std::string::npos;
}

}  // namespace StoreStageDetail

using namespace StoreStageDetail;

// Each number falls back to the default the new Settings object holds. The floor of 1 keeps a
// configured 0 from leaving the stage without threads, batches or room for any message.
StoreStage::Settings StoreStage::Settings::Read() {
  Settings s;
  s.fileWorkers = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreFileWorkers", s.fileWorkers)));
  s.maxBatch = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreBatch", s.maxBatch)));
  s.backlog = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreBacklog", s.backlog)));
  s.committers = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreCommitters", s.committers)));
  s.databaseThreads =
      static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreDatabaseThreads", s.databaseThreads)));
  // No floor here, unlike the other periods: 0 is taken as given.
  s.settleLimit = std::chrono::seconds(readSettingNumber(
      "StoreSettleSeconds",
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(s.settleLimit).count())));
  // Set in megabytes, kept in bytes: 64 becomes 64 << 20 = 67108864. The default is shifted down
  // first so that both pass through the same unit.
  s.backlogBytes =
      static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreBacklogMB", s.backlogBytes >> 20))) << 20;
  s.stageBytes = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreStageMB", s.stageBytes >> 20)))
                 << 20;
  s.waitLimit = std::chrono::seconds(std::max<uint64_t>(
      1,
      readSettingNumber("StoreWaitSeconds",
                        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(s.waitLimit).count()))));
  s.flushThreads =
      static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreFlushThreads", s.flushThreads)));
  // The folder is also the switch: Impl flushes, and opens a journal, only when flushFolder is not
  // empty.
  if (readSettingNumber("StoreFlush", 1) != 0) s.flushFolder = ServerConfig::instance().dataPath;
  const std::string way = readSettingText("StoreFlushWay", "journal");
  if (way == "files") {
    s.flushWay = Settings::FlushWay::Files;
  } else if (way != "journal") {
    utils().writeLog(WexUtils::WARN, "StoreStage: StoreFlushWay %1% is neither journal nor files; journal is used",
                     way);
  }
  s.journalCheckpoint = std::chrono::seconds(std::max<uint64_t>(
      1, readSettingNumber("StoreJournalCheckpointSeconds",
                           static_cast<uint64_t>(
                               std::chrono::duration_cast<std::chrono::seconds>(s.journalCheckpoint).count()))));
  s.journalSegmentBytes =
      static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreJournalSegmentMB", s.journalSegmentBytes >> 20)))
      << 20;
  s.journalSpareSegments = static_cast<std::size_t>(
      readSettingNumber("StoreJournalSpareSegments", static_cast<uint64_t>(s.journalSpareSegments)));
  // One journal per process: the server's kind and name, as a plain file name.
  std::string name = ServerConfig::instance().identity().word + "-" + ServerConfig::instance().ServerName;
  // The name becomes part of a file name, so a separator must not survive: "a.b/c" becomes
  // "a_b_c". The cast is needed because isalnum is undefined for negative char values.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  s.journalName = name;
  return s;
}

// Tenant T1, user 7 and platform pc give "from T1/7/pc". The platform is part of the name, so one
// user's messages from two platforms are ordered apart; Lane leaves it out, so both platforms of a
// receiver share one lane.
std::string StoreStage::SenderOrder(const std::string& tenant, const std::string& user, const std::string& platform) {
  return "from " + tenant + "/" + user + "/" + platform;
}

std::string StoreStage::Lane(const std::string& tenant, const std::string& user) { return tenant + "/" + user; }

// A missing header counts as empty text, so a request without these headers still gets a name,
// "from //", shared with others like it.
std::string StoreStage::SenderOrderOf(const WexNetIO::RequestBuffer& request) {
  auto header = [&request](const char* name) {
    const auto it = request.headers_.find(name);
    return it == request.headers_.end() ? std::string() : it->second;
  };
  return SenderOrder(header("_ssid_"), header("_userid_"), header("_platform_"));
}

// Without a request there is no turn, and the job is then ordered by its names instead:
// decideLocked releases it once no earlier message of those names waits.
StoreOrder::TurnPtr StoreStage::TurnOf(const WexNetIO::RequestBufferPtr& request) {
  if (!request) return StoreOrder::TurnPtr();
  return StoreOrder::Of(*request, SenderOrderOf(*request));
}

// With multiRow, rows A1, B1, A2 of tables A and B give one statement for A1 and A2, then one for
// B1. Rows of one table and column list keep their order, but rows of different tables may change
// places. Without it, each row gets its own statement in the order given, for databases such as
// Oracle that take no multi-row VALUES.
std::vector<std::string> StoreStage::InsertStatements(const std::vector<Row>& rows, bool multiRow,
                                                      std::size_t maxBytes) {
  std::vector<std::string> statements;
  if (!multiRow) {
    for (const Row& r : rows)
      statements.push_back("INSERT INTO " + r.table + " (" + r.columns + ") VALUES (" + r.values + ")");
    return statements;
  }
  // The tables in the order they first appear, each with its rows in order.
  std::vector<std::pair<const Row*, std::vector<const Row*>>> groups;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const Row& r : rows) {
    // For a new table and column list, emplace stores the index its group is about to get; for a
    // known one it changes nothing and returns the earlier entry. Either way the entry holds the
    // right index.
    auto found = index.emplace(std::make_pair(r.table, r.columns), groups.size());
    if (found.second) groups.emplace_back(&r, std::vector<const Row*>());
    groups[found.first->second].second.push_back(&r);
  }
  for (const auto& g : groups) {
    const std::string head = "INSERT INTO " + g.first->table + " (" + g.first->columns + ") VALUES ";
    std::string sql;
    for (const Row* r : g.second) {
      // The 4 bytes are the ", " before the row and its two brackets.
      const std::size_t grows = r->values.size() + 4;
      // At a limit of 100, a statement of 95 bytes and a row of 6 would make 105, so the row
      // starts the next statement. A statement's first row goes in whatever its size: a row longer
      // than the limit stands alone and is not dropped.
      if (!sql.empty() && sql.size() + grows > maxBytes) {
        statements.push_back(std::move(sql));
        // A moved-from string has no certain content; the next line relies on its being empty to
        // write the head again.
        sql.clear();
      }
      sql += sql.empty() ? head : std::string(", ");
      sql += "(";
      sql += r->values;
      sql += ")";
    }
    if (!sql.empty()) statements.push_back(std::move(sql));
  }
  return statements;
}

// The order matters: the journal is opened first, then the workers start, then the share gets its
// limits before the database threads run, and the reporter comes last. workers_ gets its full size
// here because a Worker holds a mutex and its thread keeps a reference to it, so the vector must
// not grow later.
StoreStage::Impl::Impl(const Settings& settings, DatabaseOf databases)
    : settings_(settings), databases_(std::move(databases)), workers_(std::max<std::size_t>(settings.fileWorkers, 1)) {
  committers_ = std::max<std::size_t>(settings.committers, 1);
  if (flushing_ && settings.flushWay == Settings::FlushWay::Journal) {
    // Replayed before any thread takes work.
    StoreJournal::Options o;
    o.dataFolder = settings.flushFolder;
    while (o.dataFolder.size() > 1 && o.dataFolder.back() == '/') o.dataFolder.pop_back();
    o.name = settings.journalName;
    o.checkpointPeriod = settings.journalCheckpoint;
    o.segmentBytes = settings.journalSegmentBytes;
    o.spareSegments = settings.journalSpareSegments;
    // If the journal is not ok, journal_ stays null, and that is the mark for flushing file by
    // file.
    auto journal = std::make_unique<StoreJournal>(o);
    if (journal->ok())
      journal_ = std::move(journal);
    else
      utils().writeLog(WexUtils::ERROR, "StoreStage: the journal cannot be used; each batch's files are flushed one "
                                        "by one");
  }
  for (Worker& w : workers_) w.thread = std::thread([this, &w] { runWorker(w); });
  // A tenant takes its claims and its committers; one whose database
  // stopped answering one, its held threads made up for by spares. A
  // quarter more threads (at most a share's commits) are the reserve for
  // tenants holding few: tenants whose statements all hang, each at its
  // share, never fill the pool before their hang is told.
  const std::size_t threads = std::max<std::size_t>(settings.databaseThreads, 1);
  // With 16 threads and 2 committers, a quarter is 4, cut to 2, so 18 threads start. With 2
  // threads, the quarter rounds down to 0 and is raised to 1.
  const std::size_t reserve = std::min(std::max<std::size_t>(threads / 4, 1), committers_);
  // The share decides when a tenant's job may run; its first function only queues the job for the
  // pool. The lock is dropped before the notify, so the woken thread does not run straight into
  // it.
  share_ = std::make_unique<WexNetIO::KeyedShare>(
      [this](WexNetIO::KeyedShare::Job job) {
        {
          std::lock_guard<std::mutex> hold(poolMutex_);
          poolJobs_.push_back(std::move(job));
        }
        poolCv_.notify_one();
      },
      [this](const std::string& tenant) { return stalled(tenant); },
      [this](std::size_t spare) { wantSpares(spare); }, "StoreStage");
  WexNetIO::KeyedShare::Limits limits;
  // One claim and the tenant's commits can run side by side.
  limits.share = committers_ + 1;
  limits.waitJobs = limits.keylessJobs = committers_ + 2;
  limits.threads = threads + reserve;
  limits.reserve = reserve;
  limits.maxSpare = threads;
  share_->setLimits(limits);
  for (std::size_t i = 0; i < threads + reserve; ++i) databaseThreads_.emplace_back([this] { runDatabaseThread(nullptr); });
  if (flushing_) {
    // Small messages and big fan-outs each have a flusher and a pool of their own, so the files of
    // a big one do not hold up the flush of the small ones.
    for (FlushQueue* q : {&smallFlush_, &bigFlush_}) {
      q->pool = std::make_unique<FlushPool>(std::max<std::size_t>(settings.flushThreads, 1));
      q->thread = std::thread([this, q] { runFlusher(*q); });
    }
  }
  // Started last because its loop uses share_ without a check and reads journal_.
  reporter_ = std::thread([this] { runReporter(); });
}

// Needed even if nobody called stop: destroying a thread that can still be joined ends the
// process.
StoreStage::Impl::~Impl() { stop(); }

// Sets the flag, wakes the waiting threads and joins them: database threads and spares, flushers,
// reporter, then workers. The journal closes only after that, when none of them can still write to
// it. A second call returns at once.
void StoreStage::Impl::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_) return;
    // Set under the mutex, so a thread between its check of the flag and its wait cannot miss the
    // notify that follows.
    stopped_ = true;
  }
  settled_.notify_all();
  smallFlush_.cv.notify_all();
  bigFlush_.cv.notify_all();
  reporterCv_.notify_all();
  std::vector<SpareThread> spares;
  {
    std::lock_guard<std::mutex> hold(poolMutex_);
    poolStopped_ = true;
    // Taken out under the lock and joined without it: a pool thread needs poolMutex_ to look for
    // work and could not end while it was held here.
    spares.swap(spareThreads_);
  }
  poolCv_.notify_all();
  for (std::thread& t : databaseThreads_)
    if (t.joinable()) t.join();
  for (SpareThread& t : spares)
    if (t.thread.joinable()) t.thread.join();
  // Without flushing these threads were never started, and joinable is false.
  for (FlushQueue* q : {&smallFlush_, &bigFlush_})
    if (q->thread.joinable()) q->thread.join();
  if (reporter_.joinable()) reporter_.join();
  for (Worker& w : workers_) {
    {
      std::lock_guard<std::mutex> hold(w.mutex);
      // Each worker waits on its own mutex and condition, so each is told by itself. All are told
      // before the first join, so they wind down side by side.
      w.stopping = true;
    }
    w.ready.notify_all();
  }
  for (Worker& w : workers_)
    if (w.thread.joinable()) w.thread.join();
  // Every file flushed and the journal cut: a clean stop replays nothing.
  journal_.reset();
}

// One line every period in which anything happened: the soak benchmark
// reads the stage's rates from it.
// Between lines it refreshes the tenants' share (which tenants' databases
// stopped answering, and the spares for their held threads) and sheds the
// messages that waited behind a big fan-out too long.
void StoreStage::Impl::runReporter() {
  constexpr auto kPeriod = std::chrono::seconds(10);
  // Well inside the database's stall period, as the handler pool's.
  constexpr auto kRefreshPeriod = std::chrono::milliseconds(200);
  auto last = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    // Wakes early only for a stop; otherwise about 50 rounds of 200 ms pass for each counters
    // line.
    reporterCv_.wait_for(hold, kRefreshPeriod, [this] { return stopped_; });
    if (stopped_) return;
    // The refresh and the shedding run without the mutex, so the stage is not held up by them. A
    // stop may come in between, which is why stopped_ is read again after locking.
    hold.unlock();
    share_->refresh();
    shedBehindBig();
    hold.lock();
    if (stopped_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kPeriod) continue;
    // These two are plain numbers guarded by the mutex, so they are copied before it is released
    // for the log. They tell the present level and are not reset.
    const std::size_t inStage = inStage_, bytes = bytes_;
    hold.unlock();
    // exchange reads and clears in one step: a count added meanwhile falls into this line or the
    // next and is not lost.
    const uint64_t counts[] = {counters_.admitted.exchange(0), counters_.claimed.exchange(0),
                               counters_.files.exchange(0),    counters_.flushes.exchange(0),
                               counters_.commits.exchange(0),  counters_.released.exchange(0),
                               counters_.refused.exchange(0),  counters_.shed.exchange(0),
                               counters_.journalBytes.exchange(0)};
    bool any = false;
    for (uint64_t c : counts) any = any || c != 0;
    // The journal rounds' fdatasync times of the period: the disk's part
    // of a stored message's latency.
    std::vector<uint32_t> syncs = journal_ ? journal_->takeSyncTimes() : std::vector<uint32_t>();
    std::sort(syncs.begin(), syncs.end());
    // Takes the value at q of the sorted times: of 5 samples, 0.5 gives index 2, the middle, and
    // 0.99 gives index 4, the largest. The cap keeps the index inside the list, and a period
    // without samples gives 0.
    auto syncAt = [&syncs](double q) {
      return syncs.empty() ? 0u : syncs[std::min(syncs.size() - 1, static_cast<std::size_t>(q * syncs.size()))];
    };
    if (any)
      utils().writeLog(WexUtils::INFO,
                       "StoreStage: counters period_ms=%1% admitted=%2% claimed=%3% files=%4% flushes=%5% "
                       "commits=%6% released=%7% refused=%8% shed=%9% in_stage=%10% bytes=%11% journal_bytes=%12% "
                       "sync_p50_us=%13% sync_p99_us=%14% sync_max_us=%15%",
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count(), counts[0], counts[1],
                       counts[2], counts[3], counts[4], counts[5], counts[6], counts[7], inStage, bytes, counts[8],
                       syncAt(0.5), syncAt(0.99), syncs.empty() ? 0u : syncs.back());
    // Moves on even when the period was idle and no line was written, so period_ms covers just the
    // time its counts were gathered in.
    last = now;
    hold.lock();
  }
}

// Looks up each tenant's database through DBManager; the constructor below takes any other lookup
// in its place.
StoreStage::StoreStage(const Settings& settings)
    : StoreStage(settings, [](const std::string& tenant) { return DBManager::instance().GetSaasDBIO(tenant); }) {}

StoreStage::StoreStage(const Settings& settings, DatabaseOf databases)
    : impl_(std::make_unique<Impl>(settings, std::move(databases))) {}

// Defined here, where Impl is a complete type: the unique_ptr that holds it cannot delete it from
// the public header. Destroying Impl stops the stage.
StoreStage::~StoreStage() = default;

bool StoreStage::submit(Message message) { return impl_->submit(std::move(message)); }

bool StoreStage::withdraw(const std::string& tenant, const std::string& key) { return impl_->withdraw(tenant, key); }

bool StoreStage::isWithdrawn(const std::string& tenant, const std::string& key) const {
  return impl_->isWithdrawn(tenant, key);
}

std::size_t StoreStage::pending() const { return impl_->pending(); }

// May be called ahead of the destructor, whose own stop then finds the flag set and does nothing.
void StoreStage::stop() { impl_->stop(); }

}  // namespace WexCommon
}  // namespace TorvikServer
