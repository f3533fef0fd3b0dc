// Directory queries of logged-in clients through the login server (the
// tree and the user records as notices 815 and 816, the presence request
// to the status server), the single lookups, role visibility, the mass
// receivers for message servers and the employee search.
#include <gtest/gtest.h>

#include "OrgClientSupport.h"

namespace {

using namespace orgrig;

// Seeds a small tenant and checks what directory queries return for it. The departments form a
// chain, D1 above D2 above D3, with one user in each, so a wrong subtree or a missed role limit
// shows up as a wrong user id. Data is written before the rig starts. The first test follows a
// real client, whose data arrives in separate notices after a short answer; the others ask over a
// server link, where the answer itself carries the data and the user, if one is needed, is named
// in the headers.
void addDepartments(OrgLoginRig& rig) {
  rig.tenant.exec(
      "INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME, DEPT_ORDER_ID, DEPT_PARENT_ID) VALUES "
      "('D1', 'D1', 'Head office', 1, ''), ('D2', 'D1', 'Sales', 2, 'D1'), ('D3', 'D1', 'Sales east', 3, 'D2')");
  rig.tenant.exec(
      "INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME) VALUES ('D1', 'U1', 'Name alice'), "
      "('D2', 'U2', 'Name bob'), ('D3', 'U3', 'Name carol')");
}

// Values given to with are SQL fragments: text brings its own quotes, a number goes without. The
// note is read back by the single-field lookup.
void addUsers(OrgLoginRig& rig) {
  rig.addUser(User("U1", "alice", "pw").with("USER_NOTE", "'at work'"));
  rig.addUser(User("U2", "bob", "pw").with("USER_SEX", "1"));
  rig.addUser(User("U3", "carol", "pw").with("USER_PICTURE", "'c.png'"));
}

TEST(OrgDirectory, TreeAndUserRecordsArriveAsNoticesAfterTheShortAnswer) {
  OrgLoginRig rig;
  addUsers(rig);
  addDepartments(rig);
  rig.start();
  // The status server's link, where the presence requests go.
  auto status = rig.link("3", "StatusServerX");
  auto alice = rig.loggedIn("alice", "pw");

  // The short answer repeats the sequence 41 but has an empty sync id and ischange 0; the real
  // state of the tree comes with the 815 that follows.
  alice->send(frame(200, {"1"}, {}, {}, 41));
  auto ack = readCommand(*alice, 200);
  ASSERT_TRUE(ack);
  EXPECT_EQ(41u, ack->sequence_);
  EXPECT_EQ((std::vector<std::string>{"1", ""}), ack->params_);
  EXPECT_EQ("0", header(*ack, "ischange"));
  auto tree = readCommand(*alice, 815);
  ASSERT_TRUE(tree);
  EXPECT_EQ("1", param(*tree, 0)) << "a full resend";
  EXPECT_EQ("1", header(*tree, "ischange"));
  const std::string treeXml = bodyOf(*tree);
  for (const char* d : {"D1", "D2", "D3", "Sales east"}) EXPECT_NE(std::string::npos, treeXml.find(d)) << d;
  const std::string syncId = param(*tree, 1);
  ASSERT_EQ(3u, TorvikServer::WexUtils::Utils::instance().splitString(syncId, "_").size());

  // With the sync id just received, only what changed since.
  alice->send(frame(200, {"0"}, {{"syncid", syncId}}, "D1;D2;D3", 42));
  ASSERT_TRUE(readCommand(*alice, 200));
  tree = readCommand(*alice, 815);
  ASSERT_TRUE(tree);
  EXPECT_EQ("0", param(*tree, 0)) << "incremental";

  // The user records, then the presence of everyone listed.
  alice->send(frame(203, {"0", "0"}, {}, {}, 43));
  ack = readCommand(*alice, 203);
  ASSERT_TRUE(ack);
  EXPECT_EQ((std::vector<std::string>{"0", "0", ""}), ack->params_);
  auto records = readCommand(*alice, 816);
  ASSERT_TRUE(records);
  EXPECT_EQ("1", header(*records, "ischange"));
  const std::string xml = bodyOf(*records);
  // Position 0 means the body begins with the list element, not merely that it contains one.
  EXPECT_EQ(0u, xml.find("<l>"));
  for (const char* u : {"U1", "U2", "U3"}) EXPECT_NE(std::string::npos, xml.find(u)) << u;
  auto presence = readCommand(*status, 772);
  ASSERT_TRUE(presence);
  EXPECT_EQ(kTenantId, param(*presence, 0));
  EXPECT_EQ("U1", header(*presence, "_userid_"));
  // The asking user is in the list as well.
  EXPECT_EQ("U1;U2;U3", presence->content_);

  // Mode 2: the presence request alone.
  alice->send(frame(203, {"1", "2"}, {}, {}, 44));
  ASSERT_TRUE(readCommand(*alice, 203));
  ASSERT_TRUE(readCommand(*status, 772));
  // Include bits 4: an empty list and no presence request.
  alice->send(frame(203, {"4", "0"}, {}, {}, 45));
  ASSERT_TRUE(readCommand(*alice, 203));
  records = readCommand(*alice, 816);
  ASSERT_TRUE(records) << "mode 2 sent no 816, so this is the answer of bits 4";
  EXPECT_EQ("<l></l>", bodyOf(*records));
  EXPECT_EQ("0", header(*records, "ischange"));
  // Both earlier 772 frames have been read, so a frame within this half second would belong to the
  // last request.
  EXPECT_TRUE(quiet(*status, Millis(500)));
}

TEST(OrgDirectory, SingleLookupsAndRoleVisibility) {
  OrgRigOptions o;
  // Settings are text, and to_string writes 0x10 in decimal, as 16.
  o.tenantSettings = {{"server_config", std::to_string(0x10)}};
  OrgLoginRig rig(o);
  addUsers(rig);
  addDepartments(rig);
  // Alice's role sees the sales departments only.
  rig.tenant.exec("INSERT INTO hs_role (ROLE_ID, ROLE_NAME) VALUES ('R1', 'sales view')");
  rig.tenant.exec("INSERT INTO hs_role_member (MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE) VALUES ('M1', 'R1', 'U1', 1)");
  // D1 is not granted, though alice herself sits in it, so her own department and her own entry
  // there are hidden from her.
  rig.tenant.exec("INSERT INTO hs_role_ace (GID, ROLE_ID, EMP_ID) VALUES ('A1', 'R1', 'D2'), ('A2', 'R1', 'D3')");
  rig.start();
  auto link = rig.link("2", "LoginServerX");
  const auto me = identity("U1");

  auto r = rig.ask(*link, 201, {"D2", "7"}, me);
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->flag_);
  EXPECT_EQ("D2", param(*r, 0));
  EXPECT_EQ("0", header(*r, "fileenc"));
  EXPECT_NE(std::string::npos, r->content_.find("U2"));
  // A hidden department gives the same empty body as an unknown one.
  r = rig.ask(*link, 201, {"D1", "7"}, me);
  EXPECT_EQ("", r->content_) << "outside the role's view";
  r = rig.ask(*link, 201, {"NOSUCH", "7"}, me);
  EXPECT_EQ(0, r->flag_);
  EXPECT_EQ("", r->content_);
  r = rig.ask(*link, 201, {"D2"}, me);
  EXPECT_EQ((std::vector<std::string>{"220"}), r->params_);

