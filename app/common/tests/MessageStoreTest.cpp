/*
 * Exercises the file store for messages and notices on a real temporary directory: which bytes are
 * written, how files are listed, loaded, marked, copied, claimed and removed, and which inputs are
 * refused. The fixture gives two stores over one root, one writing plain text and one the
 * compressed form, so a file written by one can be read through the other. Outcomes are checked on
 * the files themselves, by content, existence and hard link count, as well as by return value.
 * Removal tests first claim or list a file, because the record obtained there is what the later
 * removal is judged by.
 */
#include "common/MessageStore.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StorePaths.h"
#include "core/TempDir.h"

using namespace TorvikServer::WexCommon;
using TorvikServer::WexNetIO::ResponseBuffer;

namespace {

namespace fs = std::filesystem;

// The new-message notice of the examples: two parameters, a message id, a
// three-byte body.
ResponseBuffer newMessageNotice(const std::string& id = "M1") {
  // _resource_type_ and _ssid_ are set here but do not appear in kNoticeBytes: they are headers
  // that a saved notice must leave out.
  ResponseBuffer f;
  f.command_ = 800;
  f.params_ = {"a", "b c"};
  f.headers_ = {{"msgid", id}, {"content-length", "3"}, {"_resource_type_", "3"}, {"_ssid_", "T1"}};
  f.content_ = "xyz";
  return f;
}

// The space inside "b c" is stored as %20 because a bare space separates the parameters. Headers
// come out in key order, an empty line ends them, and the line feed after the body is not counted
// in content-length: 3.
const char* const kNoticeBytes = "800 a b%20c\ncontent-length: 3\nmsgid: M1\n\nxyz\n";

// Every regular file below the folder, temporary ones included.
std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> out;
  // With the error_code a missing root gives an empty list instead of an exception. The paths
  // returned are relative to the root, so expectations need not know the temporary directory's
  // name.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  return out;
}

class MessageStoreTest : public ::testing::Test {
 protected:
  // Has to stay the first member: members are initialised in the order declared, and both stores
  // take their root from it.
  wextest::TempDir dir{"store"};
  MessageStore plain{dir.path()};
  MessageStore zipped{dir.path(), StoreForm{true}};

  // Spells tenant and receiver in upper case whatever a test passes to the store, so finding a
  // file here after a save for "t1" and "u1" also shows that both were folded. The kind is notice
  // for pc and notice_mob for mob.
  std::string noticePath(const std::string& kind, const std::string& name = "M1") const {
    return dir.file("T1/" + kind + "/U1/" + name + ".nte");
  }
};

TEST_F(MessageStoreTest, NoticeFileBytesInBothForms) {
  ResponseBuffer f = newMessageNotice();
  ASSERT_TRUE(plain.SaveNotifyMsg(800, "t1", "sender", "u1", "pc", "M1", f));
  EXPECT_EQ(kNoticeBytes, wextest::readFile(noticePath("notice")));
  EXPECT_EQ(0u, f.headers_.count("_resource_type_")) << "the caller sets it again to send";
  EXPECT_EQ(1u, f.headers_.count("_ssid_")) << "only _resource_type_ is taken off";

  // Built anew because the save above took a header off f.
  f = newMessageNotice();
  ASSERT_TRUE(zipped.SaveNotifyMsg(800, "T1", "sender", "U1", "mob", "M1", f));
  const std::string file = wextest::readFile(noticePath("notice_mob"));
  // A plain notice has a space or a line feed in its very first line, so finding neither tells the
  // compressed form apart before it is inflated.
  EXPECT_EQ(std::string::npos, file.find_first_of(" \n"));
  std::string inflated;
  ASSERT_TRUE(InflateStoredText(file, inflated));
  EXPECT_EQ(kNoticeBytes, inflated);

  // Without a body the file ends with the empty line; the same name again
  // replaces the first notice.
  f = newMessageNotice();
  f.content_.clear();
  f.headers_.erase("content-length");
  ASSERT_TRUE(plain.SaveNotifyMsg(800, "T1", "sender", "U1", "pc", "M1", f));
  EXPECT_EQ("800 a b%20c\nmsgid: M1\n\n", wextest::readFile(noticePath("notice")));
  EXPECT_EQ((std::vector<std::string>{noticePath("notice")}), plain.ListNotifyMsgs("T1", "U1", "pc"));
}

