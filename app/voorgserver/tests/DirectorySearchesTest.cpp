// The employee search's reads against the tenant database: what matches,
// what is left out, texts that hold quotes, backslashes and pattern
// characters, the limit of 100 users, and the limit texts of the other
// dialects.
#include <algorithm>

#include "core/IoPools.h"
#include "support/LoadedTenant.h"

using namespace directorytest;

namespace {

const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

class DirectorySearchesTest : public LoadedTenant {
 protected:
  // The rows are inserted before the base class sets up, so they are already in the tables when
  // LoadedTenant does its own work.
  void SetUp() override {
    std::string rows;
    for (int i = 0; i <= 100; ++i) {
      // Zero padding makes text order equal number order: 7 becomes 007 and 42 becomes 042.
      // Without it S100 would sort before S2, and the 100 smallest ids would not be S000 to S099.
      // The loop runs to 100 inclusive, one user more than the limit.
      const std::string n = (i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
      rows += std::string(rows.empty() ? "" : ",") + "('S" + n + "','s" + n + "','Match " + n + "',1,'','','')";
    }
    // After C++ unescaping the server receives single backslashes, as in 'ends\'. That literal
    // closes properly where the session treats the backslash as a plain character; with backslash
    // escapes on, it would swallow the closing quote and break the statement. Quotes are doubled
    // as usual in SQL.
    exec("INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS, USER_MOBILE, USER_EMAIL, "
         "USER_JOB_NUMBER) VALUES " + rows + ","
         "('Q1','q1','O''Brien',1,'','',''),('Q2','q2','back\\slash',1,'','',''),"
         "('Q3','q3','a\\''b',1,'','',''),('Q4','q4','ends\\',1,'','',''),"
         "('Q6','q6','Match hidden',2,'','',''),('Q7','q7','Seven',1,'','','JN-778'),"
         "('Q8','q8','Eight',1,'555-0808','eight@corp.example','');"
         "UPDATE hs_user SET USER_SEX = 2, USER_PICTURE = '/b.png', USER_NOTE = 'note' WHERE USER_ID = 'U02';"
         "INSERT INTO hs_group (GROUP_ID, GROUP_NAME, GROUP_PHOTO, GROUP_NOTICEID, GROUP_STATUS) VALUES "
         "('GR1','Team One','/t.png','N1',1),('GR2','Team Two','','',1),('GR3','Team Gone','','N1',0);"
         "INSERT INTO hs_group_notice (NOTICE_ID, NOTICE_CONTENT) VALUES ('N1','hello all')");
    LoadedTenant::SetUp();
  }
  // The hits are keyed by user id, so the ids come back in ascending order and can be compared
  // with a plain list.
  std::vector<std::string> userIds(const std::string& text) {
    HsItemMap hits;
    EXPECT_TRUE(users.SearchUserDB("T1", text, hits)) << text;
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h.second->GetId());
    return ids;
  }
  // A list keeps the order in which the searches appended their hits, so this shows order as well
  // as content.
  static std::vector<std::string> listIds(const HsItemList& hits) {
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h->GetId());
    return ids;
  }
};

using Ids = std::vector<std::string>;

TEST_F(DirectorySearchesTest, UsersByTheirFields) {
  // An empty list of ids stands for a search that succeeds and finds nobody, because userIds also
  // expects the call to return true.
  const struct {
    const char* text;
    Ids found;
  } cases[] = {
      {"Bob", {"U02"}},                   // name; Ann has status 0, Cy 2
      {"ann", {}},
      {"O'B", {"Q1"}},                    // a quote is text
      {"k\\s", {"Q2"}},                   // a backslash is text
      {"a\\'b", {"Q3"}},
      {"ends\\", {"Q4"}},                 // and so is a trailing one
      {"\\", {"Q2", "Q3", "Q4"}},
      {"778", {"Q7"}},                    // job number
      {"0808", {"Q8"}},                   // mobile
      {"eight@corp", {"Q8"}},             // e-mail
      {"q7", {"Q7"}},                     // login
      {"Match hid", {}},                  // status 2
      {"U0", {}},                         // the id is not searched
  };
  for (const auto& c : cases) EXPECT_EQ(c.found, userIds(c.text)) << c.text;

  // Sex, picture and note come from the UPDATE in SetUp, so these checks show that each column
  // lands in its own field of the hit.
  HsItemMap hits;
  ASSERT_TRUE(users.SearchUserDB("T1", "Bob", hits));
  const auto bob = hits.at("U02");
  EXPECT_EQ(1, bob->GetType());
  EXPECT_EQ("Bob", bob->GetName());
  EXPECT_EQ("bob", bob->GetLogin());
  EXPECT_EQ(2, bob->GetSex());
  EXPECT_EQ("/b.png", bob->GetPicture());
  EXPECT_EQ("note", bob->GetNote());
  EXPECT_FALSE(users.SearchUserDB("NOPE", "Bob", hits));
}

