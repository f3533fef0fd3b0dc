// The group queries (400, 405, 408, 412, 414, 415, 416): what they answer,
// to members only, with the users' own texts escaped in the lists.
#include <gtest/gtest.h>

#include "GroupServerRig.h"
#include "wexutils/Utils.h"

namespace groupe2e {
namespace {

// Asks the group queries over one link logged in as "LoginE2E" and checks codes, params, headers
// and XML bodies against rows planted in the database. SetUp starts the server first, then opens
// the link, then writes group G1 and its members through the rig. The last argument of ask names
// the user asking, so one link can speak for a member, an administrator or an outsider. gtest
// builds a new fixture for each test, so rows changed by one test's SQL are set up again for the
// next.
class GroupQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper leaves only that helper; the macro makes SetUp stop too,
    // before a link is opened.
    ASSERT_NO_FATAL_FAILURE(startOrFail(rig));
    login = std::make_unique<GroupLink>(rig.link("2", "LoginE2E"));
    rig.addGroup("G1", "Tom's <team>", "1", "O'Wner");
    rig.execPlain("UPDATE hs_group SET GROUP_CREATE_NAME = 'O''Neil & <co>', GROUP_TAG = 't<'");
    rig.addMembers("G1", {"O'Wner", "ann", "bob"});
    // The nick needs escaping in the 416 list, and the flag comes back as the 1 in 412's "G1;1|".
    rig.execPlain("UPDATE hs_group_member SET USER_NICK = 'A<nn>''s', MSG_NOTIFY_FLAG = '1' WHERE USER_ID = 'ann'");
    // This role puts bob in the 408 answer and gives him n4='1' in 416.
    rig.setRole("G1", "bob", "1");
  }

  // Declared before login, so it is destroyed after it.
  GroupServerRig rig;
  std::unique_ptr<GroupLink> login;
};

TEST_F(GroupQueryTest, TheGroupListEscapesEveryText) {
  auto r = login->ask(400, {}, {}, "nobody");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("<l></l>", r->content_);
  EXPECT_EQ("7", header(*r, "content-length"));

  r = login->ask(400, {}, {}, "ann");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("<l><g s1='G1' s2='Tom&apos;s &lt;team&gt;' n3='1' s4='O&apos;Wner' s5='T1' "
            "s6='O&apos;Neil &amp; &lt;co&gt;' s7='pic.png' n8='0' n9='0' n10='200' n11='' n12='0' n13='0' "
            "s17='1700000000000000' n18='3' n19='1'><s14></s14><s15>about</s15><s16>t&lt;</s16></g></l>",
            r->content_);
}

TEST_F(GroupQueryTest, DetailsAdministratorsAndMembersToMembersOnly) {
  for (uint16_t command : {405, 408, 414, 415, 416}) {
    SCOPED_TRACE(command);
    EXPECT_EQ("912", codeOf(login->ask(command, {"G1"}, {}, "outsider")));
    // An unknown group gives a member the same 912 as an outsider gets for a real one.
    EXPECT_EQ("912", codeOf(login->ask(command, {"nogroup"}, {}, "ann")));
    EXPECT_EQ("220", codeOf(login->ask(command, {}, {}, "ann")));
  }
  // The member is stored as "ann", so this also checks that case is ignored.
  auto r = login->ask(405, {"G1"}, {}, "ANN");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ((Params{"G1", "Tom's <team>", "1", "200", "", "1700000000000000", "3"}), r->params_);
  // Headers carry the raw text; only the XML lists are escaped.
  EXPECT_EQ("O'Wner", header(*r, "owid"));
  EXPECT_EQ("O'Neil & <co>", header(*r, "owname"));

  r = login->ask(408, {"G1"}, {}, "ann");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("bob|", header(*r, "users"));

  r = login->ask(416, {"G1"}, {}, "ann");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("0", header(*r, "datazip"));
  // Searched one by one, so the order of the members does not matter.
  for (const char* element : {"<u s1='O&apos;Wner' s2='T1' s3='Nick O&apos;Wner' n4='0' n5='0' />",
                              "<u s1='ann' s2='T1' s3='A&lt;nn&gt;&apos;s' n4='0' n5='0' />",
                              "<u s1='bob' s2='T1' s3='Nick bob' n4='1' n5='0' />"})
    EXPECT_NE(std::string::npos, r->content_.find(element)) << r->content_;
  EXPECT_EQ(0u, r->content_.find("<l><u "));
  EXPECT_EQ(r->content_.size() - 4, r->content_.find("</l>"));
}