TEST_F(MessageStoreTest, RefusedNotices) {
  ResponseBuffer f = newMessageNotice();
  EXPECT_FALSE(plain.SaveNotifyMsg(800, "T1", "", "U1", "pc", "M1", f));
  EXPECT_EQ(1u, f.headers_.count("_resource_type_")) << "an empty input changes nothing";
  // An unknown platform is refused later than an empty field is, after _resource_type_ has been
  // taken off. A caller cannot count on f being unchanged when the save answers false.
  EXPECT_FALSE(plain.SaveNotifyMsg(800, "T1", "sender", "U1", "web", "M1", f));
  EXPECT_EQ(0u, f.headers_.count("_resource_type_"));
  // Each row spoils one of the three parts that go into the path. From T1/notice/U1 the name
  // "../../x" would lead to T1/x.nte, and the receiver "../U2" would leave the notice folder, so
  // dot names, slashes and backslashes are all refused.
  const struct {
    const char *tenant, *receiver, *name;
  } bad[] = {{"..", "U1", "M1"},       {"T1", "../U2", "M1"}, {"T1", "U1", "../../x"},
             {"T1", "U1", "a\\b"},     {"T1/..", "U1", "M1"}, {"T1", "U1", "."}};
  for (const auto& b : bad) {
    // A refused save may already have removed a header, so every row starts from a complete
    // notice.
    f = newMessageNotice();
    EXPECT_FALSE(plain.SaveNotifyMsg(800, b.tenant, "sender", b.receiver, "pc", b.name, f)) << b.name;
    EXPECT_FALSE(plain.DeleteNotifyMsg(b.tenant, b.receiver, b.name, "pc"));
  }
  EXPECT_TRUE(filesBelow(dir.path()).empty()) << "nothing written anywhere";
  EXPECT_TRUE(plain.ListNotifyMsgs("..", "U1", "pc").empty());
}

TEST_F(MessageStoreTest, DeletesByNameInAnyCase) {
  ResponseBuffer f = newMessageNotice();
  ASSERT_TRUE(plain.SaveNotifyMsg(800, "ten", "s", "user", "pc", "M1", f));
  ASSERT_TRUE(plain.SaveNotifyMsg(800, "ten", "s", "user", "mob", "M1", f));
  EXPECT_FALSE(plain.DeleteNotifyMsg("TEN", "USER", "M1", "web"));
  EXPECT_FALSE(plain.DeleteNotifyMsg("TEN", "USER", "M2", "pc"));
  // "Ten" and "USER" fold to the same folder that "ten" and "user" were saved in. The two refusals
  // before it, for an unknown platform and an unknown message, must have left this file in place
  // for the delete to succeed.
  EXPECT_TRUE(plain.DeleteNotifyMsg("Ten", "USER", "M1", "pc"));
  EXPECT_FALSE(plain.DeleteNotifyMsg("ten", "user", "M1", "pc")) << "gone";
  EXPECT_EQ(1u, plain.ListNotifyMsgs("TEN", "user", "mob").size()) << "the other platform's copy stays";
}

TEST_F(MessageStoreTest, ListsInDeliveryOrder) {
  const std::string folder = NoticeFolder(dir.path(), "T1", "U1", "pc");
  const auto now = fs::file_time_type::clock::now();
  // Ages are seconds before now. The files are created as late, first, middle, and by name they
  // would sort as first, late, middle, so only ordering by write time, oldest first, gives the
  // expected list.
  const struct {
    const char* name;
    int age;
  } files[] = {{"late.nte", 1}, {"first.nte", 5}, {"middle.nte", 3}};
  for (const auto& f : files) {
    const std::string p = dir.write("T1/notice/U1/" + std::string(f.name), "800 \nx: 1\n\n");
    fs::last_write_time(p, now - std::chrono::seconds(f.age));
  }
  // None of the next four entries may be listed: an extension in upper case, a different
  // extension, a hidden temporary name, and a directory that merely ends in .nte.
  dir.write("T1/notice/U1/upper.NTE", "800 \nx: 1\n\n");
  dir.write("T1/notice/U1/other.txt", "800 \nx: 1\n\n");
  dir.write("T1/notice/U1/.M9.nte.42.1.tmp", "800 ");
  fs::create_directories(folder + "/folder.nte");
  EXPECT_EQ((std::vector<std::string>{folder + "/first.nte", folder + "/middle.nte", folder + "/late.nte"}),
            plain.ListNotifyMsgs("t1", "u1", "pc"));
  // A folder that was never made and a platform that does not exist both give an empty list, not
  // an error.
  EXPECT_TRUE(plain.ListNotifyMsgs("T1", "U1", "mob").empty());
  EXPECT_TRUE(plain.ListNotifyMsgs("T1", "U1", "web").empty());
}

