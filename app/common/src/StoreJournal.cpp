// The storing stage's journal: one append and one fdatasync per flush round, replayed after a machine restart,
// checkpointed off the critical path.
#include "StoreJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <unordered_set>
#include <utility>

#include "FlushPool.h"
#include "common/MessageStore.h"
#include "common/StorePaths.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

namespace StoreStageDetail {
bool flushFailsAtTestSeam(const std::string& path);
}  // namespace StoreStageDetail

namespace {

namespace fs = std::filesystem;

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

// Segments of the first format (no generation, a head of its own size) are
// still replayed; every segment written now has the second.
constexpr char kMagic[8] = {'W', 'E', 'X', 'J', 'N', 'L', '1', '\n'};
constexpr char kMagic2[8] = {'W', 'E', 'X', 'J', 'N', 'L', '2', '\n'};
// The head fills the first block: rewritten when a spare is reused, it
// shares no block with a record.
constexpr std::size_t kHeadBytes = 4096;
// A spare is at least this large, and at most the segment size.
constexpr uint64_t kMinSpareBytes = uint64_t(4) << 20;
constexpr char kCutMagic[8] = {'W', 'E', 'X', 'C', 'U', 'T', '1', '\n'};
constexpr char kCreated = 'C', kRemoved = 'R';
// A frame: the payload's length and its CRC32, then the payload (first
// format); the payload's length, the CRC32 of the payload followed by the
// generation, the generation, then the payload (second format).
constexpr std::size_t kFrameHead = 8;
constexpr std::size_t kFrameHead2 = 16;
// No record is larger: a length beyond it is a torn or foreign frame.
constexpr uint32_t kMaxRecord = 1u << 30;

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t getU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

uint32_t crcOf(const char* data, std::size_t size) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt part = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data), part);
    data += part;
    size -= part;
  }
  return static_cast<uint32_t>(crc);
}

// The use's key, random and never shown outside the journal, joins the
// generation in each record's checksum: a client's content that an earlier
// use left behind the last record, though framed as a record, cannot pass
// for one of this use.
uint32_t crcWithGeneration(uint32_t payloadCrc, uint64_t generation, uint64_t key) {
  std::string g;
  putU64(g, generation);
  putU64(g, key);
  return static_cast<uint32_t>(::crc32(payloadCrc, reinterpret_cast<const Bytef*>(g.data()), 16));
}

uint64_t useKey() {
  static std::mutex mutex;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return gen() | 1;
}

// One framed record: type, sequence number, path, the path it is a second
// name of, and the content. Its generation is set by seal(), once the
// segment it goes to is known; until then the checksum field holds the
// payload's own.
void frameRecord(std::string& out, char type, uint64_t seq, const std::string& rel, const std::string& linkRel,
                 const std::string& content) {
  // Framed in place: the head's length and checksum filled in once the
  // payload is there.
  const std::size_t head = out.size();
  out.append(kFrameHead2, '\0');
  out += type;
  putU64(out, seq);
  putU32(out, static_cast<uint32_t>(rel.size()));
  out += rel;
  putU32(out, static_cast<uint32_t>(linkRel.size()));
  out += linkRel;
  out += content;
  const std::size_t size = out.size() - head - kFrameHead2;
  std::string frame;
  putU32(frame, static_cast<uint32_t>(size));
  putU32(frame, crcOf(out.data() + head + kFrameHead2, size));
  putU64(frame, 0);
  out.replace(head, kFrameHead2, frame);
}

// Gives every frame of records the generation of the segment it goes to.
// A frame sealed already (kept back by a failed write) has its payload's
// checksum computed again; one not yet sealed has it in its head.
void seal(std::string& records, uint64_t generation, uint64_t key) {
  std::string field;
  putU64(field, generation);
  for (std::size_t at = 0; at + kFrameHead2 <= records.size();) {
    char* p = &records[at];
    const uint32_t size = getU32(p);
    const uint32_t payloadCrc = getU64(p + 8) == 0 ? getU32(p + 4) : crcOf(p + kFrameHead2, size);
    std::string crc;
    putU32(crc, crcWithGeneration(payloadCrc, generation, key));
    std::memcpy(p + 4, crc.data(), 4);
    std::memcpy(p + 8, field.data(), 8);
    at += kFrameHead2 + size;
  }
}

// The head of a segment of the second format: magic, generation, boot id,
// the use's key, and the CRC32 of these, in a block of its own.
std::string headBlock(uint64_t generation, uint64_t key, const std::string& bootId) {
  std::string head(kMagic2, sizeof kMagic2);
  putU64(head, generation);
  const std::string boot = bootId.substr(0, kHeadBytes / 2);
  putU32(head, static_cast<uint32_t>(boot.size()));
  head += boot;
  putU64(head, key);
  putU32(head, crcOf(head.data(), head.size()));
  head.resize(kHeadBytes, '\0');
  return head;
}

