// The periods of the edge manager and the clock it reads, in one place so
// tests can run minutes of link watching in milliseconds. Production code
// never calls the setters: the defaults are the production values.
//
// A link's silence is judged by TcpConnection::IsOverTime, whose period is
// TcpConnection::setIdleCheckPeriod (120 s); it is not repeated here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace TorvikServer {
namespace WexNetIO {

struct EdgePeriods {
  // How often the manager's timer runs (after the end of the previous run).
  std::chrono::milliseconds timer{5000};
  // Age at which an unanswered edge request is handed to the time-out callback.
  std::chrono::milliseconds requestTimeOut{180000};
  // How long after a failed connection attempt missing links are re-created.
  std::chrono::milliseconds reconnectDelay{10000};
  // Interval of the heartbeat callback on each live verified link.
  std::chrono::milliseconds heartbeat{20000};
};

// A changed timer period applies from the timer's next arming.
void setEdgePeriods(const EdgePeriods& periods);
EdgePeriods edgePeriods();

// Milliseconds since 1970 (UTC). An empty clock restores the system clock.
using EdgeClock = std::function<int64_t()>;
void setEdgeClock(EdgeClock clock);
// The manager's current time; builders of edge requests that want their
// time_ to follow a test clock use edgeNowMs() / 1000.
int64_t edgeNowMs();

// The resolver's seam: the listed host names are answered with the given
// address instead of by the name service, or never when it is "hang" (a
// name service that does not answer). Empty: none.
void setTestLookups(std::map<std::string, std::string> answers);

}  // namespace WexNetIO
}  // namespace TorvikServer
