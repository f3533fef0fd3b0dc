/*
 * Runs the group server's queries against a test database with one tenant, T1. Most tests write
 * rows with plain SQL and read them back through GroupDB; the revoke test goes the other way and
 * checks the table itself. The same failures recur throughout: a tenant without a pool, an empty
 * id and a missing row, with outputs expected to stay as they were where a test looks at them. The
 * fixture has to open the pools and load the tenant before any query runs.
 */
#include "GroupDB.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/BackendRig.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::VOGroupServer;
using backendtest::BackendRig;
using backendtest::execPlain;
using TorvikServer::WexCommon::SqlQuoted;
using TorvikServer::WexCommon::SysDataOptions;

namespace {

class GroupDBTest : public ::testing::Test {
 protected:
  // The tenant is added while the members are built, before InitDBManager and reloadTenant run in
  // the body. EXPECT is used because gtest's ASSERT returns from the function, which a constructor
  // does not allow.
  GroupDBTest() : rig(SysDataOptions::group()), tenant(rig.addTenant("T1", "tenant one")), db(&rig.db) {
    EXPECT_TRUE(rig.db.InitDBManager());
    EXPECT_EQ(0, rig.db.reloadTenant("T1"));
  }

  // Only four columns are given; the rest take the table's defaults, among them MSGSTATUS, which
  // RevokedMark expects to start at "0".
  void addMessage(const std::string& id, const std::string& sender, int64_t sendDate) {
    execPlain(tenant, "INSERT INTO im_group_msg (GID, GROUP_ID, SEND_ID, SEND_DATE) VALUES (" + SqlQuoted(id) +
                          ", 'G1', " + SqlQuoted(sender) + ", " + std::to_string(sendDate) + ")");
  }
  // The row's own id is derived from the guid, "g1" giving "A-g1", so two attachments of one
  // message get different ids.
  void addAttachment(const std::string& msgId, const std::string& guid) {
    execPlain(tenant, "INSERT INTO im_group_msg_attachment (GID, MSGID, FILEGUID) VALUES (" +
                          SqlQuoted("A-" + guid) + ", " + SqlQuoted(msgId) + ", " + SqlQuoted(guid) + ")");
  }
  // Read back in the test's own session, whose quoting knows backslashes.
  std::string status(const std::string& id) {
    // Compares ids in C++ instead of in a WHERE clause, so an awkward id needs no quoting here. A
    // missing row gives a text that no status can be mistaken for.
    for (const auto& row : tenant.query("SELECT GID, MSGSTATUS FROM im_group_msg"))
      if (row[0] == id) return row[1];
    return "<no row>";
  }

  // Members are initialised in the order they are declared, and both tenant and db are built from
  // rig, so rig has to stay first.
  BackendRig rig;
  const wextest::TestDatabase& tenant;
  GroupDB db;
};

// Ids holding a quote, an escaped quote or a trailing backslash reach the
// statements as values, not as SQL.
const char* const kAwkwardIds[] = {"O'Brien", "x\\'; DROP TABLE im_group_msg; -- ", "ends in \\"};

// Group messages stay in the order they came, whatever the clients' random
// ids (a new row on a random page costs a page read and write once the
// table outgrows the database's buffer pool), and an id stays unique. The
// scan reads the table in its stored order.
TEST_F(GroupDBTest, MessagesKeepTheOrderTheyCame) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    // Random ids have no relation to the order of insertion: were the rows stored by id, 40 of
    // them would practically never come back in this order.
    ids.push_back(TorvikServer::WexUtils::Utils::instance().randUuidToString());
    addMessage(ids.back(), "U1", 1700000000000000 + i);
  }
  std::vector<std::string> scanned;
  // There is no ORDER BY, since the stored order is what is tested. An index on GID alone could
  // not answer this query, as it asks for SEND_NAME too.
  for (const auto& row : tenant.query("SELECT GID, SEND_NAME FROM im_group_msg")) scanned.push_back(row[0]);
  EXPECT_EQ(ids, scanned);
  // The second insert of an id must throw, and the lookup below must still find the first sender,
  // U1.
  EXPECT_ANY_THROW(addMessage(ids.front(), "U2", 1));
  std::string sender;
  int64_t date = 0;
  ASSERT_TRUE(db.GetGroupMsgSender("T1", ids.front(), sender, date));
  EXPECT_EQ("U1", sender);
}

