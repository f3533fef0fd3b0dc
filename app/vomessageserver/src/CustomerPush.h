// The customer platform's push: when the customer's endpoint is set
// (CustomerPushUrl), every accepted one-to-one message, every entry of a
// mass message, and every meeting and audio/video invitation is told to
// the platform as a small JSON document naming the users by their logins.
// The push is informative only: its result changes nothing.
//
// A handler only queues the push; one worker takes the queue in order,
// looks the users up, posts the document and logs it, so a slow or silent
// endpoint delays no reply and no notice. The queue is bounded
// (CustomerPushQueueLimit): a push beyond it is dropped with a WARN.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace TorvikServer {
namespace VOMessageServer {

class CustomerPush {
 public:
  enum class Trigger { Message, MassMessage, Meeting, AudioVideo };

  // One push as a handler hands it over.
  struct Push {
    Trigger trigger = Trigger::Message;
    std::string senderTenant, senderId;
    // The sender's display name as the request carried it (one-to-one
    // messages name the sender by it; the others by the directory's name).
    std::string senderDisplayName;
    std::string subject;
    std::string receiverTenant, receiverId;
  };

  // The process's push, to the endpoint of MsgSettings.
  static CustomerPush& instance();
  CustomerPush(std::string url, std::string caFile, std::size_t queueLimit);
  ~CustomerPush();
  CustomerPush(const CustomerPush&) = delete;
  CustomerPush& operator=(const CustomerPush&) = delete;

  // True when an endpoint is set.
  bool enabled() const { return !url_.empty(); }
  // Queues the push (nothing when no endpoint is set); false when the
  // queue was full and the push was dropped.
  bool push(Push push);
  // Waits until the queue is empty and the worker idle (tests, shutdown).
  void drain();

  // ---- the document ------------------------------------------------------------
  // Every byte but ASCII letters, digits and "*-._" as "%" and two
  // upper-case hex digits.
  static std::string percentEncode(const std::string& text);
  // The notice text before encoding: the name, ":" and the trigger's text
  // (the subject of a message, a fixed text when it is empty).
  static std::string noticeText(Trigger trigger, const std::string& name, const std::string& subject);
  // {"sender", "receiver", "content"} in that order, indented by four
  // blanks, with a closing line feed.
  static std::string document(const std::string& sender, const std::string& receiver,
                              const std::string& content);

 private:
  void run();
  void post(const Push& push);

  const std::string url_;
  const std::string caFile_;
  const std::size_t queueLimit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Push> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace VOMessageServer
}  // namespace TorvikServer