TEST_F(MessageStoreTest, LoadsEitherFormWhateverTheSetting) {
  // A plain notice (as the organisation server writes) reaches a reader set
  // to the compressed form, and the other way round.
  ResponseBuffer f = newMessageNotice();
  ASSERT_TRUE(plain.SaveNotifyMsg(800, "T1", "s", "U1", "pc", "M1", f));
  f = newMessageNotice();
  ASSERT_TRUE(zipped.SaveNotifyMsg(800, "T1", "s", "U1", "mob", "M1", f));
  // Two readers times two files gives four loads with one expected result, so the form is
  // recognised from the file and not taken from the reader's setting.
  for (const MessageStore* reader : {&plain, &zipped}) {
    for (const char* kind : {"notice", "notice_mob"}) {
      StoredNotice n;
      ASSERT_TRUE(reader->LoadNotifyMsg(noticePath(kind), n)) << kind;
      EXPECT_EQ(800, n.command);
      EXPECT_EQ((MsgParams{"a", "b c"}), n.params);
      EXPECT_EQ((MsgHeaders{{"content-length", "3"}, {"msgid", "M1"}}), n.headers);
      // The stored body is "xyz" and a line feed; content-length: 3 cuts it back to the three
      // bytes that were saved.
      EXPECT_EQ("xyz", n.body);
    }
  }
  // A notice loads when it has a command line, at least one header and the empty line that ends
  // the headers. "801 " with nothing after the space gives one empty parameter, not none. A
  // content-length larger than what is there is no error: the row that asks for 10 returns the six
  // bytes of "short" and its line feed.
  const struct {
    const char* content;
    bool loads;
    uint16_t command;
    MsgParams params;
    std::string body;
  } cases[] = {
      {"801 \nack: A\n\n", true, 801, {""}, ""},
      {"800 p\ncontent-length: 10\n\nshort\n", true, 800, {"p"}, "short\n"},
      {"800 p\nmsgid: M1\n", false, 0, {}, ""},  // broke off before the empty line
      {"800 p\n\n", false, 0, {}, ""},           // no stored header
      {"", false, 0, {}, ""},
  };
  for (const auto& c : cases) {
    StoredNotice n;
    EXPECT_EQ(c.loads, plain.LoadNotifyMsg(dir.write("T1/x.nte", c.content), n)) << c.content;
    if (!c.loads) continue;
    EXPECT_EQ(c.command, n.command);
    EXPECT_EQ(c.params, n.params);
    EXPECT_EQ(c.body, n.body);
  }
  StoredNotice n;
  EXPECT_FALSE(plain.LoadNotifyMsg(dir.file("none.nte"), n));
}

TEST_F(MessageStoreTest, ReadMarkOnTheOtherPlatform) {
  for (const MessageStore* store : {&plain, &zipped}) {
    ResponseBuffer f = newMessageNotice();
    // In the second round these saves replace the files that the first round wrote and marked, so
    // each round starts from notices without isreaded.
    ASSERT_TRUE(store->SaveNotifyMsg(800, "T1", "s", "U1", "mob", "M1", f));
    ASSERT_TRUE(store->SaveNotifyMsg(800, "T1", "s", "U1", "pc", "M1", f));
    EXPECT_FALSE(store->MarkNotifyMsgRead("T1", "U1", "M1", "web"));
    EXPECT_FALSE(store->MarkNotifyMsgRead("T1", "U1", "M2", "pc")) << "no notice of that message";
    // pc names the platform the message was read on; the mark goes into the mob copy. The
    // lower-case tenant and receiver must still find the files saved for T1 and U1.
    ASSERT_TRUE(store->MarkNotifyMsgRead("t1", "u1", "M1", "pc"));
    const std::string mob = wextest::readFile(noticePath("notice_mob"));
    EXPECT_EQ(store == &zipped, mob.find('\n') == std::string::npos) << "the form it had";
    StoredNotice n;
    ASSERT_TRUE(store->LoadNotifyMsg(noticePath("notice_mob"), n));
    EXPECT_EQ(800, n.command);
    EXPECT_EQ((MsgParams{"a", "b c"}), n.params);
    EXPECT_EQ("1", n.headers["isreaded"]);
    EXPECT_EQ("xyz", n.body);
    // n still holds the mob copy with its mark, so the count of 0 below also shows that a load
    // replaces the headers of the notice it is given instead of adding to them.
    ASSERT_TRUE(store->LoadNotifyMsg(noticePath("notice"), n));
    EXPECT_EQ(0u, n.headers.count("isreaded")) << "the platform it was read on keeps its notice";
  }
  EXPECT_EQ(
      "800 a b%20c\ncontent-length: 3\nisreaded: 1\nmsgid: M1\n\nxyz\n",
      [&] {
        // Saves and marks inside the expression, so the bytes compared are those after the mark.
        // Here mob is the platform read on, so the pc file is the one rewritten, and isreaded
        // takes its place by key order between content-length and msgid.
        ResponseBuffer f = newMessageNotice();
        plain.SaveNotifyMsg(800, "T1", "s", "U1", "pc", "M1", f);
        plain.MarkNotifyMsgRead("T1", "U1", "M1", "mob");
        return wextest::readFile(noticePath("notice"));
      }());
}