TEST_F(GroupDBTest, SenderOfAMessage) {
  for (const char* id : kAwkwardIds) {
    SCOPED_TRACE(id);
    addMessage(id, std::string("sender of ") + id, 1700000000123456);
    std::string sender = "unchanged";
    int64_t date = -1;
    // The tenant was added as "T1" and is asked for as "t1": the lookup does not depend on case.
    ASSERT_TRUE(db.GetGroupMsgSender("t1", id, sender, date));
    EXPECT_EQ(std::string("sender of ") + id, sender);
    EXPECT_EQ(1700000000123456, date);
  }
  // Start values that no query would return, so the checks at the end show that none of the four
  // failed calls wrote to its outputs.
  std::string sender = "unchanged";
  int64_t date = -1;
  EXPECT_FALSE(db.GetGroupMsgSender("T1", "missing", sender, date));
  EXPECT_FALSE(db.GetGroupMsgSender("T1", "", sender, date));
  EXPECT_FALSE(db.GetGroupMsgSender("", "O'Brien", sender, date));
  EXPECT_FALSE(db.GetGroupMsgSender("NOPOOL", "O'Brien", sender, date));
  EXPECT_EQ("unchanged", sender);
  EXPECT_EQ(-1, date);
}

TEST_F(GroupDBTest, AttachmentGuids) {
  std::string guids;
  EXPECT_FALSE(db.GetGroupMsgFileGuids("T1", "M0", guids)) << "no attachment";
  EXPECT_EQ("", guids);
  addAttachment("M1", "g1");
  ASSERT_TRUE(db.GetGroupMsgFileGuids("T1", "M1", guids));
  EXPECT_EQ("g1,", guids);
  addAttachment("M2", "g2");
  addAttachment("M2", "g3");
  // The guids are appended to what the string already holds, each followed by a comma, so a caller
  // wanting only the new ones clears it first. With two attachments the order is not fixed, hence
  // the two accepted results.
  guids = "kept,";
  ASSERT_TRUE(db.GetGroupMsgFileGuids("T1", "M2", guids));
  EXPECT_TRUE(guids == "kept,g2,g3," || guids == "kept,g3,g2,") << guids;
  addAttachment(kAwkwardIds[1], "g4");
  guids.clear();
  ASSERT_TRUE(db.GetGroupMsgFileGuids("T1", kAwkwardIds[1], guids));
  EXPECT_EQ("g4,", guids);
  // Neither failure, no pool or an empty message id, may touch the text.
  guids = "same";
  EXPECT_FALSE(db.GetGroupMsgFileGuids("NOPOOL", "M1", guids));
  EXPECT_FALSE(db.GetGroupMsgFileGuids("T1", "", guids));
  EXPECT_EQ("same", guids);
}

TEST_F(GroupDBTest, RevokedMark) {
  // All rows exist before the first mark, so a statement that reached beyond its own id would show
  // on "other", which has to stay "0".
  for (const char* id : kAwkwardIds) addMessage(id, "s", 1);
  addMessage("other", "s", 1);
  for (const char* id : kAwkwardIds) {
    ASSERT_TRUE(db.SetGroupMsgRevoked("T1", id));
    EXPECT_EQ("1", status(id)) << id;
  }
  EXPECT_EQ("0", status("other"));
  // True tells that the statement ran, not that a row was changed.
  EXPECT_TRUE(db.SetGroupMsgRevoked("T1", "no such message")) << "no row is no failure";
  EXPECT_FALSE(db.SetGroupMsgRevoked("NOPOOL", "other"));
  EXPECT_FALSE(db.SetGroupMsgRevoked("T1", ""));
  EXPECT_EQ("0", status("other"));
}

