/*
 * Checks one user's personal contact view: its groups, its contacts and the member sets that tie
 * them together. The fixture publishes a small tenant in the UserMgr singleton, because the view's
 * XML takes contact names and status from the directory. The tests then change the view and read
 * both sides of a membership, the contact's group id and the group's member set, which have to
 * agree after a change. Ids are passed in mixed case throughout, since lookups must ignore it.
 */
#include "CusViewItem.h"

#include <gtest/gtest.h>

#include "UserListItem.h"
#include "UserMgr.h"

using namespace TorvikServer::VOOrgServer;

namespace {

// Builds a contact that is not yet in a view. The group id is set here and passed again to
// AddUser, so a test has to give the same one twice.
CusUserItemPtr contact(const std::string& id, const std::string& group, const std::string& created = "") {
  auto c = std::make_shared<CusUserItem>();
  c->SetFriendId(id);
  c->SetGroupId(group);
  c->SetCreateDate(created);
  return c;
}

// An unknown group gives an empty set, the same as a group without members, so tests that care
// about the difference also call HasGroup.
std::set<std::string> members(const CusViewItem& view, const std::string& group) {
  std::set<std::string> ids;
  if (const auto g = view.GetGroup(group)) g->GetMembers(ids);
  return ids;
}

class CusViewItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserMgr::InitUserInfoNameData();
    auto tenant = std::make_shared<UserListItem>();
    tenant->SetSSID("CV");
    // The number is the status: 0 and 1 appear in the list, 2 does not. Bob's name holds
    // characters that must be escaped in XML.
    for (const auto& u : {std::make_tuple("U2", "Bob & <Co>", 0), std::make_tuple("U3", "Cy", 2),
                          std::make_tuple("U4", "Di", 1)}) {
      auto user = std::make_shared<UserItem>();
      user->SetUserID(std::get<0>(u));
      user->SetUserName(std::get<1>(u));
      user->SetStatus(std::get<2>(u));
      tenant->AddUserItem(user);
    }
    UserMgr::instance().SetUserListItem("CV", tenant);
    view.CreateGroup("Friends", "g1", "100");
    view.CreateGroup("Work \"x\"", "G2", "200");
  }
  // The singleton outlives the test, so the tenant is taken out again to keep later tests from
  // seeing it.
  void TearDown() override { UserMgr::instance().RemoveUserListItem("CV"); }

  CusViewItem view{"cv", "U1"};
};

TEST_F(CusViewItemTest, ListOfGroupsAndListedContacts) {
  view.AddUser(contact("u2", "G1", "10"), "G1");
  view.AddUser(contact("U3", "G1"), "G1");   // status 2: kept, not listed
  view.AddUser(contact("U9", ""), "");       // no such user
  view.AddUser(contact("u4", "GX", "40"), "GX");  // a group the view does not have
  // The contact added as u2 is listed as U2, and its s3 is the contact's own group id G1 although
  // the group itself was created as g1. U4 is listed although its group GX does not exist.
  EXPECT_EQ("<l><g s1=\"g1\" s2=\"Friends\" s3=\"100\"/><g s1=\"G2\" s2=\"Work &quot;x&quot;\" s3=\"200\"/>"
            "<u s1=\"U2\" s2=\"Bob &amp; &lt;Co&gt;\" s3=\"G1\" s4=\"10\" />"
            "<u s1=\"U4\" s2=\"Di\" s3=\"GX\" s4=\"40\" /></l>",
            view.GetCusGroupXml());
  EXPECT_TRUE(view.GetUser("U3"));
  EXPECT_EQ((std::set<std::string>{"U2", "U3"}), members(view, "g1"));
  // The entry put in beforehand shows that GetContactIds appends. The ids come back as they were
  // added, unlike those in the XML and the member sets.
  std::vector<std::string> ids{"first"};
  view.GetContactIds(ids);
  EXPECT_EQ((std::vector<std::string>{"first", "u2", "U3", "u4"}), ids);
  EXPECT_EQ("<l></l>", CusViewItem("CV", "U5").GetCusGroupXml());
}

