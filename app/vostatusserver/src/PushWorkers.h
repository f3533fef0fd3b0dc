// The few threads the HTTPS pushes (Huawei push, JPush) and the Huawei token
// retry run on, with a bounded backlog (WorkerPool).
#pragma once

#include <cstddef>

#include "common/WorkerPool.h"

namespace TorvikServer {
namespace VOStatusServer {

class PushWorkers : public WexCommon::WorkerPool {
 public:
  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kBacklog = 1000;

  static PushWorkers& instance();
  explicit PushWorkers(std::size_t threads = kThreads, std::size_t backlog = kBacklog)
      : WorkerPool("PushWorkers", threads, backlog) {}
};

}  // namespace VOStatusServer
}  // namespace TorvikServer