TEST_F(GroupQueryTest, AMemberListBeyondFourThousandBytesIsCompressed) {
  rig.execPlain("DELETE FROM hs_group_member");
  // Members whose list is exactly 4,000 bytes: 68 of one size and the rest
  // in the last one's nick.
  std::vector<std::string> users;
  for (int i = 0; i < 68; ++i) users.push_back("user" + std::to_string(100 + i));
  rig.addMembers("G1", users);
  auto element = [](const std::string& id, const std::string& nick) {
    return "<u s1='" + id + "' s2='T1' s3='" + nick + "' n4='0' n5='0' />";
  };
  // The 7 bytes of the empty list, "<l></l>".
  std::size_t size = 7;
  for (const auto& u : users) size += element(u, "Nick " + u).size();
  ASSERT_LT(size, 4000u);
  // Each element is 58 bytes, so size is 7 + 68 * 58 = 3951. The pad replaces a 12-byte nick and
  // so needs 49 + 12 = 61 bytes.
  const std::string pad(4000 - size + std::string("Nick user167").size(), 'n');
  rig.execPlain("UPDATE hs_group_member SET USER_NICK = '" + pad + "' WHERE USER_ID = 'user167'");
  auto r = login->ask(416, {"G1"}, {}, "user100");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("0", header(*r, "datazip"));
  EXPECT_EQ(4000u, r->content_.size());

  // One byte more, 4001, crosses the limit.
  rig.execPlain("UPDATE hs_group_member SET USER_NICK = '" + pad + "n' WHERE USER_ID = 'user167'");
  r = login->ask(416, {"G1"}, {}, "user100");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("1", header(*r, "datazip"));
  std::string plain;
  ASSERT_TRUE(TorvikServer::WexUtils::Utils::instance().UnCompress(r->content_, plain));
  EXPECT_EQ(4001u, plain.size());
  // The length is that of the compressed body, not of the 4,001 plain bytes.
  EXPECT_EQ(std::to_string(r->content_.size()), header(*r, "content-length"));
}

TEST_F(GroupQueryTest, AnnouncementsAndShieldingFlags) {
  // No announcement yet: 414 answers the group alone, 415 has none to list.
  auto r = login->ask(414, {"G1"}, {}, "ann");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ(Params{"G1"}, r->params_);
  EXPECT_EQ("", header(*r, "notice"));
  EXPECT_EQ("501", codeOf(login->ask(415, {"G1"}, {}, "ann")));

  ASSERT_EQ("0", codeOf(login->ask(413, {"G1"}, {{"Notice", "first"}}, "bob")));
  ASSERT_EQ("0", codeOf(login->ask(413, {"G1"}, {{"Notice", "Tom's <b>news</b>"}}, "bob")));
  r = login->ask(414, {"G1"}, {}, "ann");
  ASSERT_EQ("0", codeOf(r));
  // Must stop the test here, as params_[2] is read next.
  ASSERT_EQ(6u, r->params_.size());
  EXPECT_EQ("bob", r->params_[2]);
  EXPECT_EQ("Tom's <b>news</b>", header(*r, "notice"));
  r = login->ask(415, {"G1"}, {}, "ann");
  ASSERT_EQ("0", codeOf(r));
  // 415 still lists the earlier announcement, while 414 gave the latest alone.
  EXPECT_NE(std::string::npos, r->content_.find("<s6>first</s6>"));
  EXPECT_NE(std::string::npos, r->content_.find("<s6>Tom&apos;s &lt;b&gt;news&lt;/b&gt;</s6>")) << r->content_;
  EXPECT_NE(std::string::npos, r->content_.find("s4='Name bob'"));

  // G2 does not exist and goes to nexistid; the empty piece after it is skipped.
  r = login->ask(412, {}, {{"Data", "G1|G2||"}}, "ann");
  ASSERT_EQ("0", codeOf(r));
  EXPECT_EQ("G1;1|", header(*r, "data"));
  EXPECT_EQ("G2|", header(*r, "nexistid"));
  r = login->ask(412, {}, {{"Data", "|"}}, "ann");
  EXPECT_EQ("", header(*r, "data"));
  EXPECT_EQ("", header(*r, "nexistid"));
}

}  // namespace
}  // namespace groupe2e