TEST_F(MessageStoreTest, CopiedNoticeKeepsItsOwnTextAfterARewriteOfTheOther) {
  ResponseBuffer f = newMessageNotice();
  EXPECT_FALSE(plain.CopyNotifyMsg("T1", "U1", "M1", "pc", "mob")) << "nothing to copy";
  ASSERT_TRUE(plain.SaveNotifyMsg(800, "T1", "s", "U1", "pc", "M1", f));
  ASSERT_TRUE(plain.CopyNotifyMsg("t1", "u1", "M1", "pc", "mob"));
  EXPECT_EQ(kNoticeBytes, wextest::readFile(noticePath("notice_mob")));
  EXPECT_FALSE(plain.CopyNotifyMsg("T1", "U1", "M1", "pc", "mob")) << "a name taken is kept";
  EXPECT_FALSE(plain.CopyNotifyMsg("T1", "U1", "../M1", "pc", "mob"));
  EXPECT_FALSE(plain.CopyNotifyMsg("T1", "U1", "M1", "pc", "web"));
  // Read on pc marks the mob copy alone; an acknowledgement removes one name.
  ASSERT_TRUE(plain.MarkNotifyMsgRead("T1", "U1", "M1", "pc"));
  EXPECT_NE(std::string::npos, wextest::readFile(noticePath("notice_mob")).find("isreaded"));
  // This would fail if both names shared one file and the mark wrote into it in place. The mob
  // name has to end up with text of its own.
  EXPECT_EQ(kNoticeBytes, wextest::readFile(noticePath("notice")));
  ASSERT_TRUE(plain.DeleteNotifyMsg("T1", "U1", "M1", "pc"));
  EXPECT_TRUE(fs::exists(noticePath("notice_mob")));
}

TEST_F(MessageStoreTest, MessageFiles) {
  // _ssid_ and the empty receive-users get no line in the file. The other values cover a percent
  // sign, a value that is a single space and a value that starts with one.
  const MsgHeaders headers = {{"subject", "50% off"}, {"senddate", "1700000000000000"},
                              {"_ssid_", "T1"},       {"receive-users", ""},
                              {"blank", " "},         {"lead", " x"}};
  // The tenant at the head of the folder is folded like a notice's tenant, so
  // "t1/message/20240131" is stored under T1.
  ASSERT_TRUE(plain.SaveMsgFile("t1/message/20240131", "M1", headers, "hello\nworld"));
  const std::string path = dir.file("T1/message/20240131/M1.msg");
  EXPECT_EQ(path, plain.MsgFilePath("T1/message/20240131", "M1"));
  EXPECT_EQ("blank: %20\nlead: %20x\nsenddate: 1700000000000000\nsubject: 50%%%20off\n\nhello\nworld\n",
            wextest::readFile(path));
  MsgHeaders read;
  std::string body;
  ASSERT_TRUE(zipped.LoadMsgFile("T1/message/20240131", "M1", read, body));
  // Values that start with a space do not come back exactly: " " returns as two spaces and " x" as
  // "x", while "50% off" returns as it was saved.
  EXPECT_EQ((MsgHeaders{{"blank", "  "}, {"lead", "x"}, {"senddate", "1700000000000000"}, {"subject", "50% off"}}),
            read);
  EXPECT_EQ("hello\nworld", body);

  ASSERT_TRUE(zipped.SaveMsgFile("T1/message/20240131", "M2", {{"subject", "s"}}, ""));
  const std::string z = wextest::readFile(dir.file("T1/message/20240131/M2.msg"));
  EXPECT_EQ(std::string::npos, z.find_first_of(" \n"));
  std::string inflated;
  ASSERT_TRUE(InflateStoredText(z, inflated));
  // One line feed ends the header, one is the empty line and one closes the empty body. A notice
  // without a body differs: it stops at the empty line.
  EXPECT_EQ("subject: s\n\n\n", inflated) << "an empty body still ends with a line feed";

  // The day folder must have eight digits; "2024013" has seven.
  EXPECT_FALSE(plain.SaveMsgFile("T1/message/2024013", "M3", headers, "x"));
  EXPECT_FALSE(plain.SaveMsgFile("T1/../T2/message/20240131", "M3", headers, "x"));
  EXPECT_FALSE(plain.SaveMsgFile("T1/message/20240131", "../M3", headers, "x"));
  EXPECT_FALSE(plain.LoadMsgFile("T1/message/20240131", "M9", read, body));
  EXPECT_TRUE(plain.DeleteMsgFile("T1/message/20240131", "M1"));
  EXPECT_FALSE(plain.DeleteMsgFile("T1/message/20240131", "M1"));
  EXPECT_EQ((std::vector<std::string>{"T1/message/20240131/M2.msg"}), filesBelow(dir.path()))
      << "no temporary file left behind";
}

