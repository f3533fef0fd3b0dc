/*
 * Plays a server on loopback: an acceptor thread takes connections and starts a reader thread per
 * link, which cuts the byte stream into frames and passes each to handle(). That records the
 * frame, then logs the link in, refuses the command or runs the scripted action; answers gather in
 * the link's outbox until the read is worked off. Test threads change the script, look at the
 * records and write on links directly. mutex_ guards script and records, a link's writeMutex its
 * descriptor, and the two are not held together. Events signal changed_, which wakes the waits.
 */
#include "net/FakePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "net/FrameClient.h"
#include "net/LoopbackListener.h"
#include "wexnetio/EdgeLogin.h"
#include "wexnetio/ParseRequestData.h"
#include "wexutils/Utils.h"

namespace wextest {

namespace nio = TorvikServer::WexNetIO;
using TorvikServer::WexUtils::Utils;

namespace {

constexpr uint16_t kEdgeLogin = 16;
// Passes the login gate in handle() but has no answer of its own, so it falls to other_ unless
// scripted.
constexpr uint16_t kHeartbeat = 8;
constexpr uint16_t kKeepAlive = 113;

}  // namespace

// Shared by links_ and the link's reader. Entries stay in links_ after closing, so an index keeps
// naming the same link.
struct FakePeer::Link {
  int index = -1;
  std::mutex writeMutex;
  int fd = -1;            // under writeMutex; -1 once the reader has closed it
  // Answers the reader makes to the frames of one read leave in one write,
  // as a server on the network library sends what queued up behind a
  // write: one system call per answer would make the stand-in, not the
  // code under test, the slow end of a busy link.
  std::thread::id reader;  // set under the peer's mutex_ before first use
  std::string outbox;      // reader thread only
  bool open = true;       // under the peer's mutex_
  bool verified = false;  // under the peer's mutex_
};

FakePeer::ResponseBuffer FakePeer::replyTo(const RequestBuffer& request,
                                           std::vector<std::string> params,
                                           std::map<std::string, std::string> headers,
                                           std::string body, uint8_t flag) {
  ResponseBuffer r = makeFrame(request.command_, std::move(params), std::move(headers),
                               std::move(body), nio::kCipherNone, request.sequence_);
  r.flag_ = flag;
  return r;
}

FakePeer::FakePeer() : FakePeer(Options()) {}

FakePeer::FakePeer(Options options) : options_(std::move(options)) {
  // Set before start(), because a reader may look up actions as soon as the port is open.
  actions_[kKeepAlive] = answer([](const RequestBuffer& r) { return replyTo(r); });
  start();
}

FakePeer::~FakePeer() { stop(); }

void FakePeer::listen() { listenFd_ = listenOnLoopback(port_, "FakePeer"); }

void FakePeer::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  listen();
  running_ = true;
  // The acceptor gets its own copy, since stop() sets listenFd_ to -1 while that thread may still
  // be running.
  const int fd = listenFd_;
  acceptor_ = std::thread([this, fd] { acceptLoop(fd); });
}

// Threads are moved out under the lock but joined without it, because they need mutex_ to finish.
// An answer builder must not call this: it runs on a reader, which would then join itself.
void FakePeer::stop() {
  std::thread acceptor;
  std::vector<std::thread> readers;
  int listenFd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    changed_.notify_all();  // readers held by holdReads go on to their end
    listenFd = listenFd_;
    listenFd_ = -1;
    ::shutdown(listenFd, SHUT_RDWR);
    acceptor.swap(acceptor_);
  }
  // The descriptor is closed only after the join, so the acceptor cannot call accept on a number
  // that has been reused. From here on no new link can appear, and closeLinks() reaches them all.
  if (acceptor.joinable()) acceptor.join();
  ::close(listenFd);
  closeLinks();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
  changed_.notify_all();
}

bool FakePeer::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void FakePeer::acceptLoop(int listenFd) {
  for (;;) {
    const int fd = acceptLink(listenFd);
    if (fd < 0) return;
    auto link = std::make_shared<Link>();
    link->fd = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    // A connection accepted while stop() was under way is dropped here and gets no index.
    if (!running_) {
      ::close(fd);
      return;
    }
    // Counts on across restarts: after two links the next one is 2.
    link->index = static_cast<int>(links_.size());
    links_.push_back(link);
    readers_.emplace_back([this, link] { readLoop(link); });
    // Under mutex_, which the reader and every other writer take before
    // they look at it.
    link->reader = readers_.back().get_id();
    changed_.notify_all();
  }
}