  // The values are id, name and order number. The path stops at D2: D1 above it is outside the
  // role's view and is not named.
  r = rig.ask(*link, 202, {"D3"}, me);
  EXPECT_EQ((std::vector<std::string>{"D3", "Sales east", "3"}), r->params_);
  EXPECT_EQ("D2", header(*r, "orgpath"));
  // Here a hidden department and an unknown one get the same error, where command 201 answers an
  // unknown one with success and an empty body.
  for (const char* hidden : {"D1", "NOSUCH"}) {
    r = rig.ask(*link, 202, {hidden}, me);
    EXPECT_EQ(1, r->flag_) << hidden;
    EXPECT_EQ("201", param(*r, 0)) << hidden;
  }

  // The answer repeats the request text unchanged, while the lookup itself ignores case and passes
  // over the unknown id.
  r = rig.ask(*link, 204, {"u2;U3;NOSUCH", "5"}, me);
  EXPECT_EQ((std::vector<std::string>{"u2;U3;NOSUCH", "5", ""}), r->params_);
  EXPECT_NE(std::string::npos, r->content_.find("U2"));
  EXPECT_NE(std::string::npos, r->content_.find("U3"));
  r = rig.ask(*link, 204, {"NOSUCH"}, me);
  EXPECT_EQ("<l></l>", r->content_);