// A message's files are claimed, never written over another message's: a
// name found taken is replaced only when the file there is the same
// message's own (an earlier attempt), and left as it was otherwise.
TEST_F(MessageStoreTest, AMessageFileIsClaimedWhereNoOtherMessagesFileIs) {
  const std::string folder = "T1/message/20240131";
  const std::string path = dir.file(folder + "/M1.msg");
  // Builds the judge that the store asks about a file already under the name. Looking for senderid
  // makes a yes depend on the found file's headers really being passed in.
  auto same = [](bool answer) { return [answer](const MsgHeaders& found) { return answer && found.count("senderid"); }; };
  // Created although the judge would say no: while the name is free there is nothing to judge.
  EXPECT_EQ(FileClaim::Created, plain.ClaimMsgFile(folder, "M1", {{"senderid", "A"}}, "first", same(false)));
  EXPECT_EQ("senderid: A\n\nfirst\n", wextest::readFile(path));
  EXPECT_EQ(FileClaim::Taken, plain.ClaimMsgFile(folder, "M1", {{"senderid", "B"}}, "other", same(false)));
  // Without a judge a name already in use counts as another message's.
  EXPECT_EQ(FileClaim::Taken, plain.ClaimMsgFile(folder, "M1", {{"senderid", "B"}}, "other", nullptr));
  EXPECT_EQ("senderid: A\n\nfirst\n", wextest::readFile(path)) << "another message's file stays as it was";
  // The compressed store judges and replaces a file that the plain one wrote, so the two forms can
  // meet under one name.
  EXPECT_EQ(FileClaim::Replaced, zipped.ClaimMsgFile(folder, "M1", {{"senderid", "A"}}, "again", same(true)));
  MsgHeaders read;
  std::string body;
  ASSERT_TRUE(plain.LoadMsgFile(folder, "M1", read, body));
  EXPECT_EQ("again", body);
  // The judge says yes here, yet a name that leaves the folder and a day of four digits are
  // refused as Failed, which keeps bad input apart from Taken.
  EXPECT_EQ(FileClaim::Failed, plain.ClaimMsgFile(folder, "../M1", {}, "x", same(true)));
  EXPECT_EQ(FileClaim::Failed, plain.ClaimMsgFile("T1/message/2024", "M1", {}, "x", same(true)));
  auto files = filesBelow(dir.path());
  // Directory iteration has no set order, so the list is sorted before it is compared. The claim's
  // name is hidden and holds the id in lower case, .m1.claim for M1.
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"T1/message/20240131/.m1.claim", "T1/message/20240131/M1.msg"}), files)
      << "the file and its claim, no temporary file left behind";
  EXPECT_EQ(2u, fs::hard_link_count(path)) << "the claim is the file under a second name";
  EXPECT_TRUE(OwnsFile(FileClaim::Created) && OwnsFile(FileClaim::Replaced));
  EXPECT_FALSE(OwnsFile(FileClaim::Taken) || OwnsFile(FileClaim::Failed));
}

TEST_F(MessageStoreTest, NoticesAreClaimedPlatformByPlatform) {
  // Accepts a notice of command 800 whose second parameter is the given sender; newMessageNotice
  // has "b c" there. The size is tested first because a notice may have a single parameter.
  auto from = [](const std::string& sender) {
    return [sender](const StoredNotice& n) { return n.command == 800 && n.params.size() > 1 && n.params[1] == sender; };
  };
  const std::vector<std::string> both = {"pc", "mob"};
  ResponseBuffer f = newMessageNotice();
  EXPECT_EQ((std::vector<FileClaim>{FileClaim::Created, FileClaim::Created}),
            plain.ClaimNotifyMsgs(800, "t1", "s", "u1", both, "M1", f, from("b c")));
  EXPECT_EQ(kNoticeBytes, wextest::readFile(noticePath("notice")));
  EXPECT_EQ(kNoticeBytes, wextest::readFile(noticePath("notice_mob")));
  EXPECT_EQ(2u, fs::hard_link_count(noticePath("notice"))) << "the second is the first under another name";
  EXPECT_EQ(0u, f.headers_.count("_resource_type_"));

  // Another message's notice on mob: pc is the job's, mob stays as it was.
  ResponseBuffer other = newMessageNotice("M2");
  // The parameters equal those of the job's notice, so it is the command, 804 against 800, that
  // makes the judge refuse this one.
  other.command_ = 804;
  ASSERT_TRUE(plain.SaveNotifyMsg(804, "T1", "x", "U1", "mob", "M2", other));
  const std::string otherBytes = wextest::readFile(noticePath("notice_mob", "M2"));
  f = newMessageNotice("M2");
  EXPECT_EQ((std::vector<FileClaim>{FileClaim::Created, FileClaim::Taken}),
            plain.ClaimNotifyMsgs(800, "T1", "s", "U1", both, "M2", f, from("b c")));
  EXPECT_EQ(otherBytes, wextest::readFile(noticePath("notice_mob", "M2")));
  // Taken on the first platform: the second is not reached.
  f = newMessageNotice("M2");
  // Results follow the order of the platforms passed in. The pc file of M2 is this message's own
  // from the claim above and would have given Replaced; Failed shows that it was not tried.
  EXPECT_EQ((std::vector<FileClaim>{FileClaim::Taken, FileClaim::Failed}),
            plain.ClaimNotifyMsgs(800, "T1", "s", "U1", {"mob", "pc"}, "M2", f, from("b c")));

  // The same message's own earlier notices are replaced, compressed or not.
  f = newMessageNotice();
  // Three bytes again, so the content-length of 3 still fits and the new body loads whole.
  f.content_ = "new";
  EXPECT_EQ((std::vector<FileClaim>{FileClaim::Replaced, FileClaim::Replaced}),
            zipped.ClaimNotifyMsgs(800, "T1", "s", "U1", both, "M1", f, from("b c")));
  StoredNotice read;
  ASSERT_TRUE(plain.LoadNotifyMsg(noticePath("notice_mob"), read));
  EXPECT_EQ("new", read.body);
  f = newMessageNotice();
  // The id and the platform are the same as before; the judge's answer alone turns Replaced into
  // Taken.
  EXPECT_EQ((std::vector<FileClaim>{FileClaim::Taken}),
            plain.ClaimNotifyMsgs(800, "T1", "s", "U1", {"pc"}, "M1", f, from("someone else")));
  f = newMessageNotice();
  EXPECT_EQ((std::vector<FileClaim>{FileClaim::Failed}),
            plain.ClaimNotifyMsgs(800, "T1", "s", "U1", {"web"}, "M3", f, from("b c")));
  EXPECT_EQ((std::vector<FileClaim>{FileClaim::Failed}),
            plain.ClaimNotifyMsgs(800, "T1", "s", "../U1", {"pc"}, "M3", f, from("b c")));
  EXPECT_FALSE(fs::exists(noticePath("notice", "M3")));
}

