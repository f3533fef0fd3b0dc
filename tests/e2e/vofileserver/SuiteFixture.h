// A test fixture owning the file server behind the login and organisation
// servers for one test, reporting their output when the test failed.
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
  void startSuite(FileRigOptions fileOptions = {}, FrontOptions front = {}) {
    suite_ = std::make_unique<FileSuite>(std::move(fileOptions));
    try {
      suite_->start(std::move(front));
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
