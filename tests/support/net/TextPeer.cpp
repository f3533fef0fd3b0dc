/*
 * Plays a server on a loopback port that records the requests it gets and answers them by an
 * action chosen per command. The acceptor thread starts a reader thread for each link; readLoop
 * parses the bytes, stores bodies, records the request and sends the reply its action builds. Test
 * threads set actions and wait on changed_ for requests or closed links. The lists, actions and
 * counters are under mutex_, while a link's descriptor and raw bytes are under that link's own
 * mutex. No code here holds both locks at once, and changes should keep it so.
 */
#include "net/TextPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "net/LoopbackListener.h"
#include "wexutils/Utils.h"
#include "wexxdtp/ParseRequestData.h"
#include "wexxdtp/ResponseSerializer.h"

namespace wextest {

namespace x4 = TorvikServer::WexNetIO4;
using TorvikServer::WexUtils::Utils;

namespace {

// The client may send bodies of any size; the peer stores them itself.
const x4::XdtpSettings& peerSettings() {
  // Built on first use and then shared by the reader threads; the language makes this first
  // initialisation safe between threads.
  static const x4::XdtpSettings settings = [] {
    x4::XdtpSettings s;
    s.maxLineBytes = 1024 * 1024;
    s.maxHeaders = 100000;
    s.maxContentLength = std::numeric_limits<long long>::max();
    return s;
  }();
  return settings;
}

bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    // A signal may interrupt the write before any byte is taken, so it is tried again rather than
    // reported as a failure.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// The name is lowered before the lookup, so any case may be asked for, but only keys stored in
// lower case are found.
std::string TextPeer::Request::header(const std::string& name) const {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = headers.find(lower);
  return it == headers.end() ? std::string() : it->second;
}

// One accepted connection, kept in links_ after it closes so that its raw bytes can still be read.
// The link's mutex also covers raw and rawCount. The open flag is changed and read under
// TextPeer's mutex_, because waiters on changed_ test it.
struct TextPeer::Link {
  int index = -1;
  int fd = -1;
  std::mutex mutex;  // fd and open
  bool open = true;
  std::string raw;
  uint64_t rawCount = 0;
};

// The bytes are captured by value and sent for each request the action answers, whatever that
// request holds.
TextPeer::Action TextPeer::raw(std::string bytes, std::size_t pieceBytes, bool closeAfter) {
  return answer([bytes, pieceBytes, closeAfter](const Request&) {
    Reply r;
    r.bytes = bytes;
    r.pieceBytes = pieceBytes;
    r.closeAfter = closeAfter;
    return r;
  });
}

TextPeer::Reply TextPeer::reply(const std::string& command, std::vector<std::string> params,
                                std::map<std::string, std::string> headers, std::string body) {
  x4::ResponseBuffer r;
  r.command_ = command;
  r.params_ = std::move(params);
  r.headers_ = std::move(headers);
  // A non-empty body replaces any content-length the caller gave. With an empty body the header
  // stays as given, which fileReply needs to announce a body that is not in this buffer.
  if (!body.empty()) r.headers_["content-length"] = std::to_string(body.size());
  r.content_ = std::move(body);
  Reply out;
  out.bytes = x4::ResponseSerializer(Utils::instance()).serialize(r);
  return out;
}

// Only the head is built in memory. The body is read from the file when send runs, so the file
// must still exist then.
TextPeer::Reply TextPeer::fileReply(const std::string& command, std::vector<std::string> params,
                                    std::map<std::string, std::string> headers,
                                    const std::string& file, uint64_t bytes) {
  headers["content-length"] = std::to_string(bytes);
  Reply out = reply(command, std::move(params), std::move(headers));
  out.file = file;
  out.fileBytes = bytes;
  return out;
}

TextPeer::TextPeer() : TextPeer(Options()) {}

TextPeer::TextPeer(Options options) : options_(std::move(options)) {
  bodyFolder_ = options_.bodyFolder;
  if (bodyFolder_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/textpeer-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a string it can change.
    if (!::mkdtemp(&pattern[0])) throw std::runtime_error("TextPeer: no body folder");
    bodyFolder_ = pattern;
    // Marks the folder for removal by the destructor; a folder given in the options is left in
    // place.
    ownFolder_ = true;
  }
  listenFd_ = listenOnLoopback(port_, "TextPeer");
  // Set before the thread starts, because acceptLoop gives up a connection when it finds running_
  // false.
  running_ = true;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TextPeer::~TextPeer() {
  // Joins the readers first, so none of them is still writing a body file when the folder is
  // removed.
  stop();
  if (ownFolder_) {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(bodyFolder_, ignored);
  }
}

// A second call returns at once. The acceptor is joined before links_ and readers_ are taken, so
// no link can be added after that. The readers are joined without mutex_, since they need it to
// record requests and to mark their links closed.
void TextPeer::stop() {
  std::vector<std::thread> readers;
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    ::shutdown(listenFd_, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    links = links_;
    readers.swap(readers_);
  }
  for (const auto& l : links) {
    std::lock_guard<std::mutex> lock(l->mutex);
    // Shutting down wakes a reader blocked in recv but keeps the descriptor in use until the
    // reader closes it, so its number cannot pass to another file meanwhile.
    if (l->fd >= 0) ::shutdown(l->fd, SHUT_RDWR);
  }
  for (auto& t : readers) t.join();
  changed_.notify_all();
}

void TextPeer::acceptLoop() {
  for (;;) {
    const int fd = acceptLink(listenFd_);
    if (fd < 0) return;
    auto link = std::make_shared<Link>();
    link->fd = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    // stop may have run between the accept and this lock. It would no longer see a new link, so
    // the connection is dropped here.
    if (!running_) {
      ::close(fd);
      return;
    }
    // The index equals the position in links_, and rawBytes and rawCount look links up by it.
    link->index = static_cast<int>(links_.size());
    links_.push_back(link);
    // Such a link gets no reader, so its descriptor is closed here. It still counts in
    // acceptedLinks.
    if (options_.closeAtAccept) {
      ::close(fd);
      link->fd = -1;
      link->open = false;
    } else {
      readers_.emplace_back([this, link] { readLoop(link); });
    }
    changed_.notify_all();
  }
}

// Returns a copy, so a later call of on or onOther does not change a request already being
// handled.
TextPeer::Action TextPeer::actionFor(const std::string& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = actions_.find(command);
  return it == actions_.end() ? other_ : it->second;
}

void TextPeer::record(const Request& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(r);
  // taken_ runs parallel to requests_, with the same index for the same request, so both must grow
  // and be cleared together.
  taken_.push_back(false);
  changed_.notify_all();
}

// Only shuts the connection down; readLoop closes the descriptor when it ends.
void TextPeer::closeLink(const std::shared_ptr<Link>& link) {
  std::lock_guard<std::mutex> lock(link->mutex);
  if (link->fd >= 0) ::shutdown(link->fd, SHUT_RDWR);
}

// The link's mutex is held for the whole reply, so the descriptor cannot be closed or replaced by
// -1 halfway.
bool TextPeer::send(const std::shared_ptr<Link>& link, const Reply& reply) {
  std::lock_guard<std::mutex> lock(link->mutex);
  if (link->fd < 0) return false;
  // Zero pieceBytes means one piece. With 10 bytes and pieceBytes 4, the sends ask for 4, 4 and 2
  // bytes.
  const std::size_t piece = reply.pieceBytes ? reply.pieceBytes : std::max<std::size_t>(reply.bytes.size(), 1);
  for (std::size_t at = 0; at < reply.bytes.size();) {
    const std::size_t n = std::min(piece, reply.bytes.size() - at);
    const ssize_t w = ::send(link->fd, reply.bytes.data() + at, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    at += static_cast<std::size_t>(w);
  }
  if (!reply.file.empty()) {
    const int in = ::open(reply.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    ::fstat(in, &st);
    uint64_t left = reply.fileBytes ? reply.fileBytes : static_cast<uint64_t>(st.st_size);
    while (left > 0) {
      // With a null offset sendfile moves the file's own position, so each call goes on where the
      // last one stopped. At the end of the file it returns 0, which ends the loop even when
      // fileBytes is larger than the file.
      const ssize_t w = ::sendfile(link->fd, in, nullptr, std::min<uint64_t>(left, 1u << 30));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      left -= static_cast<uint64_t>(w);
    }
    ::close(in);
  }
  if (reply.closeAfter) ::shutdown(link->fd, SHUT_RDWR);
  return true;
}

void TextPeer::readLoop(const std::shared_ptr<Link>& link) {
  const int fd = link->fd;
  // The extra byte has room for the terminating zero written before each parse, even when a
  // receive fills all 65536 bytes.
  std::unique_ptr<char[]> chunk(new char[65536 + 1]);
  auto parser = std::make_unique<x4::ParseRequestData>(Utils::instance(), peerSettings());
  std::size_t length = 0;  // bytes in chunk waiting to be parsed
  bool open = true;
  const auto receive = [&](char* into, std::size_t room) -> ssize_t {
    ssize_t n;
    do {
      n = ::recv(fd, into, room, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(link->mutex);
      link->rawCount += static_cast<uint64_t>(n);
      // Keeps only what still fits in rawBytes, while rawCount counts everything. With rawBytes
      // 100 and 90 stored, 30 new bytes add 10 to raw. The inner min keeps the unsigned
      // subtraction from wrapping.
      const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n),
                                                     options_.rawBytes - std::min(options_.rawBytes, link->raw.size()));
      link->raw.append(into, keep);
    }
    return n;
  };
  const auto toRequest = [&](const x4::RequestBuffer& b) {
    Request r;
    r.link = link->index;
    r.command = b.command_;
    r.params = b.params_;
    r.headers = b.headers_;
    return r;
  };
  while (open) {
    // Bytes left over from the previous request are parsed before more are received; otherwise a
    // request already here could wait for bytes that do not come.
    if (length == 0) {
      const ssize_t n = receive(chunk.get(), 65536);
      if (n <= 0) break;
      length = static_cast<std::size_t>(n);
    }
    chunk[length] = '\0';
    std::size_t position = 0;
    parser->parseText(chunk.get(), length, position);
    const auto state = parser->state();
    if (state == x4::kXdtpStateBody) {
      // The body goes to a file as it arrives, read here past the parser.
      const uint64_t declared = static_cast<uint64_t>(parser->headerNumber("content-length"));
      const x4::RequestBufferPtr head = parser->takeRequest();
      Request r = toRequest(*head);
      // Looked up before the body is read, because the action may answer at the headers or limit
      // how much of the body is taken.
      const Action action = actionFor(r.command);
      if (action.atHeaders && action.kind == Action::kAnswer && action.builder)
        send(link, action.builder(r));
      int out = -1;
      if (options_.storeBodies) {
        // The readers share one counter, so it is raised under mutex_ and each stored body gets
        // its own file name.
        std::lock_guard<std::mutex> lock(mutex_);
        r.bodyFile = bodyFolder_ + "/body-" + std::to_string(++bodies_);
      }
      if (!r.bodyFile.empty())
        out = ::open(r.bodyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const auto keep = [&](const char* bytes, std::size_t n) {
        if (out >= 0) writeAll(out, bytes, n);
        // Together with the clear after the loop this leaves r.body either whole or empty. With
        // memoryBodyBytes 10 and pieces of 6 and 6, the first is kept, the second is not, and 12 >
        // 10 then clears it.
        if (r.bodySize + n <= options_.memoryBodyBytes) r.body.append(bytes, n);
        r.bodySize += n;
      };
      // These are the body bytes that arrived together with the headers and were already taken by
      // the parser.
      keep(head->content_.data(), head->content_.size());
      length = 0;
      while (r.bodySize < declared) {
        if (r.bodySize >= action.closeAfterBody) break;
        const ssize_t n = receive(chunk.get(), 65536);
        if (n <= 0) break;
        // Bytes past the declared length belong to the next request. With 100 declared, 90 read
        // and 30 received, take is 10, and the other 20 move to the front of chunk for the next
        // parse.
        uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), declared - r.bodySize);
        take = std::min<uint64_t>(take, action.closeAfterBody - r.bodySize);
        keep(chunk.get(), static_cast<std::size_t>(take));
        length = static_cast<std::size_t>(n) - static_cast<std::size_t>(take);
        std::memmove(chunk.get(), chunk.get() + take, length);
      }
      if (out >= 0) ::close(out);
      // False when the client stopped sending early or closeAfterBody ended the reading before the
      // declared length.
      r.complete = r.bodySize == declared;
      if (r.bodySize > options_.memoryBodyBytes) r.body.clear();
      // The body was read past the old parser, so the next request starts with a new one.
      parser = std::make_unique<x4::ParseRequestData>(Utils::instance(), peerSettings());
      // Recorded before the normal answer is sent, so a client that has that answer can count on
      // the request being listed. An answer sent at the headers goes out earlier.
      record(r);
      if (!r.complete || r.bodySize >= action.closeAfterBody) {
        closeLink(link);
        break;
      }
      if (!action.atHeaders) {
        if (action.kind == Action::kClose) {
          closeLink(link);
          break;
        }
        if (action.kind == Action::kAnswer && action.builder) send(link, action.builder(r));
      }
      continue;
    }
    if (state == x4::kXdtpStateDone || state == x4::kXdtpStateDoneMore ||
        state == x4::kXdtpStateError) {
      const x4::RequestBufferPtr done = parser->takeRequest();
      Request r = toRequest(*done);
      r.body = done->content_;
      r.bodySize = r.body.size();
      // A request that could not be parsed is still recorded, marked incomplete, so that a test
      // can see it.
      if (state == x4::kXdtpStateError) r.complete = false;
      if (!r.body.empty() && options_.storeBodies) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          r.bodyFile = bodyFolder_ + "/body-" + std::to_string(++bodies_);
        }
        const int out = ::open(r.bodyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
          writeAll(out, r.body.data(), r.body.size());
          ::close(out);
        }
      }
      if (state != x4::kXdtpStateDoneMore) {
        parser = std::make_unique<x4::ParseRequestData>(Utils::instance(), peerSettings());
        length = 0;
      } else {
        // The chunk already holds the start of another request. With length 300 and position 180,
        // the last 120 bytes move to the front and the same parser goes on with them.
        length -= position;
        std::memmove(chunk.get(), chunk.get() + position, length);
      }
      record(r);
      // No action is looked up for a request in error. The rest of the chunk has been dropped, and
      // the link stays open for what comes next.
      if (state == x4::kXdtpStateError) continue;
      const Action action = actionFor(r.command);
      if (action.kind == Action::kClose) {
        closeLink(link);
        break;
      }
      if (action.kind == Action::kAnswer && action.builder) send(link, action.builder(r));
      continue;
    }
    length = 0;  // the parser keeps what it needs of an unfinished request
  }
  {
    std::lock_guard<std::mutex> lock(link->mutex);
    ::close(link->fd);
    // From here on stop, closeLink and send see that the descriptor is gone and leave it alone.
    link->fd = -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Set after the descriptor is closed, so waitLinksClosed cannot report the link before that.
  link->open = false;
  changed_.notify_all();
}

void TextPeer::on(const std::string& command, Action action) {
  std::lock_guard<std::mutex> lock(mutex_);
  actions_[command] = std::move(action);
}

void TextPeer::onOther(Action action) {
  std::lock_guard<std::mutex> lock(mutex_);
  other_ = std::move(action);
}

std::vector<TextPeer::Request> TextPeer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<TextPeer::Request> TextPeer::requests(const std::string& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Request> out;
  for (const Request& r : requests_)
    if (r.command == command) out.push_back(r);
  return out;
}

// Counts the requests recorded since the last clear, including those already handed out by take.
std::size_t TextPeer::count(const std::string& command) { return requests(command).size(); }

// Hands out each recorded request once, the oldest first. The wait condition itself marks the
// request, under mutex_, so two threads cannot get the same one. Returns nothing on time-out.
std::optional<TextPeer::Request> TextPeer::take(const std::string& command, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Request> out;
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      if (!taken_[i] && requests_[i].command == command) {
        taken_[i] = true;
        out = requests_[i];
        return true;
      }
    }
    return false;
  });
  return out;
}

