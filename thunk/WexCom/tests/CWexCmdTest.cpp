/*
 * Exercises the command object through Invoke, by member name, as a script would use it.
 * Parameters are an ordered list read by index or, for some commands, by a name that the command
 * maps to a position. Properties are a separate map, and the id is a number handed out as text.
 */
#include "CWexCmd.h"

#include <gtest/gtest.h>

namespace TorvikServer {
namespace WexCom {
namespace {

// Invokes a member and checks its result code. The name is narrowed character by character for the
// failure text, which works because the member names are plain ASCII.
Variant call(CWexCmd& c, const char16_t* name, std::vector<Variant> args = {}, HRESULT expected = S_OK) {
  Variant r;
  EXPECT_EQ(expected, c.Invoke(name, args, &r)) << std::string(name, name + std::char_traits<char16_t>::length(name));
  return r;
}

TEST(CWexCmd, NamedParametersOfAFewCommands) {
  struct Case {
    std::u16string command;
    std::vector<std::u16string> params;
    std::u16string name;
    HRESULT hr;
    std::u16string text;
  };
  // The first two rows differ only in the last parameter: 0 gives IsOK 1, and 5 gives 0. Parameter
  // names match in any case, but the lower-case command "nln" finds nothing. A failed lookup
  // returns S_FALSE and leaves the output alone.
  const std::vector<Case> cases = {
      {u"DUPF", {u"0", u"1", u"0", u"0"}, u"IsOK", S_OK, u"1"},
      {u"DUPF", {u"0", u"1", u"0", u"5"}, u"isok", S_OK, u"0"},
      {u"DDNF", {u"0", u"1", u"0", u"0"}, u"ISOK", S_OK, u"1"},
      {u"DUPF", {u"a", u"b", u"7", u"9"}, u"SendSize", S_OK, u"7"},
      {u"DDNF", {u"a", u"b", u"7", u"9"}, u"AttachSize", S_OK, u"9"},
      {u"NLN", {u"a", u"b", u"li", u"Li"}, u"UserName", S_OK, u"Li"},
      {u"FLN", {u"li"}, u"LoginName", S_OK, u"li"},
      {u"MSG", {u"m1"}, u"MsgID", S_OK, u"m1"},
      {u"MSG", {u"m1"}, u"LoginName", S_FALSE, u"untouched"},
      {u"nln", {u"a", u"b", u"li"}, u"LoginName", S_FALSE, u"untouched"},
  };
  for (const Case& c : cases) {
    CWexCmd cmd;
    call(cmd, u"CmdName", {c.command});
    for (const auto& p : c.params) call(cmd, u"AddParamStr", {p});
    Variant text(u"untouched");
    EXPECT_EQ(c.hr, cmd.Invoke(u"GetParamStrByName", {c.name}, &text));
    EXPECT_EQ(c.text, text.asString());
  }
  // Repeats the IsOK lookup with parameters added as numbers and the answer read as a number.
  CWexCmd ok;
  call(ok, u"CmdName", {u"DUPF"});
  for (int i = 0; i < 4; ++i) call(ok, u"AddParamInt", {0});
  EXPECT_EQ(1, call(ok, u"GetParamIntByName", {u"iSoK"}).asLong());
}

TEST(CWexCmd, ParametersPropertiesAndId) {
  CWexCmd cmd;
  call(cmd, u"AddParamInt", {-5});
  EXPECT_EQ(u"-5", call(cmd, u"GetParamStr", {0}).asString());
  EXPECT_EQ(u"", call(cmd, u"GetParamStr", {1}).asString()) << "S_OK out of range";
  EXPECT_EQ(0, call(cmd, u"GetParamInt", {-1}).asLong());
  call(cmd, u"SetProp", {u"Flag", u"3"});
  EXPECT_EQ(u"3", call(cmd, u"GetProp", {u"FLAG"}).asString());
  EXPECT_EQ(1, call(cmd, u"GetPropCount").asLong());
  // Names are stored in lower case, which is why "Flag" is found as "FLAG" above.
  EXPECT_EQ(u"flag", call(cmd, u"GetPropName", {0}).asString());
  EXPECT_EQ(u"", call(cmd, u"GetProp", {u"Missing"}).asString());
  EXPECT_EQ(2, call(cmd, u"GetPropCount").asLong()) << "reading adds the name";
  EXPECT_EQ(0, call(cmd, u"GetPropInt", {u"other"}).asLong());
  call(cmd, u"RemoveAllParam");
  EXPECT_EQ(0, call(cmd, u"GetParamCount").asLong());
  // These are flag, missing and other: each read of an unknown name left an entry, and
  // RemoveAllParam clears only the parameters.
  EXPECT_EQ(3, call(cmd, u"GetPropCount").asLong());
  call(cmd, u"SetCmdID", {u"abc"});
  // Text that is not a number sets the id to 0 instead of keeping the text.
  EXPECT_EQ(u"0", call(cmd, u"GetCmdID").asString());
  call(cmd, u"SetCmdID", {u"42"});
  EXPECT_EQ(u"42", call(cmd, u"GetCmdID").asString());
  EXPECT_EQ(u"", call(cmd, u"GetStrBody").asString());
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