bool writeAt(int fd, const char* data, std::size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool readAt(int fd, char* data, std::size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Zeros written from the file's size up to bytes (the blocks allocated and
// written, not only reserved: a reserved block's first write still changes
// the file system's metadata), then flushed.
bool fillTo(int fd, uint64_t from, uint64_t bytes) {
  const std::string zeros(std::size_t(1) << 20, '\0');
  for (uint64_t at = from; at < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(zeros.size(), bytes - at));
    if (!writeAt(fd, zeros.data(), n, at)) return false;
    at += n;
  }
  return ::fdatasync(fd) == 0;
}

struct Record {
  char type = 0;
  uint64_t seq = 0;
  std::string rel, linkRel, content;
};

bool parsePayload(const char* p, std::size_t size, Record& r) {
  if (size < 1 + 8 + 4) return false;
  r.type = p[0];
  r.seq = getU64(p + 1);
  std::size_t at = 9;
  const uint32_t relSize = getU32(p + at);
  at += 4;
  if (relSize > size - at) return false;
  r.rel.assign(p + at, relSize);
  at += relSize;
  if (size - at < 4) return false;
  const uint32_t linkSize = getU32(p + at);
  at += 4;
  if (linkSize > size - at) return false;
  r.linkRel.assign(p + at, linkSize);
  at += linkSize;
  r.content.assign(p + at, size - at);
  return r.type == kCreated || r.type == kRemoved;
}

// The file's content; false with errno set (ENOENT: none).
bool readFile(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A recorded path taken back: relative, each part a plain name, so no record
// reaches outside the data folder.
bool plainRelative(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t begin = 0;
  while (begin <= rel.size()) {
    std::size_t end = rel.find('/', begin);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(begin, end - begin);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
    begin = end + 1;
  }
  return true;
}

// Gives path the file at source's name as a second name (a claim and its
// message file are one file), replacing what is there.
bool linkAgain(const std::string& source, const std::string& path) {
  const std::string temporary = folderOf(path) + "/.replay." + std::to_string(::getpid()) + ".tmp";
  ::unlink(temporary.c_str());
  if (::link(source.c_str(), temporary.c_str()) != 0) return false;
  if (::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

// A segment file's number from its name "<name>.<number>.jnl" (a spare's:
// "<name>.<number>.free"); 0: not one.
uint64_t segmentNumber(const std::string& file, const std::string& name, const char* suffix = ".jnl") {
  const std::string head = name + ".", tail = suffix;
  if (file.size() <= head.size() + tail.size() || file.compare(0, head.size(), head) != 0 ||
      file.compare(file.size() - tail.size(), tail.size(), tail) != 0)
    return 0;
  const std::string digits = file.substr(head.size(), file.size() - head.size() - tail.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) return 0;
  return std::strtoull(digits.c_str(), nullptr, 10);
}

}  // namespace

std::string StoreJournal::BootId() {
  if (const char* test = std::getenv("WEX_TEST_BOOT_ID"); test && *test) return test;
  std::string id;
  if (!readFile("/proc/sys/kernel/random/boot_id", id)) return std::string();
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

StoreJournal::StoreJournal(Options options) : options_(std::move(options)) {
  folder_ = options_.dataFolder + "/journal";
  bootId_ = options_.bootId.empty() ? BootId() : options_.bootId;
  std::error_code ec;
  const bool made = fs::create_directories(folder_, ec);
  if (ec || !IsPlainName(options_.name)) {
    utils().writeLog(WexUtils::ERROR, "StoreJournal: the journal folder %1% cannot be made or the name %2% is no "
                                      "plain name", folder_, options_.name);
    return;
  }
  // The folder's name reaches the disk once, before any record relies on it.
  if (made && !(syncFolder(options_.dataFolder) && syncFolder(folderOf(options_.dataFolder)))) {
    utils().writeLog(WexUtils::ERROR, "StoreJournal: the journal folder %1% cannot be flushed, errno=%2%", folder_,
                     errno);
    return;
  }
  recover();
  // Only a journal that could not be replayed goes aside; one whose files
  // could not be written back stays for the next start, and this run
  // flushes file by file.
  if (!retired_.empty() && (!replayFailed_ || !keepAside())) {
    utils().writeLog(WexUtils::ERROR, "StoreJournal: the files of an earlier journal could not be flushed; it is kept");
    return;
  }
  for (Lane& lane : lanes_) {
    lane.current = nextSegment();
    if (!lane.current) return;
  }
  ok_ = true;
  AddStoreChangeListener(this, [this](const StoreChange& change) { changed(change); });
  checkpointer_ = std::thread([this] { runCheckpoints(); });
}

// An earlier journal that could not be replayed whole (a file it cannot write again) is moved
// aside (journal/kept) for the operator, and this run journals anew: left
// where it was, a later start would replay it over what was removed or
// changed since.
bool StoreJournal::keepAside() {
  // A folder of its own each time, so nothing kept earlier is replaced.
  const std::string kept = folder_ + "/kept/" + std::to_string(static_cast<long long>(::time(nullptr))) + "-" +
                           std::to_string(static_cast<long long>(::getpid()));
  std::error_code ec;
  fs::create_directories(kept, ec);
  if (ec) return false;
  std::vector<std::pair<std::string, std::string>> moved;
  for (auto& s : retired_) {
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
    if (s->path.empty() || !fs::is_regular_file(s->path, ec)) continue;  // the start's own list of files
    const std::string to = kept + "/" + fs::path(s->path).filename().string();
    if (::rename(s->path.c_str(), to.c_str()) != 0) {
      // All or nothing: a part left behind would be replayed without the rest.
      for (const auto& m : moved) ::rename(m.second.c_str(), m.first.c_str());
      return false;
    }
    moved.emplace_back(s->path, to);
  }
  if (!syncFolder(kept) || !syncFolder(folder_)) return false;
  utils().writeLog(WexUtils::ERROR,
                   "StoreJournal: an earlier journal could not be replayed whole; its segments are kept in %1% and "
                   "not replayed again",
                   kept);
  retired_.clear();
  return true;
}

StoreJournal::SyncFds::~SyncFds() {
  for (const auto& f : fds) ::close(f.second);
}

StoreJournal::~StoreJournal() {
  RemoveStoreChangeListener(this);
  {
    std::lock_guard<std::mutex> hold(wakeMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
  if (!ok_) return;
  // A clean stop: every file flushed, nothing left to replay.
  std::lock_guard<std::mutex> one(checkpointMutex_);
  takeOrphansLocked();
  for (Lane& lane : lanes_) {
    std::lock_guard<std::mutex> hold(lane.mutex);
    if (lane.current) retired_.push_back(std::move(lane.current));
  }
  {
    // Changes no segment took: their files are written back with the rest,
    // as the mark passes their records.
    std::lock_guard<std::mutex> paths(pathsMutex_);
    auto rest = std::make_unique<Segment>();
    rest->path = folder_ + "/.none";
    rest->files = std::move(pending_.files);
    retired_.push_front(std::move(rest));
  }
  if (!cutSegments(retired_, seq_.load())) {
    utils().writeLog(WexUtils::ERROR, "StoreJournal: a flush failed at the stop; the journal is kept for the start");
    return;
  }
  // No segment is left for the mark to judge: the next run numbers afresh.
  if (::unlink(cutMarkPath().c_str()) == 0) syncFolder(folder_);
}

bool StoreJournal::relative(const std::string& path, std::string& rel) const {
  const std::string& top = options_.dataFolder;
  if (path.size() <= top.size() + 1 || path.compare(0, top.size(), top) != 0 || path[top.size()] != '/') return false;
  rel = path.substr(top.size() + 1);
  return plainRelative(rel);
}

std::string StoreJournal::segmentPath(uint64_t number, const char* suffix) const {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(number));
  return folder_ + "/" + options_.name + "." + digits + suffix;
}

std::unique_ptr<StoreJournal::Segment> StoreJournal::openSegment() {
  auto s = std::make_unique<Segment>();
  s->number = nextSegment_++;
  s->path = segmentPath(s->number, ".jnl");
  s->fd = ::open(s->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  s->key = useKey();
    const std::string head = headBlock(s->number, s->key, bootId_);
  // Its name and head durable before the first record relies on them.
  if (s->fd < 0 || !writeAt(s->fd, head.data(), head.size(), 0) || ::fdatasync(s->fd) != 0 || !syncFolder(folder_)) {
    utils().writeLog(WexUtils::ERROR, "StoreJournal: the segment %1% cannot be made, errno=%2%", s->path, errno);
    if (s->fd >= 0) ::close(s->fd);
    ::unlink(s->path.c_str());
    return nullptr;
  }
  s->bytes = s->headerBytes = s->fileBytes = head.size();
  return s;
}

// The head is made durable, then the name: a power loss before the rename
// leaves a spare (never read at a start), one after it a segment whose head
// names a generation none of its old records has, so its replay reads
// none; the lane writes its first record only after both.
std::unique_ptr<StoreJournal::Segment> StoreJournal::takeSpare() {
  while (!spares_.empty()) {
    const Spare spare = spares_.back();
    spares_.pop_back();
    auto s = std::make_unique<Segment>();
    s->number = nextSegment_++;
    s->path = segmentPath(s->number, ".jnl");
    s->fd = ::open(spare.path.c_str(), O_WRONLY | O_CLOEXEC);
    s->key = useKey();
    const std::string head = headBlock(s->number, s->key, bootId_);
    if (s->fd >= 0 && writeAt(s->fd, head.data(), head.size(), 0) && ::fdatasync(s->fd) == 0 &&
        ::rename(spare.path.c_str(), s->path.c_str()) == 0 && syncFolder(folder_)) {
      s->bytes = s->headerBytes = head.size();
      s->fileBytes = std::max<uint64_t>(spare.bytes, head.size());
      return s;
    }
    utils().writeLog(WexUtils::WARN, "StoreJournal: the spare segment %1% cannot be used, errno=%2%", spare.path,
                     errno);
    if (s->fd >= 0) ::close(s->fd);
    ::unlink(spare.path.c_str());
    ::unlink(s->path.c_str());
  }
  return nullptr;
}

std::unique_ptr<StoreJournal::Segment> StoreJournal::nextSegment() {
  std::unique_ptr<Segment> s = takeSpare();
  return s ? std::move(s) : openSegment();
}

bool StoreJournal::retire(Segment& s) {
  usedBytes_ = std::max(usedBytes_, s.bytes);
  if (s.number != 0 && spares_.size() < options_.spareSegments) {
    Spare spare{s.number, segmentPath(s.number, ".free"), std::max(s.fileBytes, s.bytes)};
    if (::rename(s.path.c_str(), spare.path.c_str()) == 0) {
      spares_.push_back(std::move(spare));
      return true;
    }
  }
  return ::unlink(s.path.c_str()) == 0 || errno == ENOENT;
}

// Sized by what the segments of this run held (twice the most, so a busier
// period still fits), at least kMinSpareBytes, at most the segment size; a
// segment that outgrows its spare goes on growing, as a new file does.
void StoreJournal::makeSpares() {
  if (options_.spareSegments == 0 || usedBytes_ == 0) return;
  constexpr uint64_t kMiB = uint64_t(1) << 20;
  const uint64_t wanted = (std::max<uint64_t>(2 * usedBytes_, kMinSpareBytes) + kMiB - 1) / kMiB * kMiB;
  const uint64_t bytes = std::max<uint64_t>(kHeadBytes, std::min<uint64_t>(wanted, options_.segmentBytes));
  bool made = false;
  auto fail = [&](const std::string& path) {
    utils().writeLog(WexUtils::WARN, "StoreJournal: the spare segment %1% cannot be made, errno=%2%", path, errno);
    ::unlink(path.c_str());
  };
  for (std::size_t i = 0; i < spares_.size();) {
    Spare& spare = spares_[i];
    if (spare.bytes >= bytes) {
      ++i;
      continue;
    }
    const int fd = ::open(spare.path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool filled = fd >= 0 && fillTo(fd, spare.bytes, bytes);
    if (fd >= 0) ::close(fd);
    if (!filled) {
      fail(spare.path);
      spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    spare.bytes = bytes;
    ++i;
  }
  while (spares_.size() < options_.spareSegments) {
    Spare spare{nextSegment_++, std::string(), bytes};
    spare.path = segmentPath(spare.number, ".free");
    const int fd = ::open(spare.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool filled = fd >= 0 && fillTo(fd, 0, bytes);
    if (fd >= 0) ::close(fd);
    if (!filled) {
      fail(spare.path);
      break;
    }
    spares_.push_back(std::move(spare));
    made = true;
  }
  if (made) syncFolder(folder_);
}

bool StoreJournal::append(const std::vector<const StoreWrite*>& writes, int laneIndex,
                          std::vector<const StoreWrite*>& outside, uint64_t& bytes) {
  bytes = 0;
  std::string records;
  std::vector<Entry> entries;
  entries.reserve(writes.size());
  std::size_t expected = 0;
  for (const StoreWrite* w : writes) expected += w->path.size() + w->linkOf.size() + w->content.size() + 32;
  records.reserve(expected);
  bool failed = false;
  uint64_t unplaced;
  {
    // The round's numbers are all above it: a checkpoint whose mark would
    // pass them waits for their records to be written (or failed).
    std::lock_guard<std::mutex> paths(pathsMutex_);
    unplaced = seq_.load() + 1;
    unplaced_.insert(unplaced);
  }
  struct Placed {
    StoreJournal& j;
    uint64_t at;
    ~Placed() {
      {
        std::lock_guard<std::mutex> paths(j.pathsMutex_);
        j.unplaced_.erase(j.unplaced_.find(at));
      }
      j.placed_.notify_all();
    }
  } placed{*this, unplaced};
  for (const StoreWrite* w : writes) {
    std::string rel, linkRel;
    if (!relative(w->path, rel)) {
      outside.push_back(w);
      continue;
    }
    if (StoreStageDetail::flushFailsAtTestSeam(w->path)) {
      errno = EIO;
      failed = true;
      break;
    }
    std::string readBack;
    if (!w->hasContent && !readFile(w->path, readBack)) {
      // Gone meanwhile (taken back): nothing to keep.
      if (errno == ENOENT) continue;
      failed = true;
      break;
    }
    if (!w->linkOf.empty() && !relative(w->linkOf, linkRel)) linkRel.clear();
    const uint64_t seq = ++seq_;
    frameRecord(records, kCreated, seq, rel, linkRel, w->hasContent ? w->content : readBack);
    entries.push_back({w->path, w->folder, w->folderMade, seq});
  }
  if (failed) {
    utils().writeLog(WexUtils::ERROR, "StoreJournal: a round's files cannot be recorded, errno=%1%", errno);
    return false;
  }
  if (!ok_) return false;
  if (entries.empty()) return true;
  Lane& lane = lanes_[laneIndex == 0 ? 0 : 1];
  std::lock_guard<std::mutex> hold(lane.mutex);
  if (lane.broken || !lane.current) {
    // A failed append may have left part of a record: later records go to
    // a new segment (the old one's torn tail ends its replay there).
    std::unique_ptr<Segment> next = openSegment();
    if (!next) return false;
    if (lane.current) {
      std::lock_guard<std::mutex> paths(pathsMutex_);
      orphans_.push_back(std::move(lane.current));
    }
    lane.current = std::move(next);
    lane.broken = false;
  }
  Changes changes;
  {
    // Before the write: a change from now on finds the files live.
    std::lock_guard<std::mutex> paths(pathsMutex_);
    for (const Entry& e : entries) live_[e.path] = e.seq;
    std::swap(changes, pending_);
  }
  const std::size_t changeBytes = changes.records.size();
  if (!writePendingLocked(lane, std::move(changes), &records, &entries)) return false;
  bytes = changeBytes + records.size();
  if (lane.current->bytes > options_.segmentBytes) {
    std::lock_guard<std::mutex> w(wakeMutex_);
    rotateSoon_ = true;
    wake_.notify_all();
  }
  return true;
}

// Written to the small rounds' segment at once where it is free (so a
// crash of the process keeps it, as it keeps the file), otherwise by the
// next round; either way made durable by the next round's fdatasync. No
// disk work under pathsMutex_: both lanes' rounds wait for it, and the
// caller holds the process's listener lock.
void StoreJournal::changed(const StoreChange& change) {
  std::string rel;
  if (!relative(change.path, rel)) return;
  std::string readBack;
  const std::string* content = change.content;
  if (!change.removed && !content) {
    {
      std::lock_guard<std::mutex> paths(pathsMutex_);
      if (live_.find(change.path) == live_.end()) return;
    }
    if (!readFile(change.path, readBack)) return;
    content = &readBack;
  }
  Lane& lane = lanes_[0];
  std::unique_lock<std::mutex> free(lane.mutex, std::try_to_lock);
  Changes changes;
  {
    std::lock_guard<std::mutex> paths(pathsMutex_);
    const auto it = live_.find(change.path);
    if (it == live_.end()) return;
    const uint64_t seq = ++seq_;
    if (change.removed) {
      live_.erase(it);
      frameRecord(pending_.records, kRemoved, seq, rel, std::string(), std::string());
    } else {
      // Written again: its new content is what a replay gives back.
      it->second = seq;
      frameRecord(pending_.records, kCreated, seq, rel, std::string(), *content);
    }
    // A removal's folder too: the cut mark passes the record only once the
    // write-back covered it.
    pending_.files.push_back({change.path, folderOf(change.path), false, seq});
    pending_.span.add(seq);
    if (!free.owns_lock() || lane.broken || !lane.current) return;
    std::swap(changes, pending_);
  }
  writePendingLocked(lane, std::move(changes));
}

bool StoreJournal::writePendingLocked(Lane& lane, Changes changes, std::string* round,
                                      std::vector<Entry>* roundFiles) {
  // Never behind a torn record: a replay stops there, and what follows
  // would be lost. The next round moves the lane to a new segment.
  if (lane.broken || !lane.current) {
    keepPending(std::move(changes));
    return false;
  }
  Segment& s = *lane.current;
  seal(changes.records, s.number, s.key);
  if (round) seal(*round, s.number, s.key);
  // Written in place (a spare's blocks are there already, so its size and
  // allocation do not change). What the fdatasync is relied on for: on a
  // file whose size and blocks do not change it still writes the range's
  // dirty pages and flushes the device's cache (ext4 and xfs issue the
  // flush themselves when their journal has nothing to commit), so the
  // records are on stable storage when it returns. Traced on ext4 here:
  // each such fdatasync issues the records' write from its own context,
  // and where the modification time moved a small write of the inode,
  // but no block allocation and no size to commit.
  const uint64_t at = s.bytes, roundAt = at + changes.records.size();
  auto synced = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    const bool done = ::fdatasync(s.fd) == 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    noteSyncTime(static_cast<uint32_t>(std::min<int64_t>(us.count(), UINT32_MAX)));
    return done;
  };
  if (!writeAt(s.fd, changes.records.data(), changes.records.size(), at) ||
      (round && (!writeAt(s.fd, round->data(), round->size(), roundAt) || !synced()))) {
    utils().writeLog(WexUtils::ERROR, "StoreJournal: appending to %1% failed, errno=%2%", s.path, errno);
    // Perhaps a part of a record: later ones go to a new segment.
    lane.broken = true;
    keepPending(std::move(changes));
    return false;
  }
  s.bytes += changes.records.size() + (round ? round->size() : 0);
  s.fileBytes = std::max(s.fileBytes, s.bytes);
  s.records.add(changes.span);
  s.files.insert(s.files.end(), std::make_move_iterator(changes.files.begin()),
                 std::make_move_iterator(changes.files.end()));
  if (roundFiles) {
    for (const Entry& e : *roundFiles) s.records.add(e.seq);
    s.files.insert(s.files.end(), std::make_move_iterator(roundFiles->begin()),
                   std::make_move_iterator(roundFiles->end()));
  }
  return true;
}

uint64_t StoreJournal::cutMarkForRetired() {
  uint64_t upTo = 0;
  for (const auto& s : retired_) upTo = std::max(upTo, s->records.high);
  {
    // Quick: a round holds it for one write and one fdatasync.
    std::unique_lock<std::mutex> paths(pathsMutex_);
    placed_.wait(paths, [&] { return unplaced_.empty() || *unplaced_.begin() > upTo; });
  }
  // Every record at or below the mark is now in a segment or pending;
  // taken with every lane and the pending changes at once, so none is
  // between two places while they are read.
  auto elsewhere = std::make_unique<Segment>();
  elsewhere->path = folder_ + "/.none";
  // Number 0: the files stay live in the segments that hold them.
  auto add = [&](const std::vector<Entry>& files) {
    for (const Entry& e : files)
      if (e.seq <= upTo) elsewhere->files.push_back({e.path, e.folder, false, 0});
  };
  {
    std::lock_guard<std::mutex> small(lanes_[0].mutex), big(lanes_[1].mutex);
    std::lock_guard<std::mutex> paths(pathsMutex_);
    for (const Lane& lane : lanes_)
      if (lane.current) add(lane.current->files);
    add(pending_.files);
  }
  if (!elsewhere->files.empty()) retired_.push_front(std::move(elsewhere));
  return upTo;
}

void StoreJournal::keepPending(Changes changes) {
  std::lock_guard<std::mutex> paths(pathsMutex_);
  pending_.records.insert(0, changes.records);
  changes.files.insert(changes.files.end(), std::make_move_iterator(pending_.files.begin()),
                       std::make_move_iterator(pending_.files.end()));
  pending_.files.swap(changes.files);
  pending_.span.add(changes.span);
}

void StoreJournal::takeOrphansLocked() {
  std::lock_guard<std::mutex> paths(pathsMutex_);
  for (auto& s : orphans_) retired_.push_back(std::move(s));
  orphans_.clear();
}

// The segments' files and their folders made durable, the cut mark moved
// past them, then the segments removed; a failed flush stops the cut (the
// segments stay). A segment holds some ten seconds of files, tens of
// thousands at a stream's rate: a flush of each would wait for as many
// commits of the file system's own journal and never keep up, so each file
// system the files lie on is written back once (syncfs), which the kernel's
// write-back would do within half a minute anyway, and which reports a
// write that failed.
bool StoreJournal::cutSegments(std::deque<std::unique_ptr<Segment>>& segments, uint64_t upTo) {
  if (segments.empty()) return true;
  std::unordered_set<std::string> folders;
  std::vector<dev_t> devices;
  auto writeBack = [&](const std::string& folder) {
    if (!folders.insert(folder).second) return true;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return errno == ENOENT;
    if (std::find(devices.begin(), devices.end(), st.st_dev) != devices.end()) return true;
    devices.push_back(st.st_dev);
    // One descriptor per file system, kept: syncfs reports a write-back
    // error to each descriptor that was open when it happened, so one
    // opened anew after another process's syncfs saw the error would miss it.
    auto fd = syncFds_.fds.find(st.st_dev);
    if (fd == syncFds_.fds.end()) {
      const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (opened < 0) return errno == ENOENT;
      fd = syncFds_.fds.emplace(st.st_dev, opened).first;
    }
    if (::syncfs(fd->second) == 0) return true;
    utils().writeLog(WexUtils::ERROR, "StoreJournal: writing back the files under %1% failed, errno=%2%", folder, errno);
    return false;
  };
  // Every segment's files reach the disk before any segment goes.
  bool written = writeBack(options_.dataFolder);
  for (const auto& s : segments)
    for (const Entry& e : s->files) written = written && writeBack(e.folder);
  if (!written) return false;
  // Durable before any segment goes: a replay then ignores what the
  // write-back made durable, whichever segments a crash leaves of them (a
  // removal record in one may cancel a creation in another).
  if (upTo > cutMark_ && !writeCutMark(upTo)) return false;
  for (auto& s : segments) {
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
    if (!retire(*s)) return false;
    std::lock_guard<std::mutex> paths(pathsMutex_);
    for (const Entry& e : s->files) {
      const auto live = live_.find(e.path);
      if (live != live_.end() && live->second == e.seq) live_.erase(live);
    }
  }
  segments.clear();
  return syncFolder(folder_);
}

std::string StoreJournal::cutMarkPath() const { return folder_ + "/" + options_.name + ".cut"; }

// Written aside, flushed and renamed over the old one, so a crash leaves
// either whole.
bool StoreJournal::writeCutMark(uint64_t upTo) {
  std::string text(kCutMagic, sizeof kCutMagic);
  putU64(text, upTo);
  putU32(text, crcOf(text.data(), text.size()));
  const std::string path = cutMarkPath(), temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && WriteWhole(fd, text) && ::fdatasync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0 && syncFolder(folder_);
  if (!ok) {
    utils().writeLog(WexUtils::ERROR, "StoreJournal: the cut mark %1% cannot be written, errno=%2%", path, errno);
    ::unlink(temporary.c_str());
    return false;
  }
  cutMark_ = upTo;
  return true;
}

// 0 when there is none; one that does not read whole (never written by a
// rename) is taken as none, so everything is replayed.
uint64_t StoreJournal::readCutMark() const {
  std::string text;
  if (!readFile(cutMarkPath(), text) || text.size() != sizeof kCutMagic + 12 ||
      std::memcmp(text.data(), kCutMagic, sizeof kCutMagic) != 0 ||
      crcOf(text.data(), sizeof kCutMagic + 8) != getU32(text.data() + sizeof kCutMagic + 8))
    return 0;
  return getU64(text.data() + sizeof kCutMagic);
}

bool StoreJournal::checkpoint() {
  if (!ok_) return false;
  std::lock_guard<std::mutex> one(checkpointMutex_);
  takeOrphansLocked();
  for (Lane& lane : lanes_) {
    {
      std::lock_guard<std::mutex> hold(lane.mutex);
      // A broken lane moves on even when empty: its segment may end in a
      // torn record.
      if (lane.current && !lane.broken && lane.current->bytes == lane.current->headerBytes) continue;
    }
    // The new segment made before the lane waits for it.
    std::unique_ptr<Segment> next = nextSegment();
    if (!next) return false;
    std::lock_guard<std::mutex> hold(lane.mutex);
    if (lane.current) retired_.push_back(std::move(lane.current));
    lane.current = std::move(next);
    lane.broken = false;
  }
  {
    // Changes not yet written go to the new segment; the next round's
    // fdatasync carries them.
    std::lock_guard<std::mutex> hold(lanes_[0].mutex);
    Changes changes;
    {
      std::lock_guard<std::mutex> paths(pathsMutex_);
      std::swap(changes, pending_);
    }
    if (!changes.records.empty()) writePendingLocked(lanes_[0], std::move(changes));
  }
  if (cutSegments(retired_, cutMarkForRetired())) {
    makeSpares();
    return true;
  }
  utils().writeLog(WexUtils::ERROR, "StoreJournal: a checkpoint's flush failed; its segments stay for the next");
  return false;
}

void StoreJournal::runCheckpoints() {
  LowerThreadPriority();
  std::unique_lock<std::mutex> hold(wakeMutex_);
  for (;;) {
    wake_.wait_for(hold, options_.checkpointPeriod, [this] { return stopping_ || rotateSoon_; });
    if (stopping_) return;
    rotateSoon_ = false;
    hold.unlock();
    checkpoint();
    hold.lock();
  }
}

namespace {
std::size_t filesOf(const std::string& folder, const std::string& name, const char* suffix) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (segmentNumber(it->path().filename().string(), name, suffix) != 0) ++n;
  return n;
}
}  // namespace

std::size_t StoreJournal::segmentFiles() const { return filesOf(folder_, options_.name, ".jnl"); }

void StoreJournal::noteSyncTime(uint32_t micros) {
  constexpr std::size_t kKept = 1 << 16;
  std::lock_guard<std::mutex> hold(syncTimesMutex_);
  if (syncTimes_.size() < kKept) {
    syncTimes_.push_back(micros);
  } else {
    syncTimes_[syncTimesNext_] = micros;
    syncTimesNext_ = (syncTimesNext_ + 1) % kKept;
  }
}

std::vector<uint32_t> StoreJournal::takeSyncTimes() {
  std::vector<uint32_t> taken;
  std::lock_guard<std::mutex> hold(syncTimesMutex_);
  taken.swap(syncTimes_);
  syncTimesNext_ = 0;
  return taken;
}

std::size_t StoreJournal::spareFiles() const { return filesOf(folder_, options_.name, ".free"); }

// What an earlier process left: after a machine restart replayed, after a
// crash of the process flushed; then cut.
void StoreJournal::recover() {
  std::map<uint64_t, std::string> found;
  std::map<uint64_t, std::string> spares;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (const uint64_t number = segmentNumber(file, options_.name); number != 0)
      found.emplace(number, it->path().string());
    else if (const uint64_t spare = segmentNumber(file, options_.name, ".free"); spare != 0)
      spares.emplace(spare, it->path().string());
  }
  // Numbers go on above every name there, spares' included: no file holds
  // a record of a generation above its name's number.
  uint64_t highest = 0;
  if (!found.empty()) highest = found.rbegin()->first;
  if (!spares.empty()) highest = std::max(highest, spares.rbegin()->first);
  nextSegment_ = highest + 1;
  for (const auto& f : spares) {
    struct stat st {};
    if (spares_.size() < options_.spareSegments && ::stat(f.second.c_str(), &st) == 0)
      spares_.push_back({f.first, f.second, static_cast<uint64_t>(st.st_size)});
    else
      ::unlink(f.second.c_str());
  }
  cutMark_ = readCutMark();
  seq_ = cutMark_;
  if (found.empty()) return;
  start_.segments = found.size();
  std::vector<Record> records;
  auto take = [&](Record&& r) {
    if (r.seq > seq_) seq_ = r.seq;
    // Its file was on the disk when the mark was written.
    if (r.seq <= cutMark_) {
      ++start_.belowCut;
      return;
    }
    records.push_back(std::move(r));
  };
  auto torn = [&](const std::string& path, uint64_t at) {
    ++start_.torn;
    utils().writeLog(WexUtils::WARN, "StoreJournal: %1% ends in a torn record at byte %2%; the rest is not "
                                     "replayed", path, at);
  };
  auto bootOf = [&](const char* boot, std::size_t size) {
    // No boot id to compare (one that could not be read): taken for
    // another boot, as a replay of what is there already costs nothing.
    if (bootId_.empty() || size == 0 || std::string(boot, size) != bootId_.substr(0, kHeadBytes / 2))
      start_.otherBoot = true;
  };
  for (const auto& f : found) {
    const int fd = ::open(f.second.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      utils().writeLog(WexUtils::ERROR, "StoreJournal: the segment %1% cannot be read, errno=%2%", f.second, errno);
      if (fd >= 0) ::close(fd);
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string head(std::min<uint64_t>(size, kHeadBytes), '\0');
    // A segment whose head was cut holds no record.
    if (!readAt(fd, &head[0], head.size(), 0) || head.size() < sizeof kMagic + 4) {
      ::close(fd);
      continue;
    }
    if (std::memcmp(head.data(), kMagic2, sizeof kMagic2) == 0) {
      // The head names this use's generation, which must be its name's:
      // a head not whole, or of another use, holds no record of this one.
      constexpr std::size_t kAt = sizeof kMagic2 + 8 + 4;
      const uint32_t bootSize = head.size() >= kAt ? getU32(head.data() + sizeof kMagic2 + 8) : kHeadBytes;
      const uint64_t generation = getU64(head.data() + sizeof kMagic2);
      if (head.size() < kHeadBytes || bootSize > kHeadBytes / 2 ||
          crcOf(head.data(), kAt + bootSize + 8) != getU32(head.data() + kAt + bootSize + 8) ||
          generation != f.first) {
        ::close(fd);
        continue;
      }
      const uint64_t key = getU64(head.data() + kAt + bootSize);
      bootOf(head.data() + kAt, bootSize);
      // Frame by frame: a spare is mostly zeros or an older use's records,
      // and is not read beyond this use's last record.
      std::string frame(kFrameHead2, '\0'), payload;
      for (uint64_t at = kHeadBytes; at + kFrameHead2 <= size; ) {
        if (!readAt(fd, &frame[0], kFrameHead2, at)) break;
        // Zeros (never written) or an earlier use's record: this use's end.
        if (getU64(frame.data() + 8) != generation) break;
        const uint32_t length = getU32(frame.data());
        Record r;
        payload.resize(length <= kMaxRecord && length <= size - at - kFrameHead2 ? length : 0);
        if (payload.size() != length || !readAt(fd, &payload[0], length, at + kFrameHead2) ||
            crcWithGeneration(crcOf(payload.data(), length), generation, key) != getU32(frame.data() + 4) ||
            !parsePayload(payload.data(), length, r)) {
          torn(f.second, at);
          break;
        }
        at += kFrameHead2 + length;
        take(std::move(r));
      }
      ::close(fd);
      continue;
    }
    ::close(fd);
    // The first format: the head, then records to the file's end.
    std::string text;
    if (!readFile(f.second, text)) {
      utils().writeLog(WexUtils::ERROR, "StoreJournal: the segment %1% cannot be read, errno=%2%", f.second, errno);
      continue;
    }
    if (text.size() < sizeof kMagic + 4 || std::memcmp(text.data(), kMagic, sizeof kMagic) != 0) continue;
    const uint32_t bootSize = getU32(text.data() + sizeof kMagic);
    std::size_t at = sizeof kMagic + 4;
    if (bootSize > text.size() - at) continue;
    bootOf(text.data() + at, bootSize);
    at += bootSize;
    while (at < text.size()) {
      Record r;
      const bool whole = text.size() - at >= kFrameHead && getU32(text.data() + at) <= kMaxRecord &&
                         getU32(text.data() + at) <= text.size() - at - kFrameHead;
      const uint32_t length = whole ? getU32(text.data() + at) : 0;
      if (!whole || crcOf(text.data() + at + kFrameHead, length) != getU32(text.data() + at + 4) ||
          !parsePayload(text.data() + at + kFrameHead, length, r)) {
        torn(f.second, at);
        break;
      }
      at += kFrameHead + length;
      take(std::move(r));
    }
  }
  start_.records = records.size();
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.seq < b.seq; });
  // The latest event of each path decides: a creation after any removal.
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < records.size(); ++i) last[records[i].rel] = i;
  std::deque<std::unique_ptr<Segment>> old;
  auto flushed = std::make_unique<Segment>();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.type != kCreated || !plainRelative(r.rel)) continue;
    if (last[r.rel] != i) {
      if (records[last[r.rel]].type == kRemoved) ++start_.removed;
      continue;
    }
    const std::string path = options_.dataFolder + "/" + r.rel;
    const std::string folder = folderOf(path);
    bool folderMade = false;
    if (start_.otherBoot) {
      std::string now;
      if (readFile(path, now) && now == r.content) {
        ++start_.identical;
      } else {
        folderMade = !fs::exists(folder, ec);
        // A source recorded only below the cut mark is on the disk as it
        // was; one removed later is not linked to.
        const bool sourceNamed = plainRelative(r.linkRel);
        const auto source = sourceNamed ? last.find(r.linkRel) : last.end();
        std::string sourceNow;
        const std::string sourcePath = options_.dataFolder + "/" + r.linkRel;
        const bool linked = sourceNamed && (source == last.end() || records[source->second].type == kCreated) &&
                            readFile(sourcePath, sourceNow) && sourceNow == r.content &&
                            linkAgain(sourcePath, path);
        if (!linked && !WriteStoredFile(path, r.content, true)) {
          utils().writeLog(WexUtils::ERROR, "StoreJournal: %1% cannot be written again", path);
          // The journal is not cut: its segments go aside.
          replayFailed_ = true;
          for (const auto& f : found) {
            auto kept = std::make_unique<Segment>();
            kept->path = f.second;
            retired_.push_back(std::move(kept));
          }
          return;
        }
        ++start_.rewritten;
      }
    }
    flushed->files.push_back({path, folder, folderMade, 0});
  }
  for (const auto& f : found) {
    auto s = std::make_unique<Segment>();
    s->path = f.second;
    s->number = f.first;
    struct stat st {};
    if (::stat(f.second.c_str(), &st) == 0) s->fileBytes = static_cast<uint64_t>(st.st_size);
    old.push_back(std::move(s));
  }
  old.push_front(std::move(flushed));
  // The first holds the files; the others are only removed after it.
  old.front()->path = folder_ + "/.none";
  if (start_.otherBoot)
    utils().writeLog(WexUtils::WARN,
                     "StoreJournal: replayed %1% segments after a machine restart: %2% records, %3% files written "
                     "again, %4% as they were, %5% removed later, %6% torn, %7% below the cut mark",
                     start_.segments, start_.records, start_.rewritten, start_.identical, start_.removed,
                     start_.torn, start_.belowCut);
  else
    utils().writeLog(WexUtils::INFO, "StoreJournal: %1% segments of a process that stopped uncleanly flushed",
                     start_.segments);
  // Every record read is on the disk once the write-back is done.
  if (!cutSegments(old, seq_.load()))
    for (auto& s : old) retired_.push_back(std::move(s));
}

}  // namespace WexCommon
}  // namespace TorvikServer
