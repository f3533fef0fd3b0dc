// Personal contact groups and contacts through the calling orders of the
// contact commands: the tenant database first, then the owner's view.
#include <thread>

#include "core/Gate.h"
#include "core/IoPools.h"
#include "support/LoadedTenant.h"
#include "wexutils/MD5Encrypt.h"

using namespace directorytest;

namespace {

const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

class PersonalContactsTest : public LoadedTenant {
 protected:
  std::string listXml(const std::string& owner) {
    std::string xml, syncId;
    EXPECT_TRUE(users.GetCusUserListXml("T1", "", owner, xml, syncId, false));
    return xml;
  }
  CusViewItemPtr view(const std::string& owner) { return tenant()->GetCusViewItem(owner); }
  std::string groupName(const std::string& groupId) {
    return column("SELECT GROUP_NAME FROM hs_friend_group WHERE GROUP_ID = " + SqlQuoted(groupId));
  }
};

TEST_F(PersonalContactsTest, EachCallingOrderKeepsDatabaseAndViewInStep) {
  // Create a group (503): the name is new, the tie row, the group row,
  // then the view.
  EXPECT_FALSE(tenant()->HasCusGroupName("U01", "Team 'A'"));
  ASSERT_TRUE(users.AddFriendDB("T1", "r1", "U01", "Ann", "", "", "G3", "300"));
  ASSERT_TRUE(users.AddFriendGroupDB("T1", "U01", "Team 'A'", "G3", "300"));
  ASSERT_TRUE(tenant()->AddCusGroup("U01", "Team 'A'", "G3", "300"));
  EXPECT_EQ("Team 'A'", groupName("G3"));
  EXPECT_EQ("U01", column("SELECT USER_ID FROM hs_friend_group WHERE GROUP_ID = 'G3'"));
  EXPECT_EQ(1u, count("hs_friend", "USER_ID = 'U01' AND GROUP_ID = 'G3' AND FRIEND_ID = ''"));
  EXPECT_NE(std::string::npos, listXml("U01").find("<g s1=\"G3\" s2=\"Team &apos;A&apos;\" s3=\"300\"/>"));
  EXPECT_TRUE(tenant()->HasCusGroupName("U01", "team 'a'"));

  // Add a contact (501) into it.
  ASSERT_TRUE(users.AddFriendDB("T1", "r2", "U01", "Ann", "u07", "Gus", "G3", "310"));
  auto gus = std::make_shared<CusUserItem>();
  gus->SetFriendId("u07");
  gus->SetGroupId("G3");
  gus->SetCreateDate("310");
  view("U01")->AddUser(gus, "G3");
  EXPECT_NE(std::string::npos, listXml("U01").find("<u s1=\"u07\" s2=\"Gus\" s3=\"G3\" s4=\"310\" />"));

  // Rename (504).
  ASSERT_TRUE(users.RenameFriendGroupDB("T1", "U01", "G3", "Team B"));
  ASSERT_TRUE(users.RenameCusGroup("T1", "U01", "g3", "Team B"));
  EXPECT_EQ("Team B", groupName("G3"));
  EXPECT_EQ("Team B", view("U01")->GetGroup("G3")->GetGroupName());
  EXPECT_FALSE(users.RenameCusGroup("T1", "U01", "G3", "FRIENDS")) << "another group has that name";
  EXPECT_FALSE(users.RenameCusGroup("T1", "U01", "G9", "New")) << "no such group";
  EXPECT_FALSE(users.RenameCusGroup("T1", "U05", "G3", "New")) << "no view";
  EXPECT_FALSE(users.RenameCusGroup("NOPE", "U01", "G3", "New"));

  // Move (506) Gus to no group, and back.
  ASSERT_TRUE(users.MoveFriendDB("T1", "U01", "u07", "G3", ""));
  ASSERT_TRUE(view("U01")->MoveUser("u07", "G3", ""));
  EXPECT_EQ("", column("SELECT GROUP_ID FROM hs_friend WHERE USER_ID = 'U01' AND FRIEND_ID = 'u07'"));
  ASSERT_TRUE(users.MoveFriendDB("T1", "U01", "u07", "", "G3"));
  ASSERT_TRUE(view("U01")->MoveUser("u07", "", "G3"));

  // Delete the group (505): its rows go, its contacts stay with no group.
  ASSERT_TRUE(users.DeleteFriendGroupDB("T1", "U01", "G3"));
  ASSERT_TRUE(users.DeleteCusGroup("T1", "U01", "G3"));
  EXPECT_EQ(0u, count("hs_friend_group", "GROUP_ID = 'G3'"));
  EXPECT_EQ(0u, count("hs_friend", "GROUP_ID = 'G3'"));
  EXPECT_EQ(1u, count("hs_friend", "USER_ID = 'U01' AND FRIEND_ID = 'u07' AND GROUP_ID = ''"));
  EXPECT_FALSE(view("U01")->HasGroup("G3"));
  EXPECT_EQ("", view("U01")->GetUser("U07")->GetGroupId());
  EXPECT_FALSE(users.DeleteCusGroup("T1", "U05", "G1")) << "no view";
  EXPECT_FALSE(users.DeleteCusGroup("NOPE", "U01", "G1"));

  // Remove the contact (502).
  ASSERT_TRUE(users.DeleteFriendDB("T1", "U01", "U07"));
  view("U01")->RemoveUser("U07", "");
  EXPECT_EQ(0u, count("hs_friend", "FRIEND_ID = 'u07'"));
  EXPECT_EQ(std::string::npos, listXml("U01").find("u07"));
  // A reload finds the rows as the steps left them.
  ASSERT_TRUE(users.InitCacheMemData("T1"));
  EXPECT_FALSE(view("U01")->HasGroup("G3"));
  EXPECT_FALSE(view("U01")->HasUser("U07"));
  EXPECT_TRUE(view("U01")->HasGroup("G2"));
}

TEST_F(PersonalContactsTest, TheContactListAndItsSyncId) {
  std::string xml = "stale", syncId = "stale";
  EXPECT_FALSE(users.GetCusUserListXml("NOPE", "", "U01", xml, syncId, false));
  EXPECT_EQ("stale", xml);
  // No view: the empty list, its digest and its length.
  ASSERT_TRUE(users.GetCusUserListXml("T1", "any", "U05", xml, syncId, true));
  EXPECT_EQ("<l></l>", xml);
  TorvikServer::WexUtils::CMD5Encrypt md5;
  EXPECT_EQ(md5.Encrypt("<l></l>", 7) + "_7", syncId);
  EXPECT_FALSE(view("U05")) << "reading creates no view";
  // Asking for a group name does, and the list is still empty.
  EXPECT_FALSE(tenant()->HasCusGroupName("U05", "x"));
  EXPECT_TRUE(view("U05"));
  EXPECT_EQ("<l></l>", listXml("U05"));

  ASSERT_TRUE(users.GetCusUserListXml("T1", "", "U01", xml, syncId, false));
  EXPECT_EQ(md5.Encrypt(xml.data(), xml.size()) + "_" + std::to_string(xml.size()), syncId);
  std::string again;
  users.GetCusUserListXml("T1", syncId, "u01", xml, again, false);
  EXPECT_EQ(syncId, again) << "the same list, the same id";
}

TEST_F(PersonalContactsTest, ChangedContactDetails) {
  // U01's contacts: U02 (modified 2000), U03 (3000, status 2, still a
  // user), and U04, whose user is not cached.
  auto dan = std::make_shared<CusUserItem>();
  dan->SetFriendId("U04");
  view("U01")->AddUser(dan, "");
  std::map<std::string, std::string> xmls;
  IdSet ids;
  EXPECT_FALSE(users.GetCusUserInfoXml("T1", "U05", "0", xmls, ids, true)) << "no view";
  EXPECT_FALSE(users.GetCusUserInfoXml("NOPE", "U01", "0", xmls, ids, true));
  ASSERT_TRUE(users.GetCusUserInfoXml("T1", "U01", "2500", xmls, ids, false));
  EXPECT_EQ((IdSet{"U02", "U03"}), ids);
  ASSERT_EQ(1u, xmls.size());
  EXPECT_EQ(user("U03")->CachedUserXml(), xmls["U03"]);
  xmls.clear();
  ids.clear();
  ASSERT_TRUE(users.GetCusUserInfoXml("T1", "U01", "99999", xmls, ids, false));
  EXPECT_TRUE(xmls.empty());
  EXPECT_EQ((IdSet{"U02", "U03"}), ids) << "every existing contact is still named";
  ASSERT_TRUE(users.GetCusUserInfoXml("T1", "U01", "junk", xmls, ids, true));
  EXPECT_EQ(2u, xmls.size());
  EXPECT_EQ(0u, xmls.count("U04"));
}

// U02 files a contact under U01's group id; after a reload his view has
// that group. Rename and delete reach only rows of his own.
TEST_F(PersonalContactsTest, AGroupIdFiledUnderCannotRenameOrDeleteAnothersGroup) {
  ASSERT_TRUE(users.AddFriendDB("T1", "r9", "U02", "Bob", "U03", "Cy", "G1", "900"));
  ASSERT_TRUE(users.InitCacheMemData("T1"));
  ASSERT_TRUE(view("U02")->HasGroup("G1"));
  ASSERT_TRUE(users.RenameFriendGroupDB("T1", "U02", "G1", "Taken"));
  EXPECT_EQ("Friends", groupName("G1"));
  ASSERT_TRUE(users.DeleteFriendGroupDB("T1", "U02", "G1"));
  EXPECT_EQ("Friends", groupName("G1"));
  EXPECT_EQ("U01", column("SELECT USER_ID FROM hs_friend_group WHERE GROUP_ID = 'G1'"));
  EXPECT_EQ("g1", column("SELECT GROUP_ID FROM hs_friend WHERE GID = 'f1'")) << "U01's contact stays filed";
  EXPECT_EQ("", column("SELECT GROUP_ID FROM hs_friend WHERE GID = 'r9'")) << "his own row is unfiled";
  // The owner can.
  ASSERT_TRUE(users.RenameFriendGroupDB("T1", "U01", "G1", "Close"));
  EXPECT_EQ("Close", groupName("G1"));
}

// Two first requests of one user at once: each finds or creates the view
// in one step, so neither replaces the other's view and loses its group.
TEST_F(PersonalContactsTest, FirstRequestsAtOnceShareOneView) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string owner = "NEW" + std::to_string(round);
    wextest::Gate gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        gate.wait();
        const std::string id = "G" + std::to_string(t);
        tenant()->AddCusGroup(owner, "name " + id, id, "1");
      });
    gate.open();
    for (auto& t : threads) t.join();
    const auto v = view(owner);
    ASSERT_TRUE(v);
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(v->HasGroup("G" + std::to_string(t))) << owner << " G" << t;
  }
}

}  // namespace