  for (const char* source : {"0", "1"}) {
    r = rig.ask(*link, 205, {"U1", "NOTE", source}, me);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->flag_) << source;
    EXPECT_EQ((std::vector<std::string>{"U1", "NOTE", source, ""}), r->params_);
    EXPECT_NE(std::string::npos, r->content_.find("at work")) << source;
  }
  // The search keeps to the role's departments too.
  r = rig.ask(*link, 256, {"a", "3"}, me);
  EXPECT_NE(std::string::npos, r->content_.find("s2='D2'"));
  EXPECT_EQ(std::string::npos, r->content_.find("Head office"));
  EXPECT_NE(std::string::npos, r->content_.find("s1='U2'"));
  EXPECT_EQ(std::string::npos, r->content_.find("s1='U1'"));

  r = rig.ask(*link, 205, {"U1", ""}, me);
  EXPECT_EQ("201", param(*r, 0));
  r = rig.ask(*link, 205, {"NOSUCH", "NOTE", "1"}, me);
  EXPECT_EQ(1, r->flag_);
}

TEST(OrgDirectory, MassReceiversOnlyForMessageServers) {
  OrgLoginRig rig;
  addUsers(rig);
  addDepartments(rig);
  // Enough users for a list over 4,000 bytes.
  for (int i = 0; i < 300; ++i) {
    // The ids run from X1000 to X1299. An entry such as "X1000;Name x1000|" takes 17 bytes, so 300
    // of them make about 5,100.
    const std::string n = std::to_string(1000 + i);
    rig.addUser({"X" + n, "x" + n, "pw"});
  }
  rig.start();
  auto msg = rig.link("5", "MsgServerX");
  struct Case {
    std::string text;
    std::string list;  // empty: only the compression is judged
    bool zipped;
  };
  // Entries are split at semicolons, and the result is ordered by user id with each user once. A
  // department brings in those below it: D2 gives U2 and U3. Words and ids match in any case. An
  // entry that does not fit is skipped without an error: a department with a further colon part,
  // an unknown prefix, an unknown id. The all-users word counts only when it stands alone; beside
  // U3 it adds nobody.
  const Case cases[] = {
      {"U2;U1", "U1;Name alice|U2;Name bob", false},
      {"wex_dept:D2", "U2;Name bob|U3;Name carol", false},
      {"Wex_Dept:D1;U2", "U1;Name alice|U2;Name bob|U3;Name carol", false},
      {"u1;U1;Wex_Dept:D3:x", "U1;Name alice", false},
      {"Wex_AllUser;U3", "U3;Name carol", false},
      {"Other:D1;NOSUCH", "", false},
      {"WEX_ALLUSER", "", true},
  };
  uint32_t sequence = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = rig.ask(*msg, 257, {c.text}, {{"_ssid_", kTenantId}}, {}, ++sequence);
    ASSERT_TRUE(r);
    EXPECT_EQ(sequence, r->sequence_);
    EXPECT_EQ((std::vector<std::string>{c.text}), r->params_);
    EXPECT_EQ(c.zipped ? "1" : "", header(*r, "datazip"));
    // Rows that are not zipped are compared whole, so for "Other:D1;NOSUCH" the body must really
    // be empty.
    if (c.zipped) {
      EXPECT_NE(std::string::npos, bodyOf(*r).find("X1299;Name x1299"));
    } else {
      EXPECT_EQ(c.list, r->content_);
    }
  }
  // Each command only from the servers meant to send it.
  auto login = rig.link("2", "LoginServerX");
  auto api = rig.link("10");
  // Pairs of a link and a command that is not accepted from that kind of server. The refusal is
  // 912 whatever the command.
  const std::pair<FrameClient*, uint16_t> wrong[] = {{login.get(), 257}, {api.get(), 200}, {api.get(), 206},
                                                     {msg.get(), 209}, {api.get(), 508}};
  for (const auto& w : wrong) {
    auto refused = rig.ask(*w.first, w.second, {"U1"}, identity("U1"));
    ASSERT_TRUE(refused);
    EXPECT_EQ("912", param(*refused, 0)) << w.second;
  }
}

