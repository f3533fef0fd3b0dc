/*
 * Hands an event's type, id and insertion texts to a process-wide writer if one is set, and
 * otherwise sends them to syslog as one line. Both shorter report calls end in ReportInserts,
 * which takes the object's lock first and the writer mutex second.
 */
#include <syslog.h>

#include <cstdio>

#include "common/CNTService.h"

namespace TorvikServer {
namespace WexCommon {

namespace {

std::mutex& writerMutex() {
  static std::mutex m;
  return m;
}

EventLogSource::Writer& writer() {
  static EventLogSource::Writer w;
  return w;
}

int priorityFor(uint16_t type) {
  switch (type) {
    case kEventError:
      return LOG_ERR;
    case kEventWarning:
    case kEventAuditFailure:
      return LOG_WARNING;
    case kEventAuditSuccess:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

}  // namespace

void EventLogSource::setWriter(Writer w) {
  std::lock_guard<std::mutex> lock(writerMutex());
  // An empty writer brings syslog back.
  writer() = std::move(w);
}

void EventLogSource::setSourceName(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  sourceName_ = name;
}

std::string EventLogSource::sourceName() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return sourceName_;
}

void EventLogSource::setIdentity(const std::string& identity) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  identity_ = identity;
}

bool EventLogSource::Report(uint16_t type, uint32_t eventId, const std::string& text) {
  return ReportInserts(type, eventId, {text});
}

bool EventLogSource::ReportWithNumber(uint16_t type, uint32_t eventId, const std::string& text,
                                      uint32_t number, bool hex) {
  char buf[16];
  // With hex, 255 becomes 000000FF, otherwise 255; the longest result, ten decimal digits and the
  // terminator, fits the buffer.
  std::snprintf(buf, sizeof buf, hex ? "%08X" : "%u", number);
  return ReportInserts(type, eventId, {text, buf});
}

bool EventLogSource::ReportInserts(uint16_t type, uint32_t eventId,
                                   const std::vector<std::string>& inserts) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  {
    std::lock_guard<std::mutex> w(writerMutex());
    if (writer()) {
      // The writer runs with both locks held, so it must not report or call setWriter itself: the
      // writer mutex is not recursive.
      writer()(Event{sourceName_, type, eventId, inserts});
      return true;
    }
  }
  // No message file describes the ids, so the line carries the id and the
  // insertion texts, which is all the Windows viewer would show either.
  char id[16];
  std::snprintf(id, sizeof id, "%08X", eventId);
  std::string line = std::string("event ") + id + ":";
  for (const auto& text : inserts) line += " " + text;
  // Kept in a named string because openlog may store the pointer, not a copy; it must live until
  // closelog.
  const std::string ident = identity_.empty() ? sourceName_ : identity_;
  ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(priorityFor(type), "%s", line.c_str());
  ::closelog();
  return true;
}

}  // namespace WexCommon
}  // namespace TorvikServer
