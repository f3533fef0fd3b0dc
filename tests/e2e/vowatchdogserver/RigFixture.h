// A test fixture that owns one watchdog rig per test and shows the
// watchdog's output when a test failed.
#pragma once

#include <iostream>
#include <memory>

#include <gtest/gtest.h>

#include "WatchdogRig.h"

namespace e2e {

class WatchdogTest : public ::testing::Test {
 protected:
  // Builds the rig; with the login server, installs it through its own
  // command line and starts it through the kit; then starts the watchdog.
  void start(WatchdogOptions options = {}, bool withLogin = true) {
    try {
      rig_ = std::make_unique<WatchdogRig>(std::move(options));
      if (withLogin) {
        rig_->installLogin();
        rig_->startLoginThroughKit();
      }
      rig_->startWatchdog();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  void TearDown() override {
    if (rig_ && HasFailure() && rig_->watchdog)
      std::cerr << "--- watchdog output ---\n" << rig_->watchdog->out() << "\n" << rig_->logText();
  }

  WatchdogRig& rig() { return *rig_; }

  std::unique_ptr<WatchdogRig> rig_;
};

#define START_RIG(...) ASSERT_NO_FATAL_FAILURE(start(__VA_ARGS__))

}  // namespace e2e