void FakePeer::readLoop(const std::shared_ptr<Link>& link) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(link->writeMutex);
    // A copy is enough for reading, as only this thread closes the descriptor.
    fd = link->fd;
  }
  std::string buffer;
  char chunk[65536];
  bool ok = true;
  while (ok) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A held reader also wakes when running_ is cleared; otherwise stop() could not join it.
      changed_.wait(lock, [this] { return !readsHeld_ || !running_; });
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Marks how much of the buffer is handled. With two frames of 100 bytes and 150 bytes read, it
    // stops at 100 and the last 50 wait for the next recv.
    std::size_t used = 0;
    while (buffer.size() - used >= nio::FrameHeader::kSize) {
      const uint32_t length = nio::FrameHeader::peekLength(buffer.data() + used);
      // The length includes the header, so a smaller value is broken, and 0 would keep this loop
      // on the same bytes for good.
      if (length < nio::FrameHeader::kSize || length > nio::FrameHeader::kMaxLength) {
        ok = false;  // no way to find the next frame
        break;
      }
      if (buffer.size() - used < length) break;
      nio::ParseRequestData parser(Utils::instance());
      parser.parse(buffer.data() + used, length);
      used += length;
      handle(link, parser.request());
    }
    buffer.erase(0, used);
    // Also reached after a broken length, so answers to the good frames before it still leave.
    flush(link);
  }
  {
    // Under writeMutex a writer either finishes before the close or finds -1.
    std::lock_guard<std::mutex> lock(link->writeMutex);
    ::close(link->fd);
    link->fd = -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  link->open = false;
  changed_.notify_all();
}

void FakePeer::handle(const std::shared_ptr<Link>& link, const nio::RequestBufferPtr& r) {
  Action action;
  bool scripted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.record) {
      // The login state is the one on arrival, so a link's first login frame is recorded as
      // unverified. taken_ grows in step with frames_ and shares its indexes.
      frames_.push_back({link->index, link->verified, r});
      taken_.push_back(false);
    }
    const auto found = actions_.find(r->command_);
    scripted = found != actions_.end();
    // Copied so that the builder runs without mutex_ and may call the peer's public methods, even
    // on() for the same command.
    action = scripted ? found->second : other_;
    changed_.notify_all();
  }

  if (r->command_ == kEdgeLogin && !scripted) {
    login(link, *r);
    return;
  }

  bool verified;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    verified = link->verified;
  }
  // A refused command does not reach its scripted action, though it has been recorded.
  if (options_.requireLogin && !verified && r->command_ != kEdgeLogin &&
      r->command_ != kHeartbeat && r->command_ != kKeepAlive) {
    write(link, replyTo(*r, {"302"}, {}, {}, 1));
    return;
  }

  switch (action.kind) {
    case Action::kSilent:
      break;
    case Action::kAnswer:
      if (action.builder) write(link, action.builder(*r));
      break;
    case Action::kEcho: {
      ResponseBuffer e = replyTo(*r, r->params_, r->headers_, r->content_, r->flag_);
      write(link, e);
      break;
    }
    case Action::kAnswers:
      if (action.many)
        for (const ResponseBuffer& f : action.many(*r)) write(link, f);
      break;
    case Action::kClose:
      flush(link);  // what was answered before still leaves
      // Frames already in the reader's buffer are still handled and recorded after this, but their
      // answers can no longer be sent.
      closeLink(link->index);
      break;
  }
}

bool FakePeer::login(const std::shared_ptr<Link>& link, const RequestBuffer& r) {
  const auto& p = r.params_;
  bool passed = false;
  ResponseBuffer answer;
  // Checked first, because the digest test reads p[3]. The parameters used are p[0] the server
  // name, p[2] the link id and p[3] the digest; p[1] is not checked.
  if (p.size() < 4) {
    answer = replyTo(r, {"220"}, {}, {}, 1);
  } else if (options_.refuseLogins ||
             !nio::verifyEdgeLoginDigest(options_.edgeKey, p[0], p[2], p[3])) {
    answer = replyTo(r, {"912"}, {}, {}, 1);
  } else {
    answer = replyTo(r, {options_.name, options_.type, p[2]}, options_.loginHeaders);
    passed = true;
  }
  // Counted before the answer leaves, so a test that sees the link
  // verified also sees the login counted.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (passed) {
      link->verified = true;
      ++loginsAccepted_;
    } else {
      ++loginsRefused_;
    }
    changed_.notify_all();
  }
  write(link, answer);
  return passed;
}

bool FakePeer::answerLogin(const Frame& login) {
  const auto l = linkAt(login.link);
  // A default Frame has link -1 and no request, and gives false.
  return l && login.request && this->login(l, *login.request);
}

bool FakePeer::write(const std::shared_ptr<Link>& link, const ResponseBuffer& frame) {
  // On the link's own reader, true means queued, not sent. The outbox needs no lock, as no other
  // thread touches it, but a frame from another thread can overtake the answers waiting there.
  if (std::this_thread::get_id() == link->reader) {
    link->outbox += serializeFrame(frame);
    return true;
  }
  return writeBytes(link, serializeFrame(frame));
}

void FakePeer::flush(const std::shared_ptr<Link>& link) {
  if (link->outbox.empty()) return;
  std::string bytes;
  bytes.swap(link->outbox);
  writeBytes(link, bytes);
}