TEST(OrgDirectory, EmployeeSearch) {
  OrgLoginRig rig;
  rig.addUser(User("U1", "alice", "pw"));
  // The apostrophe in the login has to survive both the SQL search and the XML, where it is
  // written as an entity.
  rig.addUser(User("U2", "o'hara", "pw").with("USER_SEX", "2").with("USER_PICTURE", "'p.png'"));
  rig.addUser(User("U3", "pct%_x", "pw"));
  rig.addUser(User("U4", "pctab", "pw"));
  addDepartments(rig);
  // G1 has neither photo nor notice, and its expected element leaves both out. The ampersand in
  // the notice text must come back escaped.
  rig.tenant.exec(
      "INSERT INTO hs_group (GROUP_ID, GROUP_NAME, GROUP_PHOTO, GROUP_NOTICEID) VALUES "
      "('G1', 'Name club', '', ''), ('G2', 'Sales club', 'g.png', 'N1')");
  rig.tenant.exec("INSERT INTO hs_group_notice (NOTICE_ID, NOTICE_CONTENT) VALUES ('N1', 'Mind & go')");
  // Makes U2 a contact of alice under another name, x. The result is still expected with the name
  // from the user record.
  rig.tenant.exec("INSERT INTO hs_friend (GID, USER_ID, FRIEND_ID, FRIEND_NAME) VALUES ('F1', 'U1', 'U2', 'x')");
  rig.start();
  auto link = rig.link("2", "LoginServerX");
  struct Case {
    std::string text;
    std::string bits;
    std::string usedBits;
    std::string xml;
  };
  // A tab, not a space, stands before n5. U3 and U4 are added without sex and picture, and their
  // elements have no n5 or s7.
  const std::string hara = "<u s1='U2' s2='Name o&apos;hara' s3='o&apos;hara' s4=''\tn5='2' s7='p.png'></u>";
  // Bit 1 searches users, 2 departments and 4 groups. Bits 0 stand for 3, and the answer carries
  // the bits really used. Whole bodies are compared, so order counts: departments come before
  // groups. In "pct%_" the percent sign matches any run of characters and the underscore any
  // single one, so pctab is found beside pct%_x.
  const Case cases[] = {
      {"o'hara", "0", "3", "<l>" + hara + "</l>"},
      {"Sales", "2", "2", "<l><o s1='' s2='D2' s3='Sales'/><o s1='' s2='D3' s3='Sales east'/></l>"},
      {"club", "4", "4",
       "<l><g s1='G1' s2='Name club'></g><g s1='G2' s2='Sales club' s3='g.png'><s4>Mind &amp; go</s4></g></l>"},
      {"Sales", "7", "7",
       "<l><o s1='' s2='D2' s3='Sales'/><o s1='' s2='D3' s3='Sales east'/>"
       "<g s1='G2' s2='Sales club' s3='g.png'><s4>Mind &amp; go</s4></g></l>"},
      // % and _ keep their pattern meaning.
      {"pct%_", "1", "1",
       "<l><u s1='U3' s2='Name pct%_x' s3='pct%_x' s4=''></u><u s1='U4' s2='Name pctab' s3='pctab' s4=''></u></l>"},
      // The contact found by both searches is listed once.
      {"hara", "1", "1", "<l>" + hara + "</l>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + c.bits);
    auto r = rig.ask(*link, 256, {c.text, c.bits}, identity("U1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->flag_);
    EXPECT_EQ((std::vector<std::string>{c.text, c.usedBits}), r->params_);
    EXPECT_EQ(c.xml, bodyOf(*r));
  }
  // An empty search text is a bad value, 201; leaving out the bits is a missing parameter, 220.
  auto r = rig.ask(*link, 256, {"", "1"}, identity("U1"));
  EXPECT_EQ("201", param(*r, 0));
  r = rig.ask(*link, 256, {"x"}, identity("U1"));
  EXPECT_EQ("220", param(*r, 0));
}

}  // namespace