TEST_F(CusViewItemTest, GroupsByIdAndName) {
  EXPECT_TRUE(view.HasGroup("G1"));
  EXPECT_TRUE(view.HasGroupName("friends"));
  auto same = std::make_shared<CusGroupItem>();
  same->SetGroupId("G3");
  same->SetGroupName("FRIENDS");
  view.AddGroup(same);
  EXPECT_FALSE(view.HasGroup("G3")) << "a group of an existing name is not added";
  view.AddUser(contact("U2", "G1"), "G1");
  // CreateGroup with an id already in use replaces that group, whereas AddGroup above refuses a
  // name already in use.
  view.CreateGroup("Other", "G1", "300");
  EXPECT_EQ("Other", view.GetGroup("g1")->GetGroupName());
  EXPECT_TRUE(members(view, "G1").empty()) << "the group was replaced, members and all";
  EXPECT_FALSE(view.RenameGroup("G9", "x"));
  EXPECT_TRUE(view.RenameGroup("g2", "Renamed"));
  EXPECT_EQ("Renamed", view.GetGroup("G2")->GetGroupName());
  view.RemoveGroup("G9");
  EXPECT_TRUE(view.HasGroup("G1"));
}

TEST_F(CusViewItemTest, RemovingAGroupDetachesItsContacts) {
  view.AddUser(contact("U2", "G1"), "G1");
  view.AddUser(contact("U4", "G1"), "G1");
  view.RemoveGroup("g1");
  EXPECT_FALSE(view.HasGroup("G1"));
  // The contacts stay in the view with an empty group id, so none of them points at the removed
  // group.
  EXPECT_EQ("", view.GetUser("U2")->GetGroupId());
  EXPECT_EQ("", view.GetUser("u4")->GetGroupId());
}

TEST_F(CusViewItemTest, ReplacingAContactLeavesItsOldGroup) {
  view.AddUser(contact("U2", "G1"), "G1");
  // The second call names just G2, so the view has to find the old membership in G1 from the
  // contact being replaced.
  view.AddUser(contact("u2", "G2"), "G2");
  EXPECT_TRUE(members(view, "G1").empty());
  EXPECT_EQ((std::set<std::string>{"U2"}), members(view, "G2"));
}

TEST_F(CusViewItemTest, RemoveAndMove) {
  view.AddUser(contact("U2", "G1"), "G1");
  // U7 is put straight into the member set, which leaves a member without a contact. RemoveUser
  // still succeeds on it, while MoveUser needs the contact and fails.
  view.GetGroup("G2")->AddMember("U7");
  EXPECT_TRUE(view.RemoveUser("U7", "G2")) << "no such contact: only the group given changes";
  EXPECT_TRUE(members(view, "G2").empty());
  EXPECT_FALSE(view.MoveUser("U7", "", "G1"));
  // With an empty source group, the old group is found through the contact's own group id; the
  // removal below does the same.
  EXPECT_TRUE(view.MoveUser("u2", "", "G2"));
  EXPECT_EQ("G2", view.GetUser("U2")->GetGroupId());
  EXPECT_TRUE(members(view, "G1").empty());
  EXPECT_EQ((std::set<std::string>{"U2"}), members(view, "G2"));
  EXPECT_TRUE(view.RemoveUser("U2", ""));
  EXPECT_FALSE(view.HasUser("U2"));
  EXPECT_TRUE(members(view, "G2").empty());
}

TEST_F(CusViewItemTest, MovingIntoItsOwnGroupKeepsTheMembership) {
  view.AddUser(contact("U2", "G1"), "G1");
  // Source and target are the same group in different case. Adding to the target first and then
  // removing from the source would lose the member here.
  EXPECT_TRUE(view.MoveUser("U2", "", "g1"));
  EXPECT_EQ((std::set<std::string>{"U2"}), members(view, "G1"));
  EXPECT_TRUE(view.MoveUser("U2", "G1", "G1"));
  EXPECT_EQ((std::set<std::string>{"U2"}), members(view, "G1"));
  EXPECT_EQ("G1", view.GetUser("U2")->GetGroupId());
}

}  // namespace