bool FakePeer::writeBytes(const std::shared_ptr<Link>& link, const std::string& bytes) {
  // Held until all bytes are out, so frames from two threads do not mix on the wire.
  std::lock_guard<std::mutex> lock(link->writeMutex);
  if (link->fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A short send goes on from done: 10 of 25 bytes sent leaves 15
    // for the next round.
    const ssize_t n = ::send(link->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Gives null for an index out of range, but a closed link is still returned; writers find that out
// from its fd.
std::shared_ptr<FakePeer::Link> FakePeer::linkAt(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || index >= static_cast<int>(links_.size())) return nullptr;
  return links_[index];
}

void FakePeer::on(uint16_t command, Action action) {
  std::lock_guard<std::mutex> lock(mutex_);
  actions_[command] = std::move(action);
}

void FakePeer::onOther(Action action) {
  std::lock_guard<std::mutex> lock(mutex_);
  other_ = std::move(action);
}

std::vector<FakePeer::Frame> FakePeer::frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<FakePeer::Frame> FakePeer::frames(uint16_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Frame> out;
  for (const Frame& f : frames_)
    if (f.request->command_ == command) out.push_back(f);
  return out;
}

std::size_t FakePeer::count(uint16_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const Frame& f : frames_)
    if (f.request->command_ == command) ++n;
  return n;
}

std::optional<FakePeer::Frame> FakePeer::take(uint16_t command, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Frame> out;
  // The predicate claims the frame itself, under the lock, so two threads cannot take the same
  // one. It runs before any waiting, so a timeout of zero just looks.
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      if (!taken_[i] && frames_[i].request->command_ == command) {
        taken_[i] = true;
        out = frames_[i];
        return true;
      }
    }
    return false;
  });
  return out;
}

bool FakePeer::waitCount(uint16_t command, std::size_t n, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Counts from construction on, taken frames included: after two earlier frames, n = 3 waits
    // for one more.
    std::size_t seen = 0;
    for (const Frame& f : frames_)
      if (f.request->command_ == command) ++seen;
    return seen >= n;
  });
}

bool FakePeer::waitFor(const std::function<bool(FakePeer&)>& pred, Millis timeout) {
  // The predicate reads the peer through its public calls, which take the
  // lock themselves: poll it under a condition wait that wakes on events.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(*this)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    // An event between the predicate and this wait goes unnoticed, so the wait is cut into slices
    // of 20 ms at most.
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + Millis(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // The predicate locks mutex_ itself, which is not recursive.
      lock.unlock();
      return pred(*this);
    }
  }
}

std::size_t FakePeer::openLinks() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : links_)
    if (l->open) ++n;
  return n;
}

std::size_t FakePeer::acceptedLinks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return links_.size();
}

std::size_t FakePeer::loginsAccepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loginsAccepted_;
}

std::size_t FakePeer::loginsRefused() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loginsRefused_;
}

bool FakePeer::waitLogins(std::size_t n, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return loginsAccepted_ >= n; });
}

bool FakePeer::send(int link, const ResponseBuffer& frame) {
  const auto l = linkAt(link);
  return l && write(l, frame);
}

bool FakePeer::reply(const Frame& to, std::vector<std::string> params,
                     std::map<std::string, std::string> headers, std::string body, uint8_t flag) {
  // The frame must carry a request, as one from take() does; it is used without a check.
  return send(to.link,
              replyTo(*to.request, std::move(params), std::move(headers), std::move(body), flag));
}

void FakePeer::closeLink(int link) {
  const auto l = linkAt(link);
  if (!l) return;
  // The reader sees the end of the stream and closes the descriptor itself,
  // so no write can reach a reused descriptor.
  std::lock_guard<std::mutex> lock(l->writeMutex);
  if (l->fd >= 0) ::shutdown(l->fd, SHUT_RDWR);
}

bool FakePeer::sendRaw(int link, const std::string& bytes) {
  const auto l = linkAt(link);
  // Skips the outbox, so on the reader thread these bytes go ahead of queued answers.
  return l && writeBytes(l, bytes);
}

void FakePeer::holdReads(bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  readsHeld_ = held;
  changed_.notify_all();
}

void FakePeer::closeLinks() {
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the number is read under the lock, since closeLink() takes mutex_ itself through
    // linkAt(). Links that are already closed are passed over there.
    n = links_.size();
  }
  for (std::size_t i = 0; i < n; ++i) closeLink(static_cast<int>(i));
}

nio::ResponseBuffer makeEdgeLogin(const std::string& serverName, const std::string& serverType,
                                  const std::string& linkId, const std::string& edgeKey) {
  // The order matches what login() reads, and the digest covers the same name and link id that are
  // sent. login() does not look at the final "0".
  return makeFrame(kEdgeLogin,
                   {serverName, serverType, linkId,
                    nio::edgeLoginDigest(edgeKey, serverName, linkId), "0"});
}

}  // namespace wextest
