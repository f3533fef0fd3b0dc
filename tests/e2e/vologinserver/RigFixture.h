// A test fixture that owns one login server rig per test.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "LoginServerRig.h"

namespace e2e {

class RigTest : public ::testing::Test {
 protected:
  // Builds the rig with the options and starts the server; the test fails
  // (with the server's output) when it does not come up.
  void start(RigOptions options = {}) {
    rig_ = std::make_unique<LoginServerRig>(std::move(options));
    try {
      rig_->start();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  void TearDown() override {
    if (rig_ && HasFailure()) {
      std::cerr << "--- login server output ---\n" << rig_->output() << "\n";
    }
  }

  LoginServerRig& rig() { return *rig_; }

  std::unique_ptr<LoginServerRig> rig_;
};

// ASSERT_NO_FATAL_FAILURE(start()) reads awkwardly in every test.
#define START_RIG(...) ASSERT_NO_FATAL_FAILURE(start(__VA_ARGS__))

}  // namespace e2e
