/*
 * Checks which JSON texts ParseClearConfig takes as a setting and what it leaves in the struct.
 */
#include "FileCleaner.h"

#include <gtest/gtest.h>

using namespace TorvikServer::WexBiz;

namespace {

TEST(ClearConfig, ReadAsTheSettingIsWritten) {
  ClearConfig c;
  std::string error;
  ASSERT_TRUE(ParseClearConfig("{\"clear_time\":30,\"clear_filesize\":5,\"clear_filetype\":1,\"x\":\"y\"}", c, error));
  EXPECT_EQ(30, c.clearTime);
  EXPECT_EQ(5, c.clearFilesize);
  // c still holds 30 from the parse above, so the 0 shows that a successful parse resets what the
  // text does not set.
  ASSERT_TRUE(ParseClearConfig("null", c, error));
  EXPECT_EQ(0, c.clearTime);
  ASSERT_TRUE(ParseClearConfig("{\"clear_time\":null}", c, error));
  EXPECT_EQ(0, c.clearTime);
  // The largest signed 64-bit value is still taken; the 20-digit number below is past it and
  // refused.
  ASSERT_TRUE(ParseClearConfig("{\"clear_time\":9223372036854775807}", c, error)) << error;
  for (const char* bad : {"", "[]", "7", "{\"clear_time\":\"7\"}", "{\"clear_time\":1.5}",
                          "{\"clear_filesize\":true}", "{\"clear_videotype\":[]}", "{\"clear_time\":1",
                          "{\"clear_time\":99999999999999999999}"})
    EXPECT_FALSE(ParseClearConfig(bad, c, error)) << bad;
}

}  // namespace