TEST_F(DirectorySearchesTest, PatternCharactersKeepTheirMeaningAndAHundredUsersAtMost) {
  // 101 users match "Match": the 100 smallest ids come back.
  const Ids match = userIds("Match");
  ASSERT_EQ(100u, match.size());
  EXPECT_EQ("S000", match.front());
  EXPECT_EQ("S099", match.back());
  // The underscore stands for one character of any kind, so this matches the same 101 users and is
  // cut to the same 100.
  EXPECT_EQ(match, userIds("M_tch"));
  EXPECT_EQ(100u, userIds("%").size());
  // The pattern needs a 1, one character and a 0. Match 100 fits, while Match 010 does not, since
  // its 1 is followed by a single character.
  EXPECT_EQ((Ids{"S100"}), userIds("1_0"));
  // The contacts search has no limit and adds to the same map.
  ASSERT_TRUE(users.AddFriendDB("T1", "fr1", "U02", "Bob", "S100", "", "", "1"));
  // The user search fills in S000 to S099. S100, a contact of U02 since the call above, is then
  // added by the contacts search, which makes 101.
  HsItemMap hits;
  ASSERT_TRUE(users.SearchUserDB("T1", "Match", hits));
  ASSERT_TRUE(users.SearchFriendDB("T1", "U02", "Match", hits));
  EXPECT_EQ(101u, hits.size());
  EXPECT_TRUE(hits.count("S100"));
}

TEST_F(DirectorySearchesTest, PersonalContactsDepartmentsAndGroups) {
  // U01's contacts: U02 (status 1) and U03 (status 2).
  HsItemMap hits;
  ASSERT_TRUE(users.SearchUserDB("T1", "Bob", hits));
  // The owner's id is given in lower case and still finds his contacts. The hit has the same key
  // U02 as the one from the user search, so the map stays at one entry.
  ASSERT_TRUE(users.SearchFriendDB("T1", "u01", "Bob", hits));
  EXPECT_EQ(1u, hits.size()) << "a contact found twice is one hit";
  hits.clear();
  ASSERT_TRUE(users.SearchFriendDB("T1", "U01", "U0", hits));
  EXPECT_EQ(1u, hits.count("U02")) << "a contact's id is searched";
  EXPECT_EQ(0u, hits.count("U03")) << "status 2";
  EXPECT_EQ(1u, hits.size());
  EXPECT_FALSE(users.SearchFriendDB("NOPE", "U01", "Bob", hits));

  HsItemList list;
  ASSERT_TRUE(users.SearchOrgDB("T1", "Sales", list));
  Ids depts = listIds(list);
  // Sorted before comparing, so the test does not depend on the order in which the departments are
  // returned.
  std::sort(depts.begin(), depts.end());
  EXPECT_EQ((Ids{"D02", "D04", "D05"}), depts);
  EXPECT_EQ(2, list[0]->GetType());
  list.clear();
  ASSERT_TRUE(users.SearchOrgDB("T1", "Closed", list));
  EXPECT_TRUE(list.empty()) << "an inactive department";
  // The two searches together show that quotes are escaped exactly once. Doubled quotes in the
  // text are searched as doubled and find nothing, while single ones find D08.
  ASSERT_TRUE(users.SearchOrgDB("T1", "''n''", list));
  ASSERT_TRUE(list.empty());
  ASSERT_TRUE(users.SearchOrgDB("T1", "'n'", list));
  EXPECT_EQ((Ids{"D08"}), listIds(list));
  list.clear();

  ASSERT_TRUE(users.SearchGroupDB("T1", "Team", list));
  // GR3 also matches by name but has status 0, so it is left out.
  ASSERT_EQ((Ids{"GR1", "GR2"}), listIds(list));
  EXPECT_EQ(4, list[0]->GetType());
  EXPECT_EQ("Team One", list[0]->GetName());
  EXPECT_EQ("/t.png", list[0]->GetPicture());
  EXPECT_EQ("hello all", list[0]->GetNotice());
  EXPECT_EQ("", list[1]->GetNotice()) << "a group without a notice";
  ASSERT_TRUE(users.SearchOrgDB("T1", "Sales East", list));
  EXPECT_EQ("D04", list.back()->GetId()) << "appended after the groups";
  EXPECT_FALSE(users.SearchGroupDB("NOPE", "Team", list));
  EXPECT_FALSE(users.SearchOrgDB("NOPE", "Sales", list));
}

