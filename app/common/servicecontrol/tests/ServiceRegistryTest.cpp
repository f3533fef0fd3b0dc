/*
 * Checks that typed values written to a parameter file read back unchanged and that missing
 * entries are reported as errors. Values are written through one registry object and read through
 * a second one on the same path, so the file is all they share.
 */
#include "common/ServiceRegistry.h"

#include <gtest/gtest.h>

#include "common/ServiceErrors.h"
#include "core/TempDir.h"

using namespace TorvikServer::WexService;

namespace {

TEST(ServiceRegistry, ValuesOfEveryTypeSurviveARewrite) {
  wextest::TempDir tmp("registry");
  ServiceRegistry reg(tmp.path() + "/params.ini");
  uint32_t e = 0;
  // Mixes the characters an ini file uses for its own syntax with line breaks, a control byte and
  // bytes above 127.
  const std::string awkward("a=b[c]%d,\n\r\te\x01 \xE4\xB8\xAD", 17);
  ASSERT_TRUE(reg.writeValue("Sec", "text", RegistryValue::String(awkward), true, e));
  ASSERT_TRUE(reg.writeValue("Sec", "num", RegistryValue::Dword(4294967295u), false, e));
  // Empty entries at both ends and a comma inside an entry must survive, and the empty list below
  // must stay a list with no entries.
  ASSERT_TRUE(reg.writeValue("Sec", "list", RegistryValue::MultiString({"", "x,y", ""}), false, e));
  ASSERT_TRUE(reg.writeValue("Sec", "empty", RegistryValue::MultiString({}), false, e));
  // The explicit length keeps the leading NUL, where the literal would otherwise end.
  ASSERT_TRUE(reg.writeValue("Other=[x]", "bin", RegistryValue::Binary(std::string("\0\xFF", 2)), false, e));

  ServiceRegistry again(tmp.path() + "/params.ini");
  RegistryValue v;
  ASSERT_TRUE(again.readValue("SEC", "TEXT", v, e));
  EXPECT_EQ(RegistryValue::kString, v.type);
  EXPECT_EQ(awkward, v.text);
  ASSERT_TRUE(again.readValue("sec", "num", v, e));
  EXPECT_EQ(4294967295u, v.number);
  ASSERT_TRUE(again.readValue("sec", "list", v, e));
  EXPECT_EQ((std::vector<std::string>{"", "x,y", ""}), v.list);
  ASSERT_TRUE(again.readValue("sec", "empty", v, e));
  EXPECT_EQ(RegistryValue::kMultiString, v.type);
  EXPECT_TRUE(v.list.empty());
  ASSERT_TRUE(again.readValue("other=[X]", "bin", v, e));
  EXPECT_EQ(std::string("\0\xFF", 2), v.bytes);

  // Replacing keeps one value; deleting a value, then the section.
  ASSERT_TRUE(reg.writeValue("sec", "NUM", RegistryValue::Dword(1), false, e));
  std::vector<std::pair<std::string, RegistryValue>> all;
  ASSERT_TRUE(reg.readSection("Sec", all, e));
  // Four values, namely text, num, list and empty: writing NUM replaced num, since names ignore
  // case, and a fifth would be a duplicate.
  EXPECT_EQ(4u, all.size());
  ASSERT_TRUE(reg.deleteValue("Sec", "num", false, e));
  EXPECT_FALSE(reg.readValue("Sec", "num", v, e));
  EXPECT_EQ(uint32_t{kErrorFileNotFound}, e);
  EXPECT_FALSE(reg.deleteValue("Sec", "num", false, e));
  ASSERT_TRUE(reg.deleteSection("Sec", false, e));
  EXPECT_FALSE(reg.hasSection("Sec"));
  // Deleting one section leaves the others alone.
  EXPECT_TRUE(reg.hasSection("Other=[x]"));
}

TEST(ServiceRegistry, MissingFileReadsAsMissingValues) {
  wextest::TempDir tmp("registry");
  ServiceRegistry reg(tmp.path() + "/none.ini");
  RegistryValue v;
  uint32_t e = 0;
  // A file that was never written is not an error of its own; it gives the same code as a missing
  // value.
  EXPECT_FALSE(reg.readValue("", "x", v, e));
  EXPECT_EQ(uint32_t{kErrorFileNotFound}, e);
  std::vector<std::pair<std::string, RegistryValue>> all;
  EXPECT_FALSE(reg.readSection("", all, e));
  EXPECT_FALSE(reg.hasSection("x"));
}

}  // namespace
