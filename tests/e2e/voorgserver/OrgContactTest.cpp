// Personal contacts through the login server: the list, contacts and
// groups with their notices to the requester's other platform; invitations,
// their replies and the removal on both sides, whose notices are kept as
// notice files for users who are offline.
#include <filesystem>

#include <gtest/gtest.h>

#include "OrgClientSupport.h"
#include "common/MessageStore.h"

namespace {

using namespace orgrig;
using TorvikServer::WexCommon::MessageStore;
using TorvikServer::WexCommon::StoredNotice;

// Drives the contact commands of a running server and compares each answer with its side effects:
// 819 notices at the user's other client, rows in hs_friend, and notice files on disk. The users
// are added before the rig starts, and per-platform sessions let alice stay on pc and mobile at
// once. Tests log in clients, send through ask, then look at the tables or the kept files. Steps
// within a test build on one another: later ones reuse ids returned earlier and count rows and
// notices that earlier ones left.
struct ContactRig {
  ContactRig() : rig(perPlatformSessions()) {
    rig.addUser({"U1", "alice", "pw"});
    rig.addUser({"U2", "bob", "pw"});
    rig.addUser({"U3", "carol", "pw"});
    rig.start();
  }
  // A command on the client and its answer; the notice the other client
  // gets, when one is expected.
  RequestPtr ask(FrameClient& c, uint16_t command, std::vector<std::string> params,
                 std::map<std::string, std::string> headers = {}) {
    // The counter is raised before use, so the first request carries 101, and clients of one rig
    // share it. The answer is matched by its command alone; an 819 notice that arrives in between
    // is skipped and lost to later reads.
    c.send(frame(command, std::move(params), std::move(headers), {}, ++sequence));
    auto r = readCommand(c, command);
    if (!r) rig.fail("no answer to " + std::to_string(command));
    return r;
  }
  // The condition goes into the SQL text as it stands, so "1 = 1" counts the whole table.
  std::size_t friendRows(const std::string& where) {
    return rig.tenant.query("SELECT GID FROM hs_friend WHERE " + where).size();
  }
  // The kept notices of a user on a platform.
  std::vector<StoredNotice> notices(const std::string& user, const std::string& platform) {
    MessageStore store(rig.tree.file("data"));
    std::vector<StoredNotice> out;
    // A notice that cannot be loaded is left out, so the size of the result counts readable
    // notices, not files.
    for (const auto& path : store.ListNotifyMsgs(kTenantId, user, platform)) {
      StoredNotice n;
      if (store.LoadNotifyMsg(path, n)) out.push_back(n);
    }
    return out;
  }
  // The notices kept after the answer (those to the requester's other
  // platform) may land a moment after it: their count once it is n, or
  // the count when it does not get there.
  std::size_t keptSoon(const std::string& user, const std::string& platform, std::size_t n) {
    // The test is for equality: with more than n notices the wait runs its full five seconds, and
    // the larger count is returned for the caller's check to show.
    wextest::waitUntil([&] { return notices(user, platform).size() == n; }, Millis(5000));
    return notices(user, platform).size();
  }
  OrgLoginRig rig;
  uint32_t sequence = 100;
};

TEST(OrgContact, OwnContactsAndGroupsWithNoticesOnTheOtherPlatform) {
  ContactRig t;
  auto pc = loggedInOn(t.rig, "alice", "pw", "1");
  auto mob = loggedInOn(t.rig, "alice", "pw", "4");
  // Takes the next 819 from the mobile client and checks its first word. Notices are read in the
  // order they come, so each expected one must be taken here; one left unread would turn up at the
  // next check under the wrong word.
  auto notice = [&](const std::string& word) {
    auto n = readCommand(*mob, 819);
    if (!n) t.rig.fail("no notice " + word);
    EXPECT_EQ(word, param(*n, 0));
    return n;
  };

  // Without a sync id the list counts as changed even when it is empty, so the body is an empty
  // list element and not an empty string.
  auto r = t.ask(*pc, 500, {"0"});
  EXPECT_EQ("1", param(*r, 0));
  EXPECT_EQ("1", header(*r, "ischange"));
  EXPECT_EQ("<l></l>", r->content_);

  r = t.ask(*pc, 503, {"Friends"});
  ASSERT_EQ(0, r->flag_);
  const std::string group = param(*r, 1);
  auto neg = notice("NEG");
  // The notice puts its word in front of the answer's parameters, so the comparison starts at its
  // second one.
  EXPECT_EQ(r->params_, std::vector<std::string>(neg->params_.begin() + 1, neg->params_.end()))
      << "the notice carries the answer's values";
  EXPECT_EQ("201", param(*t.ask(*pc, 503, {"friends"}), 0)) << "a name differing only in case";

  // Ids match regardless of case and come back as stored: u2 is answered as U2. An unknown id does
  // not fail the request but is named in noexistid. Ids and names are parallel lists with a
  // semicolon after each entry.
  r = t.ask(*pc, 501, {"u2;NOSUCH;"}, {{"groupid", group}});
  EXPECT_EQ((std::vector<std::string>{"U2;", "Name bob;"}), r->params_);
  EXPECT_EQ("NOSUCH;", header(*r, "noexistid"));
  EXPECT_EQ((std::vector<std::string>{"AUI", "U2;", "Name bob;"}), notice("AUI")->params_);
  EXPECT_EQ(1u, t.friendRows("USER_ID = 'U1' AND FRIEND_ID = 'U2'"));
  r = t.ask(*pc, 501, {"U2;"}, {{"groupid", group}});
  EXPECT_EQ((std::vector<std::string>{"", ""}), r->params_) << "already a contact";
  // Adding nobody new still sends a notice. It has to be read here, or the REG check below would
  // meet it.
  notice("AUI");
  EXPECT_EQ("201", param(*t.ask(*pc, 501, {"U3"}, {{"groupid", "NOGROUP"}}), 0));

  r = t.ask(*pc, 504, {group, "Mates"});
  EXPECT_EQ((std::vector<std::string>{group, "Mates"}), r->params_);
  notice("REG");
  // The group's own present name, Mates, counts as taken too, so a rename that changes only the
  // case is refused.
  EXPECT_EQ("201", param(*t.ask(*pc, 504, {group, "mates"}), 0)) << "the name exists";
  EXPECT_EQ("220", param(*t.ask(*pc, 504, {"NOTMINE", "Other"}), 0));

  // An empty newgroupid takes the contact out of its group but keeps the contact: the row stays,
  // with an empty GROUP_ID.
  r = t.ask(*pc, 506, {"U2;"}, {{"oldgroupid", group}, {"newgroupid", ""}});
  EXPECT_EQ((std::vector<std::string>{"U2;"}), r->params_);
  EXPECT_EQ("", header(*notice("MOV"), "newgroupid"));
  EXPECT_EQ(1u, t.friendRows("USER_ID = 'U1' AND FRIEND_ID = 'U2' AND GROUP_ID = ''"));

  r = t.ask(*pc, 500, {"0"});
  EXPECT_NE(std::string::npos, r->content_.find("U2"));
  EXPECT_NE(std::string::npos, r->content_.find("Mates"));
  // The second value of a list answer is its sync id. Sent back with nothing changed since, it
  // gives ischange 0 and no body at all, unlike the empty list at the start.
  r = t.ask(*pc, 500, {"0"}, {{"syncid", param(*r, 1)}});
  EXPECT_EQ("0", header(*r, "ischange"));
  EXPECT_EQ("", r->content_);

  // The empty entry between the two semicolons is dropped, so the answer names U2 once.
  r = t.ask(*pc, 502, {"U2;;"});
  EXPECT_EQ((std::vector<std::string>{"U2;"}), r->params_);
  notice("REM");
  EXPECT_EQ(0u, t.friendRows("USER_ID = 'U1' AND FRIEND_ID = 'U2'"));

  EXPECT_EQ("912", param(*t.ask(*pc, 505, {"NOTMINE"}), 0));
  r = t.ask(*pc, 505, {group});
  EXPECT_EQ((std::vector<std::string>{group}), r->params_);
  notice("RIG");
  EXPECT_TRUE(t.rig.tenant.query("SELECT GROUP_ID FROM hs_friend_group").empty());

  EXPECT_EQ((std::vector<std::string>{"201"}), t.ask(*pc, 509, {"x"})->params_);
  EXPECT_EQ((std::vector<std::string>{"220"}), t.ask(*pc, 509, {})->params_);
  // The notices of the accepted commands have all been read by now, so a frame found here would
  // come from a refused one.
  EXPECT_TRUE(quiet(*mob)) << "errors send no notices";
}

TEST(OrgContact, InvitationsRepliesAndRemovalAreKeptForOfflineUsers) {
  ContactRig t;
  auto alice = loggedInOn(t.rig, "alice", "pw", "1");

  auto r = t.ask(*alice, 507, {"INV1", "U2", "bob"}, {{"groupid", ""}, {"desc", "hi"}});
  ASSERT_EQ(0, r->flag_);
  EXPECT_EQ("INV1", param(*r, 0));
  EXPECT_EQ("hi", header(*r, "desc"));
  // Bob is logged in nowhere, so a copy waits for each platform. These are read without waiting,
  // as notices for the other user are expected on disk by the time the answer arrives.
  for (const char* platform : {"pc", "mob"}) {
    auto kept = t.notices("U2", platform);
    ASSERT_EQ(1u, kept.size()) << platform;
    EXPECT_EQ(819, kept[0].command);
    EXPECT_EQ((std::vector<std::string>{"NIVU", "INV1", "U1", "Name alice", param(*r, 3)}), kept[0].params);
    EXPECT_EQ("hi", kept[0].headers["desc"]);
  }
  // The ack value is also the file name. Both platforms share it and differ in the directory,
  // notice for pc and notice_mob for mobile.
  const std::string ack = t.notices("U2", "pc")[0].headers["ack"];
  EXPECT_FALSE(ack.empty());
  EXPECT_TRUE(std::filesystem::exists(t.rig.tree.file("data/T1/notice/U2/" + ack + ".nte")));
  EXPECT_TRUE(std::filesystem::exists(t.rig.tree.file("data/T1/notice_mob/U2/" + ack + ".nte")));
  ASSERT_EQ(1u, t.keptSoon("U1", "mob", 1)) << "the inviter's copy for his other platform";
  auto own = t.notices("U1", "mob");
  EXPECT_EQ("PIVU", own[0].params.at(0));
  EXPECT_EQ(ack, own[0].headers["ack"]);
  EXPECT_TRUE(t.notices("U1", "pc").empty());
  EXPECT_EQ("201", param(*t.ask(*alice, 507, {"INV9", "NOSUCH", "x"}), 0));

  // Bob answers: only the invitation that was made counts.
  auto bob = loggedInOn(t.rig, "bob", "pw", "4");
  // Three refusals: an invitation id that was never made, an inviter id that does not fit the
  // invitation, and the inviter answering herself. The checks after them show that no contact row
  // and no further notice came of it.
  EXPECT_EQ("201", param(*t.ask(*bob, 508, {"INV2", "U1", "alice"}, {{"replystatus", "0"}}), 0));
  EXPECT_EQ("201", param(*t.ask(*bob, 508, {"INV1", "../x", "alice"}, {{"replystatus", "0"}}), 0));
  EXPECT_EQ("201", param(*t.ask(*alice, 508, {"INV1", "U1", "alice"}, {{"replystatus", "0"}}), 0))
      << "the inviter cannot answer his own invitation";
  EXPECT_EQ(0u, t.friendRows("1 = 1"));
  EXPECT_EQ(1u, t.notices("U1", "mob").size()) << "refused replies keep nothing";
  // Replystatus 0 accepts. One reply writes a row for each side, holding the other's name, and
  // deletes the invitation, which is why the same reply is refused further down.
  r = t.ask(*bob, 508, {"INV1", "U1", "alice"}, {{"replystatus", "0"}, {"reason", "sure"}});
  ASSERT_EQ(0, r->flag_);
  EXPECT_EQ("sure", header(*r, "reason"));
  EXPECT_EQ(1u, t.friendRows("USER_ID = 'U1' AND FRIEND_ID = 'U2' AND FRIEND_NAME = 'Name bob'"));
  EXPECT_EQ(1u, t.friendRows("USER_ID = 'U2' AND FRIEND_ID = 'U1' AND FRIEND_NAME = 'Name alice'"));
  EXPECT_TRUE(t.rig.tenant.query("SELECT INVITE_ID FROM hs_friend_invite").empty());
  // NIVR for both of the inviter's platforms, PIVR for the mobile
  // replier's pc beside the invitation.
  EXPECT_EQ(1u, t.notices("U1", "pc").size());
  // PIVU from the invitation plus NIVR from the reply. Alice's pc had none before and now has the
  // NIVR, kept although her pc client is connected.
  EXPECT_EQ(2u, t.notices("U1", "mob").size());
  EXPECT_EQ(2u, t.keptSoon("U2", "pc", 2));
  EXPECT_EQ(1u, t.notices("U2", "mob").size());
  EXPECT_EQ("201", param(*t.ask(*bob, 508, {"INV1", "U1", "alice"}, {{"replystatus", "0"}}), 0)) << "answered";

  // A reply whose own group is not the replier's writes nothing at all.
  r = t.ask(*alice, 507, {"INV3", "U3", "carol"}, {});
  ASSERT_EQ(0, r->flag_);
  auto carol = loggedInOn(t.rig, "carol", "pw", "1");
  ASSERT_EQ(0, t.ask(*carol, 503, {"Work"})->flag_);
  EXPECT_EQ("201",
            param(*t.ask(*carol, 508, {"INV3", "U1", "alice"}, {{"replystatus", "0"}, {"invitedgroupid", "BAD"}}), 0));
  // Looks in both directions: carol in someone's list, and someone in carol's.
  EXPECT_EQ(0u, t.friendRows("FRIEND_ID = 'U3' OR (USER_ID = 'U3' AND FRIEND_ID <> '')"));

  // Removal on both sides; a delete the database refuses is an error.
  t.rig.tenant.exec("RENAME TABLE hs_friend TO hs_friend_away");
  // With the table renamed away the delete cannot run. The name must be restored before the next
  // check, which needs the rows.
  EXPECT_EQ("501", param(*t.ask(*alice, 510, {"U2", "p1"}), 0));
  t.rig.tenant.exec("RENAME TABLE hs_friend_away TO hs_friend");
  // The database refuses the second side only: the first side's delete is
  // undone too, and both lists keep the contact.
  const std::string bothSides = "(USER_ID = 'U1' AND FRIEND_ID = 'U2') OR (USER_ID = 'U2' AND FRIEND_ID = 'U1')";
  // SIGNAL makes the delete of a row owned by U2 fail, while a row owned by U1 passes the trigger.
  // The trigger has to be dropped again before the removal that is meant to succeed.
  t.rig.tenant.exec("CREATE TRIGGER keep_bob BEFORE DELETE ON hs_friend FOR EACH ROW "
                    "BEGIN IF OLD.USER_ID = 'U2' THEN SIGNAL SQLSTATE '45000'; END IF; END");
  EXPECT_EQ("501", param(*t.ask(*alice, 510, {"U2", "p1"}), 0));
  t.rig.tenant.exec("DROP TRIGGER keep_bob");
  EXPECT_EQ(2u, t.friendRows(bothSides));
  EXPECT_NE(std::string::npos, bodyOf(*t.ask(*alice, 500, {"0"})).find("U2")) << "alice's list keeps bob";
  EXPECT_NE(std::string::npos, bodyOf(*t.ask(*bob, 500, {"0"})).find("U1")) << "bob's list keeps alice";
  // The two are NIVU from the invitation and PIVR from bob's own reply. The removal below must
  // bring the count to three.
  const std::size_t bobKept = t.notices("U2", "pc").size();
  EXPECT_EQ(2u, bobKept) << "a failed removal keeps no notice";
  r = t.ask(*alice, 510, {"U2", "p1"});
  ASSERT_EQ(0, r->flag_);
  EXPECT_EQ("p1", param(*r, 1));
  EXPECT_EQ(0u, t.friendRows(bothSides));
  EXPECT_EQ(bobKept + 1, t.notices("U2", "pc").size()) << "NREM kept for the offline side";
}

}  // namespace
