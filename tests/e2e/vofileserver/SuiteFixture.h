// A test fixture owning the file server behind the login server for one
// test, reporting both servers' output when the test failed.
#pragma once

#include <iostream>
#include <memory>

#include <gtest/gtest.h>

#include "FileServerRig.h"

namespace e2e {
namespace files {

class FileSuiteTest : public ::testing::Test {
 protected:
  // Starts both servers; the test fails with their output when they do not
  // come up (use with ASSERT_NO_FATAL_FAILURE).
  void startSuite(FileRigOptions fileOptions = {}, RigOptions loginOptions = {}) {
    suite_ = std::make_unique<FileSuite>(std::move(fileOptions));
    try {
      suite_->start(std::move(loginOptions));
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  void TearDown() override {
    if (HasFailure() && suite_) std::cerr << suite_->report() << "\n";
  }

  FileSuite& suite() { return *suite_; }
  std::unique_ptr<FileSuite> suite_;
};

}  // namespace files
}  // namespace e2e