// Returns at once when n requests are already recorded; it does not wait for n new ones.
bool TextPeer::waitCount(const std::string& command, std::size_t n, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const Request& r : requests_)
      if (r.command == command) ++seen;
    return seen >= n;
  });
}

// Closed links stay in links_, so this is the total since the start.
std::size_t TextPeer::acceptedLinks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return links_.size();
}

std::size_t TextPeer::openLinks() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : links_)
    if (l->open) ++n;
  return n;
}

// Also true at once when no link has been accepted yet, so a test should first make sure the
// connection was made.
bool TextPeer::waitLinksClosed(Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : links_)
      if (l->open) return false;
    return true;
  });
}

std::string TextPeer::rawBytes(int link) {
  std::shared_ptr<Link> l;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link < 0 || link >= static_cast<int>(links_.size())) return std::string();
    // The shared pointer is copied so that mutex_ can be released before the link's own mutex is
    // taken.
    l = links_[static_cast<std::size_t>(link)];
  }
  std::lock_guard<std::mutex> lock(l->mutex);
  return l->raw;
}

// Counts all bytes received on the link, also those beyond the part that rawBytes keeps. An
// unknown index gives 0.
uint64_t TextPeer::rawCount(int link) {
  std::shared_ptr<Link> l;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link < 0 || link >= static_cast<int>(links_.size())) return 0;
    l = links_[static_cast<std::size_t>(link)];
  }
  std::lock_guard<std::mutex> lock(l->mutex);
  return l->rawCount;
}

// Forgets the recorded requests only; links, raw bytes, actions and body files stay. A request
// still being read is recorded afterwards.
void TextPeer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  taken_.clear();
}

}  // namespace wextest
