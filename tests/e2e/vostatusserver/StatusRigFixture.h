// A test fixture that owns one status rig per test.
#pragma once

#include <iostream>
#include <memory>

#include <gtest/gtest.h>

#include "StatusRig.h"

namespace e2e {

// A test fixture that owns one rig per test.
class StatusTest : public ::testing::Test {
 protected:
  void start(StatusRigOptions options = {}) {
    rig_ = std::make_unique<StatusRig>(std::move(options));
    try {
      rig_->start();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  void TearDown() override {
    if (rig_ && HasFailure()) {
      const std::string log = rig_->statusLog();
      std::cerr << "--- status server log ---\n"
                << (log.size() > 20000 ? log.substr(log.size() - 20000) : log) << "\n";
    }
  }
  StatusRig& rig() { return *rig_; }
  std::unique_ptr<StatusRig> rig_;
};

#define START_STATUS_RIG(...) ASSERT_NO_FATAL_FAILURE(start(__VA_ARGS__))

}  // namespace e2e
