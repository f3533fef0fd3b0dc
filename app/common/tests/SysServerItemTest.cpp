/*
 * Checks that a server record writes escaped XML with its local address and port, and that its
 * relations are grouped by type and then by upper-cased id.
 */
#include "common/SysServerItem.h"

#include <gtest/gtest.h>

using namespace TorvikServer::WexCommon;

namespace {

TEST(SysServerItem, ServerXmlGivesTheLocalAddress) {
  SysServerItem s;
  s.SetServerID("org-1");
  s.SetServerName("Org & <Main>");
  s.SetServerIP("203.0.113.9");
  s.SetServerPort("9000");
  s.SetServerLocalIP("10.0.0.4");
  s.SetServerLocalPort("6663");
  s.SetServerType("4");
  EXPECT_EQ("ORG-1", s.GetServerID());
  EXPECT_EQ("<s s1='ORG-1' s2='Org &amp; &lt;Main&gt;' s3='10.0.0.4' d4='6663' d5='4'/>", s.GetServerXml());
}

TEST(SysServerItem, RelationsByTypeAndId) {
  SysServerItem s;
  s.AddRelation("5", "msg1", "0");
  s.AddRelation("5", "MSG1", "1");
  s.AddRelation("5", "msg2", "0");
  // Types are compared as text, not as numbers, so "05" gets its own group and leaves the "1"
  // under "5" untouched.
  s.AddRelation("05", "msg1", "0");
  const SysServerItem::Relations expected{{"05", {{"MSG1", "0"}}}, {"5", {{"MSG1", "1"}, {"MSG2", "0"}}}};
  EXPECT_EQ(expected, s.GetRelations());
}

}  // namespace
