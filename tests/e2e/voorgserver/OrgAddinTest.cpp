// The side lists of logged-in clients: add-ins of the requester's own roles
// and of his platform, brands, applications, and his custom faces with
// their creation and deletion.
#include <gtest/gtest.h>

#include "OrgClientSupport.h"

namespace {

using namespace orgrig;

// Two users with one role each and three granted add-ins are set up before the server starts, so
// that each list has an entry the requester must get and one he must not. The questions then go
// over a login server's link, with the requester named in headers. The faces part checks the table
// beside each answer, because a refusal must also leave the row in place.
TEST(OrgAddin, ListsFollowTheRequestersRolesAndFacesStayHisOwn) {
  OrgLoginRig rig;
  rig.addUser({"U1", "alice", "pw"});
  rig.addUser({"U2", "bob", "pw"});
  rig.tenant.exec("INSERT INTO hs_role (ROLE_ID, ROLE_NAME) VALUES ('R1', 'one'), ('R2', 'two')");
  rig.tenant.exec("INSERT INTO hs_role_member (MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE) VALUES ('M1', 'R1', 'U1', 1), "
                  "('M2', 'R2', 'U2', 1)");
  rig.tenant.exec("INSERT INTO im_app_addin (ADDIN_ID, ADDIN_NAME, ADDIN_PLATFORM) VALUES ('A1', 'Mine', 1), "
                  "('A2', 'Theirs', 1), ('A3', 'Phone', 2)");
  // EMP_TYPE 3 makes EMP_ID a role, where 1 in hs_role_member means a user. A3 is granted to R1 as
  // well, so its absence from a list can only come from its platform.
  rig.tenant.exec("INSERT INTO hs_power (GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE) VALUES "
                  "('P1', 'R1', 3, 'A1', 'addin'), ('P2', 'R2', 3, 'A2', 'addin'), ('P3', 'R1', 3, 'A3', 'addin')");
  rig.tenant.exec("INSERT INTO hs_brand (BRAND_ID, BRAND_NAME) VALUES ('B1', 'Brand one')");
  rig.tenant.exec("INSERT INTO im_app (APP_ID, APP_NAME) VALUES ('APP1', 'App one')");
  rig.start();
  auto link = rig.link("2", "LoginServerX");
  const auto me = identity("U1");

  // 258: another user's role adds nothing.
  auto r = rig.ask(*link, 258, {}, identity("U1", "1", {{"RoleIDS", "R1;R2"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ("R1;R2", header(*r, "roleids"));
  EXPECT_NE(std::string::npos, r->content_.find("Mine"));
  EXPECT_EQ(std::string::npos, r->content_.find("Theirs"));
  // Without RoleIDS the list is empty although alice is in R1: 258 answers for the roles the
  // request names, cut down to her own.
  r = rig.ask(*link, 258, {}, me);
  EXPECT_EQ("", header(*r, "roleids"));
  EXPECT_EQ(std::string::npos, r->content_.find("Mine"));

  // 259: the platform class follows the device type.
  r = rig.ask(*link, 259, {}, me);
  EXPECT_NE(std::string::npos, r->content_.find("Mine"));
  EXPECT_EQ(std::string::npos, r->content_.find("Phone"));
  r = rig.ask(*link, 259, {}, identity("U1", "5"));
  EXPECT_NE(std::string::npos, r->content_.find("Phone"));

  EXPECT_NE(std::string::npos, rig.ask(*link, 260, {}, me)->content_.find("Brand one"));
  EXPECT_NE(std::string::npos, rig.ask(*link, 264, {}, me)->content_.find("App one"));
  r = rig.ask(*link, 260, {}, {{"_ssid_", "NOSUCH"}, {"_userid_", "U1"}, {"_platform_", "4"}});
  EXPECT_EQ((std::vector<std::string>{"220"}), r->params_);
  EXPECT_EQ("4", header(*r, "_platform_")) << "the identity comes back with the error";

  // 262 and 263, with tips holding quotes and backslashes as sent.
  std::vector<std::string> faces;
  for (const std::string tip : {"it's", "a\\'b", "end\\"}) {
    r = rig.ask(*link, 262, {"FILE-1"}, identity("U1", "1", {{"ShortKey", "/x"}, {"FilePack", "7"}, {"tip", tip}}));
    ASSERT_EQ(0, r->flag_);
    EXPECT_EQ("FILE-1", param(*r, 0));
    EXPECT_EQ(tip, header(*r, "tip"));
    faces.push_back(param(*r, 1));
    EXPECT_EQ(tip, rig.tenant.query("SELECT TIP FROM im_custom_face WHERE GID = '" + faces.back() + "'").at(0).at(0));
  }
  EXPECT_NE(faces[0], faces[1]) << "every face gets an id of its own";
  const std::string list = rig.ask(*link, 261, {}, me)->content_;
  for (const auto& f : faces) EXPECT_NE(std::string::npos, list.find(f));
  r = rig.ask(*link, 263, {faces[0], "x"}, identity("U2"));
  EXPECT_EQ((std::vector<std::string>{"201"}), r->params_) << "another user's face";
  EXPECT_EQ(1u, rig.tenant.query("SELECT GID FROM im_custom_face WHERE GID = '" + faces[0] + "'").size());
  r = rig.ask(*link, 263, {faces[0]}, me);
  EXPECT_EQ(0, r->flag_);
  // The 7 was sent as FilePack when the face was created and comes back on its deletion.
  EXPECT_EQ("7", header(*r, "_trans_tofile_"));
  EXPECT_TRUE(rig.tenant.query("SELECT GID FROM im_custom_face WHERE GID = '" + faces[0] + "'").empty());
  EXPECT_EQ("201", param(*rig.ask(*link, 262, {}, me), 0));
}

}  // namespace