TEST_F(DirectorySearchesTest, WithinASetOfDepartments) {
  // Bob is in D02 and D04: two rows, one hit.
  HsItemMap hits;
  ASSERT_TRUE(users.SearchUserInOrgsDB("T1", "b", {"D02", "D04"}, hits));
  Ids ids;
  for (const auto& h : hits) ids.push_back(h.first);
  EXPECT_EQ((Ids{"U02"}), ids) << "Ann has status 0, Cy 2";
  hits.clear();
  ASSERT_TRUE(users.SearchUserInOrgsDB("T1", "Bob", {"D05"}, hits));
  EXPECT_TRUE(hits.empty());
  HsItemList list;
  // Sales alone finds D02, D04 and D05 in the test above. The set narrows this to D04, and listing
  // D01 and D09 adds nothing.
  ASSERT_TRUE(users.SearchOrgInOrgsDB("T1", "Sales", {"D04", "D09", "D01"}, list));
  EXPECT_EQ((Ids{"D04"}), listIds(list));

  // An empty set answers without a query: it succeeds even with the
  // tables gone.
  exec("RENAME TABLE hs_user TO hs_user_gone; RENAME TABLE hs_dept TO hs_dept_gone");
  EXPECT_TRUE(users.SearchUserInOrgsDB("T1", "Bob", {}, hits));
  EXPECT_TRUE(users.SearchOrgInOrgsDB("T1", "Sales", {}, list));
  // The same kind of call fails once it really has to read, which confirms that the two calls with
  // an empty set did not touch the tables.
  EXPECT_FALSE(users.SearchUserDB("T1", "Bob", hits)) << "a failed read";
  EXPECT_FALSE(users.SearchOrgInOrgsDB("T1", "Sales", {"D04"}, list));
  EXPECT_EQ(1u, list.size()) << "a failed search adds nothing";
  exec("RENAME TABLE hs_user_gone TO hs_user; RENAME TABLE hs_dept_gone TO hs_dept");
  // The tenant is checked before the shortcut for an empty set, so an unknown tenant fails even
  // where no query would be needed.
  EXPECT_FALSE(users.SearchUserInOrgsDB("NOPE", "Bob", {}, hits));
}

TEST_F(DirectorySearchesTest, EachDialectLimitsTheUsersItsOwnWay) {
  const std::string columns =
      "hs_user.USER_ID, hs_user.USER_NAME, hs_user.USER_LOGIN, hs_user.USER_SEX, hs_user.USER_PICTURE, "
      "hs_user.USER_NOTE";
  const std::string p = "'%O''B\\\\%' ESCAPE '\\'";
  const std::string rest = " FROM hs_user WHERE hs_user.USER_STATUS = 1 AND (hs_user.USER_NAME LIKE " + p +
                           " OR hs_user.USER_LOGIN LIKE " + p + " OR hs_user.USER_MOBILE LIKE " + p +
                           " OR hs_user.USER_JOB_NUMBER LIKE " + p + " OR hs_user.USER_EMAIL LIKE " + p +
                           ") ORDER BY hs_user.USER_ID";
  // The columns, conditions and order are the same for every dialect; what differs is where the
  // limit goes. Oracle needs the outer SELECT because ROWNUM is assigned before ORDER BY at the
  // same level, so without the wrapping it would pick 100 arbitrary rows and sort those.
  const struct {
    const char* dbtype;
    std::string statement;
  } dialects[] = {
      {"mysql", "SELECT " + columns + rest + " limit 0,100"},
      {"mariadb", "SELECT " + columns + rest + " limit 0,100"},
      {"sqlserver", "SELECT TOP 100 " + columns + rest},
      {"oracle", "SELECT * FROM (SELECT " + columns + rest + ") WHERE ROWNUM <= 100"},
      {"oracle11g", "SELECT * FROM (SELECT " + columns + rest + ") WHERE ROWNUM <= 100"},
      {"kingbase", "SELECT " + columns + rest + " LIMIT 100"},
      {"kdb", "SELECT " + columns + rest + " LIMIT 100"},
      {"dm", "SELECT " + columns + rest + " LIMIT 100"},
      {"dm7", "SELECT " + columns + rest + " LIMIT 100"},
  };
  for (const auto& d : dialects)
    EXPECT_EQ(d.statement, UserMgr::SearchUserStatement(d.dbtype, "O'B\\")) << d.dbtype;
  const std::string inOrgs = UserMgr::SearchUserInOrgsStatement("sqlserver", "x", {"D1", "d'2"});
  // A find position of 0 means the statement starts with this text; what follows the last AND is
  // not compared. The id d'2 shows that quotes inside department ids are doubled too.
  EXPECT_EQ(0u, inOrgs.find("SELECT TOP 100 " + columns +
                            " FROM hs_user INNER JOIN hs_user_tree ON hs_user.USER_ID = hs_user_tree.USER_ID WHERE "
                            "hs_user.USER_STATUS = 1 AND hs_user_tree.DEPT_ID IN ('D1', 'd''2') AND "))
      << inOrgs;
}

}  // namespace
