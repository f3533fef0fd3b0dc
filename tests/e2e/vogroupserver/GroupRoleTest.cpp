// Who may change what: every changing command by the owner, an
// administrator, a plain member and a user outside the group, in an
// ordinary group and in one of type "2". A refused request changes nothing
// and announces nothing; an accepted one changes the tables and announces it.
#include <gtest/gtest.h>

#include "GroupServerRig.h"

namespace groupe2e {
namespace {

struct Command {
  const char* name;
  uint16_t command;
  Params params;
  Headers headers;
};

const Command kCommands[] = {
    {"rename", 403, {"G", "New name"}, {}},
    {"settings", 406, {"G", "New name", "", "7"}, {{"Desc", "d'x"}, {"Pic", "p"}, {"Tag", "t"}, {"ViAce", "2"}}},
    {"picture", 410, {"G"}, {{"Pic", "new.png"}}},
    {"announcement", 413, {"G"}, {{"Notice", "hello <all>"}}},
    {"invite", 417, {"G", "Team"}, {{"ssid1_userinfos", "new;Newbie"}}},
    {"remove", 418, {"G", "Team"}, {{"ssid1_userinfos", "mem;x|own"}}},
    {"admin role", 409, {"G", "1"}, {{"Users", "mem||"}}},
    {"nickname", 456, {"G", "own", "Nicky"}, {}},
    {"hand over", 407, {"G"}, {{"OwID", "mem"}, {"OwName", "Mem"}}},
    {"dissolve", 404, {"G", "Team"}, {}},
};

// The answer of each command for owner, admin, member and outsider.
struct Expected {
  const char* command;
  const char* ordinary[4];
  const char* type2[4];
};

const Expected kExpected[] = {
    {"rename", {"0", "912", "912", "912"}, {"0", "0", "0", "912"}},
    {"settings", {"0", "912", "912", "912"}, {"0", "912", "912", "912"}},
    {"picture", {"0", "0", "912", "501"}, {"0", "0", "912", "501"}},
    {"announcement", {"0", "0", "912", "501"}, {"0", "0", "912", "501"}},
    {"invite", {"0", "0", "912", "501"}, {"0", "0", "0", "912"}},
    {"remove", {"0", "0", "912", "501"}, {"0", "0", "912", "501"}},
    {"admin role", {"0", "912", "912", "912"}, {"0", "912", "912", "912"}},
    {"nickname", {"0", "0", "912", "501"}, {"0", "912", "0", "912"}},
    {"hand over", {"0", "912", "912", "912"}, {"0", "912", "912", "912"}},
    {"dissolve", {"0", "912", "912", "912"}, {"0", "912", "912", "912"}},
};

const char* const kActors[] = {"own", "adm", "mem", "out"};

TEST(GroupRoleTest, EachChangingCommandByEachRole) {
  GroupServerRig rig;
  ASSERT_NO_FATAL_FAILURE(startOrFail(rig));
  GroupLink login(rig.link("2", "LoginE2E"));
  for (const Expected& e : kExpected) {
    const Command* c = nullptr;
    for (const Command& k : kCommands)
      if (std::string(k.name) == e.command) c = &k;
    ASSERT_TRUE(c);
    for (const bool type2 : {false, true}) {
      for (int a = 0; a < 4; ++a) {
        const std::string actor = kActors[a];
        SCOPED_TRACE(std::string(c->name) + (type2 ? " in a type 2 group" : "") + " by " + actor);
        rig.execPlain("DELETE FROM hs_group; DELETE FROM hs_group_member; DELETE FROM hs_group_notice");
        rig.addGroup("G", "Team", "1", "own");
        if (type2) rig.execPlain("UPDATE hs_group SET GROUP_TYPE = 2");
        rig.addMembers("G", {"own", "adm", "mem"});
        rig.setRole("G", "adm", "1");
        Params params = c->params;
        // In a type "2" group a member sets his own nickname only.
        if (c->command == 456 && type2 && actor == "mem") params[1] = "mem";
        const auto before = rig.groupTables();
        login.sync();
        const std::string expected = type2 ? e.type2[a] : e.ordinary[a];
        EXPECT_EQ(expected, codeOf(login.ask(c->command, params, c->headers, actor)));
        if (expected == "0") {
          EXPECT_NE(before, rig.groupTables()) << "the change is stored";
          EXPECT_FALSE(login.take(803, 1).empty()) << "and announced";
        } else {
          EXPECT_EQ(before, rig.groupTables());
          EXPECT_TRUE(login.take(803, 1, Millis(100)).empty());
        }
      }
    }
  }
}

TEST(GroupRoleTest, MembershipCommandsAndWhatTheyAnnounce) {
  GroupServerRig rig;
  ASSERT_NO_FATAL_FAILURE(startOrFail(rig));
  GroupLink login(rig.link("2", "LoginE2E"));
  rig.addGroup("G", "Team", "1", "own");
  rig.addMembers("G", {"own", "adm", "mem"});
  rig.setRole("G", "adm", "1");

  // Quit: the rest hear of it; one outside the group gets 912.
  EXPECT_EQ("912", codeOf(login.ask(402, {"G", "Team"}, {}, "out")));
  EXPECT_EQ("0", codeOf(login.ask(402, {"G", "Team"}, {}, "mem", "5")));
  EXPECT_EQ((std::vector<std::string>{"mem:1", "adm:3", "own:3"}), GroupLink::receivers(login.take(803, 3)));

  // Removal: the owner's entry is skipped; the removed user gets NRA.
  rig.addMembers("G", {"x1"});
  EXPECT_EQ("0", codeOf(login.ask(418, {"G", "Team"}, {{"ssid1_userinfos", "x1;X|own"}}, "adm")));
  auto frames = login.take(803, 3);
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ("NRA", frames[0]->params_.at(0));
  EXPECT_EQ((std::vector<std::string>{"x1:3", "adm:2", "own:3"}), GroupLink::receivers(frames));
  EXPECT_EQ((std::vector<std::string>{"adm", "own"}),
            rig.rows("SELECT USER_ID FROM hs_group_member ORDER BY USER_ID"));

  // Shielding: well-formed items only, the reply, then 826 on a login link.
  auto r = login.ask(411, {}, {{"Data", "G;1|nosemicolon|G2;"}}, "own");
  EXPECT_EQ("0", codeOf(r));
  EXPECT_EQ((std::vector<std::string>{"1"}),
            rig.rows("SELECT MSG_NOTIFY_FLAG FROM hs_group_member WHERE USER_ID = 'own'"));
  auto shield = login.take(826, 1);
  ASSERT_EQ(1u, shield.size());
  EXPECT_EQ("G;1|nosemicolon|G2;", header(*shield[0], "data"));
  EXPECT_EQ("2", header(*shield[0], "_resource_type_"));

  // The last member of a type "2" group takes it with him, silently.
  rig.addGroup("S", "Solo", "1", "solo");
  rig.execPlain("UPDATE hs_group SET GROUP_TYPE = 2 WHERE GROUP_ID = 'S'");
  rig.addMembers("S", {"solo"});
  login.sync();
  EXPECT_EQ("0", codeOf(login.ask(402, {"S", "Solo"}, {}, "solo")));
  EXPECT_TRUE(rig.rows("SELECT GROUP_ID FROM hs_group WHERE GROUP_ID = 'S'").empty());
  EXPECT_TRUE(login.take(803, 1, Millis(100)).empty());
}

}  // namespace
}  // namespace groupe2e