// A notice judged to be of a message never kept goes only while its name
// still holds that very file: one written since (the message sent again)
// stays, whole.
TEST_F(MessageStoreTest, ANoticeFileIsRemovedOnlyAsTheListingFoundIt) {
  ResponseBuffer f = newMessageNotice();
  ASSERT_TRUE(plain.SaveNotifyMsg(800, "T1", "s", "U1", "pc", "M1", f));
  f = newMessageNotice("M2");
  ASSERT_TRUE(plain.SaveNotifyMsg(800, "T1", "s", "U1", "pc", "M2", f));
  const std::vector<NoticeFile> listed = plain.ListNoticeFiles("t1", "u1", "pc");
  ASSERT_EQ(2u, listed.size());
  // Both listings must agree on the files and on their order.
  EXPECT_EQ(plain.ListNotifyMsgs("T1", "U1", "pc"), (std::vector<std::string>{listed[0].path, listed[1].path}));
  // writtenAt is in seconds since the epoch, as std::time gives on this platform; five seconds
  // leave room for a slow run.
  EXPECT_LE(std::abs(listed[0].writtenAt - static_cast<int64_t>(std::time(nullptr))), 5);

  // Rewrites M2 between the listing and the removal. The path in its record stays right, but the
  // file behind it is a new one.
  f = newMessageNotice("M2");
  f.content_ = "new";
  ASSERT_TRUE(plain.SaveNotifyMsg(800, "T1", "s", "U1", "pc", "M2", f));
  for (const NoticeFile& n : listed) {
    SCOPED_TRACE(n.path);
    // True for M1 alone. For M2 the name exists, yet it no longer holds the file that was listed,
    // so a matching path is not enough.
    EXPECT_EQ(n.path == noticePath("notice"), plain.RemoveNoticeFile(n));
  }
  EXPECT_FALSE(fs::exists(noticePath("notice")));
  StoredNotice read;
  ASSERT_TRUE(plain.LoadNotifyMsg(noticePath("notice", "M2"), read));
  EXPECT_EQ("new", read.body) << "written after the listing: kept";
  EXPECT_FALSE(plain.RemoveNoticeFile(listed[0])) << "gone already";
  NoticeFile outside = listed[1];
  outside.path = dir.file("../M2.nte");
  EXPECT_FALSE(plain.RemoveNoticeFile(outside));
  EXPECT_EQ((std::vector<std::string>{"T1/notice/U1/M2.nte"}), filesBelow(dir.path())) << "nothing hidden left";
}