TEST_F(GroupDBTest, GroupRowAndMembers) {
  // The doubled quote makes the id G'1. The name ends in a single backslash right before the
  // closing quote, so the session behind execPlain has to take a backslash as a plain character.
  execPlain(tenant,
            "INSERT INTO hs_group (GROUP_ID, GROUP_NAME, GROUP_DESC, GROUP_TYPE, GROUP_CREATE_ID, GROUP_CREATE_NAME, "
            "GROUP_CREATE_DATE, GROUP_VISITER_ACE, GROUP_JOIN_ACE, GROUP_TAG, GROUP_PHOTO, GROUP_USERCOUNT, "
            "GROUP_ORDER_ID, GROUP_STATUS) VALUES ('G''1', 'Team \\', 'd', 1, 'own', 'Owner', 5, 2, 3, 't', 'p', "
            "'200', '7', 1)");
  GroupRow row;
  ASSERT_TRUE(db.GetGroupRow("T1", "G'1", row));
  EXPECT_EQ("Team \\", row.name);
  EXPECT_EQ("own", row.createId);
  // The date was inserted as the number 5 and comes back as text, like the other fields of the
  // row.
  EXPECT_EQ("5", row.createDate);
  EXPECT_EQ("200", row.userCount);
  EXPECT_EQ("7", row.orderId);
  EXPECT_EQ("1", row.status);
  EXPECT_FALSE(db.GetGroupRow("T1", "G2", row));
  EXPECT_FALSE(db.GetGroupRow("NOPOOL", "G'1", row));

  // The stale entry proves that a successful read empties the list first instead of adding to it.
  std::vector<MemberRow> members = {{"stale", "", ""}};
  ASSERT_TRUE(db.GetGroupMembers("T1", "G'1", members));
  EXPECT_TRUE(members.empty()) << "a group without members is no failure";
  members = {{"stale", "", ""}};
  GroupRow joined;
  // The group's row decides the result: G'1 without members gives true and an empty list, while
  // G2, which has no row, gives false.
  ASSERT_TRUE(db.GetGroupWithMembers("T1", "G'1", joined, members));
  EXPECT_EQ("Team \\", joined.name);
  EXPECT_TRUE(members.empty());
  EXPECT_FALSE(db.GetGroupWithMembers("T1", "G2", joined, members)) << "no row";
  EXPECT_FALSE(db.GetGroupWithMembers("NOPOOL", "G'1", joined, members));
  // The third member belongs to G2 and must not turn up among the two of G'1.
  execPlain(tenant, "INSERT INTO hs_group_member (MEMBER_ID, GROUP_ID, USER_ID, USER_NICK, JOIN_ROLE) VALUES "
                    "('m1', 'G''1', 'u1', 'Ann', '1'), ('m2', 'G''1', 'u2', 'B''ob', '0'), "
                    "('m3', 'G2', 'u3', 'Cid', '0')");
  ASSERT_TRUE(db.GetGroupMembers("T1", "G'1", members));
  ASSERT_EQ(2u, members.size());
  // Sorted by user id before the checks, because the order of the rows is not part of what
  // GetGroupMembers promises here.
  std::sort(members.begin(), members.end(), [](const MemberRow& a, const MemberRow& b) { return a.userId < b.userId; });
  EXPECT_EQ("Ann", members[0].nick);
  EXPECT_EQ("1", members[0].role);
  EXPECT_EQ("B'ob", members[1].nick);
  std::vector<MemberRow> withRow;
  // The joined read has to give the same two members as the plain one, along with the group's row.
  ASSERT_TRUE(db.GetGroupWithMembers("T1", "G'1", joined, withRow));
  EXPECT_EQ("200", joined.userCount);
  ASSERT_EQ(2u, withRow.size());
  std::sort(withRow.begin(), withRow.end(), [](const MemberRow& a, const MemberRow& b) { return a.userId < b.userId; });
  EXPECT_EQ("u1", withRow[0].userId);
  EXPECT_EQ("B'ob", withRow[1].nick);
  EXPECT_FALSE(db.GetGroupMembers("NOPOOL", "G'1", members));
}

}  // namespace
