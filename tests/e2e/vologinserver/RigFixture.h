// A test fixture that owns one rig per test: a server under test with its
// fakes, started by start() with the rig's options. A failed test prints
// what the rig tells of the server (output()).
#pragma once

#include <iostream>
#include <memory>

#include <gtest/gtest.h>

#include "LoginServerRig.h"

namespace e2e {

template <typename Rig, typename Options>
class RigFixture : public ::testing::Test {
 protected:
  // Builds the rig with the options and starts the server; the test fails
  // (with the server's output) when it does not come up.
  void start(Options options = {}) {
    rig_ = std::make_unique<Rig>(std::move(options));
    try {
      rig_->start();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  void TearDown() override {
    if (rig_ && HasFailure()) std::cerr << "--- server output ---\n" << rig_->output() << "\n";
  }

  Rig& rig() { return *rig_; }

  std::unique_ptr<Rig> rig_;
};

using RigTest = RigFixture<LoginServerRig, RigOptions>;

// ASSERT_NO_FATAL_FAILURE(start()) reads awkwardly in every test.
#define START_RIG(...) ASSERT_NO_FATAL_FAILURE(start(__VA_ARGS__))

}  // namespace e2e