// The tables take "ab" and "AB" for one id, the file system for two names:
// a message file is claimed under the id folded, so only one of them is
// stored, while each file keeps its own name for its readers.
TEST_F(MessageStoreTest, AMessageIdInAnyCaseIsClaimedOnce) {
  const std::string folder = "T1/message/20240131";
  auto from = [](const std::string& sender) {
    return [sender](const MsgHeaders& found) { return found.count("senderid") && found.at("senderid") == sender; };
  };
  NoticeFile made;
  ASSERT_EQ(FileClaim::Created, plain.ClaimMsgFile(folder, "ab", {{"senderid", "A"}}, "first", from("A"), &made));
  EXPECT_EQ(dir.file(folder + "/ab.msg"), made.path);
  // For sender A the judge would accept the file found, so it is the differing name, AB against
  // ab, that gives Taken.
  for (const char* sender : {"A", "B"}) {
    SCOPED_TRACE(sender);
    EXPECT_EQ(FileClaim::Taken, plain.ClaimMsgFile(folder, "AB", {{"senderid", sender}}, "again", from(sender)))
        << "the same id in another case, even of the same sender's, is the first file's";
  }
  EXPECT_FALSE(fs::exists(dir.file(folder + "/AB.msg")));
  EXPECT_EQ("senderid: A\n\nfirst\n", wextest::readFile(dir.file(folder + "/ab.msg")));

  // A send cut off between the claim and its file's own name: its sender's
  // send takes it over, another's is refused.
  dir.write(folder + "/.cd.claim", "senderid: A\n\ncut off\n");
  EXPECT_EQ(FileClaim::Taken, plain.ClaimMsgFile(folder, "CD", {{"senderid", "B"}}, "b", from("B")));
  EXPECT_EQ(FileClaim::Replaced, plain.ClaimMsgFile(folder, "CD", {{"senderid", "A"}}, "a", from("A"), &made));
  // The text is the new send's and no longer "cut off". The link count of 2 below shows that the
  // claim was replaced along with it, so claim and file are again one file.
  EXPECT_EQ("senderid: A\n\na\n", wextest::readFile(dir.file(folder + "/CD.msg")));
  EXPECT_EQ(2u, fs::hard_link_count(dir.file(folder + "/CD.msg")));

  // A file written before claims were kept is judged as before.
  ASSERT_TRUE(plain.SaveMsgFile(folder, "EF", {{"senderid", "A"}}, "old"));
  EXPECT_EQ(FileClaim::Taken, plain.ClaimMsgFile(folder, "EF", {{"senderid", "B"}}, "b", from("B")));
  EXPECT_FALSE(fs::exists(dir.file(folder + "/.ef.claim"))) << "a refused claim is taken back";
  // Had B's refused claim stayed behind, A's send would have met B's senderid there and been
  // refused too. Instead the old file is replaced and now has a claim, hence the two links.
  EXPECT_EQ(FileClaim::Replaced, plain.ClaimMsgFile(folder, "EF", {{"senderid", "A"}}, "new", from("A")));
  EXPECT_EQ(2u, fs::hard_link_count(dir.file(folder + "/EF.msg")));
}

// A job takes back only the files it made; a revoke only the files of its
// message, by what they hold.
TEST_F(MessageStoreTest, OnlyTheFilesAJobMadeOrAMessageHoldsAreRemoved) {
  const std::string folder = "T1/message/20240131";
  NoticeFile made;
  ASSERT_EQ(FileClaim::Created, plain.ClaimMsgFile(folder, "M1", {{"senderid", "A"}}, "x", nullptr, &made));
  EXPECT_TRUE(plain.RemoveMadeFile(made));
  EXPECT_TRUE(filesBelow(dir.path()).empty()) << "the file and its claim";
  // Fills the record again, for a file that is about to give way to another under the same name.
  ASSERT_EQ(FileClaim::Created, plain.ClaimMsgFile(folder, "M1", {{"senderid", "A"}}, "x", nullptr, &made));
  {
    // Held open, the first file's inode is not handed to the next.
    std::ifstream held(made.path);
    ASSERT_TRUE(plain.DeleteMsgFile(folder, "M1"));
    // Created, with no judge given, shows that DeleteMsgFile removed the claim as well; a name
    // still claimed would have given Taken.
    ASSERT_EQ(FileClaim::Created, plain.ClaimMsgFile(folder, "M1", {{"senderid", "B"}}, "y", nullptr));
  }
  // made.path exists again, so the path cannot decide: the removal has to tell the recorded file
  // from the one there now.
  EXPECT_FALSE(plain.RemoveMadeFile(made)) << "another message's file under the name since";
  EXPECT_EQ("senderid: B\n\ny\n", wextest::readFile(dir.file(folder + "/M1.msg")));

  auto ofSender = [](const std::string& sender) {
    return [sender](const MsgHeaders& h) { return h.count("senderid") && h.at("senderid") == sender; };
  };
  // The answers keep four cases apart: a file is there but the judge says it is not this
  // message's, it was removed, there was none, or the name itself was refused. The judge reads a
  // plain file through the compressed store.
  EXPECT_EQ(StoreRemoval::Another, zipped.RemoveMsgFileOf(folder, "M1", ofSender("A")));
  EXPECT_TRUE(fs::exists(dir.file(folder + "/M1.msg")));
  EXPECT_EQ(StoreRemoval::Removed, zipped.RemoveMsgFileOf(folder, "M1", ofSender("B")));
  EXPECT_EQ(StoreRemoval::Missing, zipped.RemoveMsgFileOf(folder, "M1", ofSender("B")));
  EXPECT_EQ(StoreRemoval::Failed, zipped.RemoveMsgFileOf(folder, "../M1", ofSender("B")));
  EXPECT_TRUE(filesBelow(dir.path()).empty()) << "the claim went with the file";

  // Notices: a command's notice never replaces one; what the job made it
  // takes back, and a revoke takes only its message's.
  ResponseBuffer f = newMessageNotice();
  std::vector<NoticeFile> notices;
  EXPECT_EQ((std::vector<FileClaim>{FileClaim::Created, FileClaim::Created}),
            plain.ClaimNotifyMsgs(825, "T1", "s", "U1", {"pc", "mob"}, "M1", f, SameNotice(), &notices));
  // One record for each platform claimed, in the order passed in, so notices[0] is the pc file and
  // notices[1] the mob file.
  ASSERT_EQ(2u, notices.size());
  EXPECT_EQ(noticePath("notice_mob"), notices[1].path);
  f = newMessageNotice();
  // The very same notice sent again is still refused, and the refusal on pc ends the run before
  // mob.
  EXPECT_EQ((std::vector<FileClaim>{FileClaim::Taken, FileClaim::Failed}),
            plain.ClaimNotifyMsgs(825, "T1", "s", "U1", {"pc", "mob"}, "M1", f, SameNotice()));
  auto command = [](uint16_t c) { return [c](const StoredNotice& n) { return n.command == c; }; };
  // The file holds 825, the command passed to the claim, although f.command_ is 800. That is why a
  // judge asking for 800 finds another message's notice.
  EXPECT_EQ(StoreRemoval::Another, plain.RemoveNotifyMsgOf("T1", "U1", "M1", "pc", command(800)));
  EXPECT_EQ(StoreRemoval::Removed, plain.RemoveNotifyMsgOf("T1", "U1", "M1", "pc", command(825)));
  EXPECT_EQ(StoreRemoval::Missing, plain.RemoveNotifyMsgOf("T1", "U1", "M1", "pc", command(825)));
  EXPECT_FALSE(plain.RemoveMadeFile(notices[0])) << "gone already";
  EXPECT_TRUE(plain.RemoveMadeFile(notices[1]));
  EXPECT_TRUE(filesBelow(dir.path()).empty());
}

