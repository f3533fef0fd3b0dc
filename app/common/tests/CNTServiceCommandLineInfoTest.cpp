/*
 * Checks how command-line words become a command, flags and option values. parse() sends the words
 * through a kit's SetArguments() and ParseCommandLine(), the road a real program takes, and the
 * tests compare the filled Info with what they expect, including the defaults that stay when a
 * word is not understood.
 */
#include "common/CNTServiceCommandLineInfo.h"

#include <gtest/gtest.h>

#include "common/CNTService.h"

using namespace TorvikServer::WexCommon;
using Info = CNTServiceCommandLineInfo;

namespace {

// The program path goes in front because SetArguments() takes the whole argument list; the words
// under test follow it.
Info parse(const std::vector<std::string>& words) {
  CNTService kit("Parse", "Parse", 3, "Parse");
  std::vector<std::string> args{"/opt/prog"};
  args.insert(args.end(), words.begin(), words.end());
  kit.SetArguments(args);
  Info info;
  kit.ParseCommandLine(info);
  return info;
}

TEST(CNTServiceCommandLineInfo, KeywordsIgnoreCaseAfterEitherSwitch) {
  // The last three words show near misses: without a switch, with a letter too many or with a
  // second dash, the command stays RunAsService.
  const struct {
    std::string word;
    uint32_t command;
  } cases[] = {
      {"-install", Info::InstallService},   {"/INSTALL", Info::InstallService},
      {"-InStAlL", Info::InstallService},   {"-start", Info::StartTheService},
      {"/pause", Info::PauseTheService},    {"-continue", Info::ContinueTheService},
      {"-STOP", Info::StopTheService},      {"-remove", Info::UninstallService},
      {"/uninstall", Info::UninstallService}, {"-debug", Info::DebugService},
      {"-app", Info::DebugService},         {"/application", Info::DebugService},
      {"-Console", Info::DebugService},     {"-help", Info::ShowServiceHelp},
      {"/?", Info::ShowServiceHelp},        {"install", Info::RunAsService},
      {"-installx", Info::RunAsService},    {"--install", Info::RunAsService},
  };
  for (const auto& c : cases) EXPECT_EQ(c.command, parse({c.word}).shellCommand_) << c.word;
}

TEST(CNTServiceCommandLineInfo, FlagsAndOptions) {
  const Info info = parse({"-silent", "/AUTO", "-enableservicelogonright", "-T:10000",
                           "-SN:My Name", "/sdn:Shown Name", "-SD:About it", "-SCL:-x -y",
                           "-U:svcuser", "-p:Se Cret", "-start"});
  EXPECT_TRUE(info.silent_);
  EXPECT_TRUE(info.autoStart_);
  EXPECT_TRUE(info.enableLogonRight_);
  EXPECT_EQ(10000u, info.timeout_);
  EXPECT_EQ("My Name", info.newServiceName_);
  EXPECT_EQ("Shown Name", info.newDisplayName_);
  EXPECT_EQ("About it", info.newDescription_);
  EXPECT_EQ("-x -y", info.extraCommandLine_);
  EXPECT_EQ("svcuser", info.accountName_);
  EXPECT_EQ("Se Cret", info.accountPassword_);
  EXPECT_EQ(uint32_t{Info::StartTheService}, info.shellCommand_);
}

TEST(CNTServiceCommandLineInfo, TimeOutReadsLeadingDigitsAndNeedsAValue) {
  EXPECT_EQ(5000u, Info().timeout_);
  EXPECT_EQ(5000u, parse({"-T:"}).timeout_);
  // With no leading digit the value becomes 0, unlike the empty option above, which keeps the
  // default of 5000.
  EXPECT_EQ(0u, parse({"-T:abc"}).timeout_);
  EXPECT_EQ(250u, parse({"-t:250ms"}).timeout_);
  EXPECT_EQ(7u, parse({"-T:9", "-T:7"}).timeout_) << "a later word overrides";
  EXPECT_EQ("", parse({"-SN:"}).newServiceName_);
  EXPECT_EQ("", parse({"SN:plain"}).newServiceName_) << "not a switch";
}

TEST(CNTServiceCommandLineInfo, ScrubZeroesTheSecrets) {
  Info info = parse({"-U:someone", "-P:hunter2"});
  info.scrubSecrets();
  // Both values have seven characters and keep that length: the bytes are overwritten in place,
  // the strings are not emptied.
  EXPECT_EQ(std::string(7, '\0'), info.accountName_);
  EXPECT_EQ(std::string(7, '\0'), info.accountPassword_);
}

}  // namespace
