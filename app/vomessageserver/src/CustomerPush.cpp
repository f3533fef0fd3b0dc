/*
 * Tells an outside HTTP endpoint about messages and invitations without holding up the caller.
 * push() appends to a bounded queue under mutex_, and the one worker thread in run() takes the
 * oldest entry and gives it to post(), which builds the text, encodes it and sends it as JSON.
 * changed_ works in both directions: it wakes the worker for new entries or for stopping, and
 * drain() when an entry is finished. Without a URL no thread starts and push() reports success
 * without queueing.
 */
#include "CustomerPush.h"

#include <nlohmann/json.hpp>

#include "MsgSettings.h"
#include "UserDirectory.h"
#include "wexnetio/NetIO.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

namespace {

// In these formats %1% is the document and %2% the receiver, so the arguments are passed in the
// reverse of the order in which they are printed.
const char* logText(CustomerPush::Trigger trigger) {
  switch (trigger) {
    case CustomerPush::Trigger::Message: return "Drummel Push Msg UserID:%2% :%1%";
    case CustomerPush::Trigger::MassMessage: return "Drummel Push Mass Msg UserID:%2% :%1%";
    case CustomerPush::Trigger::Meeting: return "Drummel Push Meeting Msg UserID:%2% :%1%";
    case CustomerPush::Trigger::AudioVideo: break;
  }
  return "Drummel Push AVideo Msg UserID:%2% :%1%";
}

}  // namespace

CustomerPush& CustomerPush::instance() {
  const MsgSettings& s = MsgSettings::instance();
  // The settings are read at the first call; later changes to them do not reach this object.
  static CustomerPush push(s.customerPushUrl, s.customerPushCaFile, s.customerPushQueueLimit);
  return push;
}

CustomerPush::CustomerPush(std::string url, std::string caFile, std::size_t queueLimit)
    : url_(std::move(url)), caFile_(std::move(caFile)), queueLimit_(queueLimit) {
  // Started in the body, when the mutex, the queue and the flags that run() uses are already
  // built.
  if (enabled()) worker_ = std::thread([this] { run(); });
}

CustomerPush::~CustomerPush() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the worker cannot test the flag, miss the notification and then sleep
    // on. A post in progress is finished before the join returns; entries still waiting are not
    // sent.
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool CustomerPush::push(Push push) {
  if (!enabled()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry being posted has already left the queue and does not count: with a limit of 2, one
    // may be in post() and two waiting before the next is dropped.
    if (queue_.size() >= queueLimit_) {
      WexUtils::Utils::instance().writeLog(
          WexUtils::WARN, "CustomerPush: %1% pushes wait already; the push to %2% is dropped",
          queue_.size(), push.receiverId);
      return false;
    }
    queue_.push_back(std::move(push));
  }
  // drain() waits on the same condition, so waking a single thread could reach it and leave the
  // worker asleep.
  changed_.notify_all();
  return true;
}

void CustomerPush::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough, since the last entry leaves it before it is posted; busy_ covers
  // that time.
  changed_.wait(lock, [this] { return (queue_.empty() && !busy_) || stopping_; });
}

void CustomerPush::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const Push next = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the removal, so drain() cannot find the queue empty and the
    // worker idle in between. The lock is then released, and handlers can queue during the lookups
    // and the request.
    busy_ = true;
    lock.unlock();
    post(next);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void CustomerPush::post(const Push& p) {
  UserDirectory& users = UserDirectory::instance();
  const DirectoryUser receiver = users.lookup(p.receiverTenant, p.receiverId);
  const DirectoryUser sender = users.lookup(p.senderTenant, p.senderId);
  const std::string& name = p.trigger == Trigger::Message ? p.senderDisplayName : sender.name;
  const std::string doc =
      document(sender.login, receiver.login, percentEncode(noticeText(p.trigger, name, p.subject)));
  std::string reply;
  WexNetIO::NetIO::instance().httpPostJson(url_, doc, reply, false,
                                           caFile_.empty() ? nullptr : caFile_.c_str());
  // Only the document is logged: the endpoint may carry a key, the reply
  // anything.
  WexUtils::Utils::instance().writeLog(WexUtils::INFO, logText(p.trigger), doc, p.receiverId);
}

std::string CustomerPush::percentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // char may be signed, and a negative value would give a negative index into kHex. Byte 0xE6
    // gives 14 and 6, hence "%E6".
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The subject counts for the two message triggers; invitations ignore it. Name "Ann" with subject
// "Hi" gives "Ann:Hi".
std::string CustomerPush::noticeText(Trigger trigger, const std::string& name, const std::string& subject) {
  std::string text;
  switch (trigger) {
    case Trigger::Message: text = subject.empty() ? "您有新的消息！" : subject; break;
    case Trigger::MassMessage: text = subject.empty() ? "您有新的群发消息" : subject; break;
    case Trigger::Meeting: text = "正在邀请您加入音视频会议!"; break;
    case Trigger::AudioVideo: text = "正在邀请您加入音视频对话!"; break;
  }
  return name + ":" + text;
}

std::string CustomerPush::document(const std::string& sender, const std::string& receiver,
                                   const std::string& content) {
  // The ordered type keeps the order of insertion; the plain json type would sort the keys and put
  // content first.
  nlohmann::ordered_json doc;
  doc["sender"] = sender;
  doc["receiver"] = receiver;
  doc["content"] = content;
  // Texts that are not UTF-8 are replaced, not thrown on.
  return doc.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