TEST_F(MessageStoreTest, GroupForm) {
  // Group form leaves the body out of the file. The content-length header is still stored, so it
  // reads 3 with nothing after the empty line.
  const MessageStore group(dir.path(), StoreForm{false, StoredHeaderRule::Group, false});
  ResponseBuffer f = newMessageNotice();
  f.command_ = 804;
  f.headers_["msgflag"] = "0";
  f.headers_["msgtype"] = "0";
  ASSERT_TRUE(group.SaveNotifyMsg(804, "T1", "s", "U1", "pc", "M1", f));
  EXPECT_EQ("804 a b%20c\ncontent-length: 3\nmsgid: M1\n\n", wextest::readFile(noticePath("notice")))
      << "no body, no msgflag or msgtype of 0";
  // The same rule with compression keeps msgflag and msgtype even at 0, as the inflated text
  // shows. What is dropped therefore depends on both settings, and a change to one form needs a
  // check of the other.
  const MessageStore groupZip(dir.path(), StoreForm{true, StoredHeaderRule::Group, false});
  ASSERT_TRUE(groupZip.SaveNotifyMsg(804, "T1", "s", "U1", "mob", "M1", f));
  std::string inflated;
  ASSERT_TRUE(InflateStoredText(wextest::readFile(noticePath("notice_mob")), inflated));
  EXPECT_EQ("804 a b%20c\ncontent-length: 3\nmsgflag: 0\nmsgid: M1\nmsgtype: 0\n\n", inflated);
}

TEST_F(MessageStoreTest, WholeFileOrNone) {
  ASSERT_TRUE(WriteStoredFile(dir.file("a.nte"), "old", false));
  ASSERT_TRUE(WriteStoredFile(dir.file("a.nte"), "new", false));
  EXPECT_EQ("new", wextest::readFile(dir.file("a.nte")));
  // A write that cannot be put in place leaves nothing of itself behind.
  dir.write("busy.nte/inside", "x");
  EXPECT_FALSE(WriteStoredFile(dir.file("busy.nte"), "new", false));
  // The last argument decides about missing folders: false makes the write fail, true creates
  // made/deep first.
  EXPECT_FALSE(WriteStoredFile(dir.file("missing/a.nte"), "x", false));
  EXPECT_TRUE(WriteStoredFile(dir.file("made/deep/a.nte"), "x", true));
  auto files = filesBelow(dir.path());
  std::sort(files.begin(), files.end());
  // The exact list is the check that neither failed write left a temporary file and that busy.nte
  // kept its content.
  EXPECT_EQ((std::vector<std::string>{"a.nte", "busy.nte/inside", "made/deep/a.nte"}), files);
}

}  // namespace
