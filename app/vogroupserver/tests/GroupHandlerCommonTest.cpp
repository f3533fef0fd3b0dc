/*
 * Tests the shared base of the group handlers: the notice and message files it stores, the event
 * frames it sends and the jobs it posts. Probe keeps sent frames in a list and Poster reports from
 * a posted job, so neither needs a client link. The file tests run on a fixture that points the
 * process-wide configuration at a temporary folder and switches between plain and compressed
 * storage. The remaining tests compare helper results and whole frames, headers included, with
 * fixed tables.
 */
#include "GroupHandlerCommon.h"

#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GroupMsgText.h"
#include "common/MsgCodec.h"
#include "common/ServerConfig.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "core/TempDir.h"
#include "net/IoPools.h"

using namespace TorvikServer::VOGroupServer;
namespace nio = TorvikServer::WexNetIO;
namespace wc = TorvikServer::WexCommon;

namespace {

// A handler whose sends are kept instead of leaving on a link.
class Probe : public GroupHandlerCommon {
 public:
  Probe() : GroupHandlerCommon(ErrorReplyForm::Fresh) {}
  // Stores a copy of the frame, so later changes to the handler's reply buffer do not alter what
  // was recorded.
  void sendResponse() override { sent.push_back(*response()); }
  // Puts a request in place directly, without going through message handling. The Notify methods
  // that take no group info read the group's id and name from these parameters.
  void take(std::vector<std::string> params, std::map<std::string, std::string> headers) {
    auto r = std::make_shared<nio::RequestBuffer>();
    r->command_ = 400;
    r->params_ = std::move(params);
    r->headers_ = std::move(headers);
    request_buffer_ = r;
  }
  nio::ResponseBuffer& reply() { return *response_buffer_; }
  std::vector<nio::ResponseBuffer> sent;
};

// A handler with work after its reply: the job waits until the test has
// changed the handler's own buffers, then reports what its copies hold.
class Poster : public GroupHandlerCommon {
 public:
  Poster() : GroupHandlerCommon(ErrorReplyForm::Fresh) {}
  // The copy shares both promises with the handler it came from, so the test can open the gate and
  // read the result through the original.
  Poster(const Poster& from, JobCopy tag) : GroupHandlerCommon(from, tag), gate(from.gate), seen(from.seen) {}
  void take(const nio::RequestBufferPtr& r) { request_buffer_ = r; }
  void job() {
    // A promise hands out its future only once, so a Poster's job can be posted a single time.
    gate->get_future().wait();
    // Reads through request() and response(), the buffers of the object the job runs on. The at(0)
    // calls need one parameter in each buffer.
    seen->set_value({request()->params_.at(0), response()->params_.at(0),
                     std::to_string(request()->sequence_)});
  }
  void post() { postJob(&Poster::job); }
  nio::ResponseBuffer& reply() { return *response_buffer_; }
  // Held by shared pointer because the job may still need both promises after the Poster that
  // posted it is gone.
  std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<std::vector<std::string>>> seen =
      std::make_shared<std::promise<std::vector<std::string>>>();
};

std::string header(const nio::ResponseBuffer& f, const std::string& name) {
  auto it = f.headers_.find(name);
  return it == f.headers_.end() ? "<none>" : it->second;
}

// Each test gets a new fixture object and with it a folder of its own, so files of one test cannot
// satisfy another.
class GroupFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.dataPath = dir.path();
    config.IsZipMsgNte = 0;
  }
  // The configuration outlives the fixture: a test that ends with compression on must not pass it
  // to the next one.
  void TearDown() override { config.IsZipMsgNte = 0; }

  // The plain text of a file of either form.
  std::string textOf(const std::string& path) {
    // Content that does not look compressed, or does not inflate, is returned as it was read, so a
    // failed comparison shows the raw file.
    const std::string content = wextest::readFile(path);
    std::string plain;
    return wc::LooksCompressedStoredText(content) && wc::InflateStoredText(content, plain) ? plain : content;
  }

  wextest::TempDir dir{"group-files"};
  wc::ServerConfig& config = wc::ServerConfig::instance();
};

// Which headers a group file keeps, plain and compressed, for notices and
// message files alike.
TEST_F(GroupFilesTest, HeaderRuleOfBothForms) {
  // The last two columns say whether the header is kept in each form. Only the exact text "0"
  // makes the plain form drop msgflag or msgtype, in whatever letter case the name comes: "00" and
  // " 0" stay. Zero counts, passwords, empty values and names with an underscore at both ends are
  // dropped in both forms; "_ssid" has only the leading one and stays.
  const struct {
    const char* name;
    const char* value;
    bool plain, compressed;
  } cases[] = {
      {"msgflag", "0", false, true},   {"msgtype", "0", false, true},   {"MsgType", "0", false, true},
      {"msgflag", "1", true, true},    {"msgtype", "00", true, true},   {"msgtype", " 0", true, true},
      {"aenflag", "0", false, false},  {"attachment-count", "0", false, false},
      {"password", "x", false, false}, {"Password", "y", false, false}, {"_ssid_", "T1", false, false},
      {"_", "x", false, false},        {"_ssid", "T1", true, true},     {"subject", "", false, false},
  };
  for (bool compressed : {false, true}) {
    config.IsZipMsgNte = compressed ? 1 : 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + "=" + c.value + (compressed ? " compressed" : " plain"));
      Probe p;
      p.setCommand(804);
      p.addParam("G1");
      // Written straight into the header map, so the name reaches the file code in exactly the
      // case of the table.
      p.reply().headers_[c.name] = c.value;
      p.reply().headers_["msgid"] = "M1";
      // The ids go in as t1 and u1 while the file is looked for under T1 and U1.
      ASSERT_TRUE(p.SaveNotifyMsg(804, "t1", "sender", "u1", "pc", "M1"));
      const std::string notice = textOf(dir.file("T1/notice/U1/M1.nte"));
      wc::MsgHeaders headers = {{c.name, c.value}, {"msgid", "M1"}};
      ASSERT_TRUE(p.messageStore().SaveMsgFile("t1/message/20250303", "M1", headers, "body"));
      const std::string message = textOf(dir.file("T1/message/20250303/M1.msg"));
      // Files hold escaped values, so the expected line is escaped too; otherwise the " 0" row
      // would be searched for in the wrong form.
      const std::string line = std::string(c.name) + ": " + wc::EscapeMsgValue(c.value) + "\n";
      const bool kept = compressed ? c.compressed : c.plain;
      // The leading newline ties the match to a whole line, so the tail of a longer header name
      // cannot pass for the header. It works for notices because the command line always comes
      // first.
      EXPECT_EQ(kept, notice.find("\n" + line) != std::string::npos) << notice;
      // Without a leading newline this also matches a header at the very start of the message
      // file.
      EXPECT_EQ(kept, message.find(line) != std::string::npos) << message;
    }
  }
  // No header at all: the block is one empty line.
  config.IsZipMsgNte = 0;
  Probe p;
  ASSERT_TRUE(p.SaveNotifyMsg(804, "T1", "s", "U1", "mob", "M2"));
  // This Probe never had setCommand called, so the 804 in the file comes from the first argument.
  // The space after it stays even without parameters.
  EXPECT_EQ("804 \n\n", wextest::readFile(dir.file("T1/notice_mob/U1/M2.nte")));
}

TEST_F(GroupFilesTest, SaveNotifyMsg) {
  Probe p;
  p.setCommand(804);
  p.addParam("G1");
  p.addParam("a b");
  // The name is given in mixed case and expected as "msgid" in the file: header names are stored
  // in lower case.
  p.setProperty("MsgID", "M1");
  p.setProperty("_resource_type_", "3");
  p.setContent("the body is never stored");
  // One folder per platform, named from the ids upper-cased.
  ASSERT_TRUE(p.SaveNotifyMsg(804, "t1", "sender", "Bob", "pc", "M1"));
  // A successful save takes this header out of the reply, so it has to be set again before the
  // next save.
  EXPECT_EQ("<none>", header(p.reply(), "_resource_type_"));
  p.setProperty("_resource_type_", "3");
  ASSERT_TRUE(p.SaveNotifyMsg(804, "t1", "sender", "Bob", "mob", "M1"));
  // The space inside the second parameter is escaped, because a bare space separates parameters.
  // The text ends after the empty line: the content set above is left out.
  const std::string expected = "804 G1 a%20b\nmsgid: M1\n\n";
  EXPECT_EQ(expected, wextest::readFile(dir.file("T1/notice/BOB/M1.nte")));
  EXPECT_EQ(expected, wextest::readFile(dir.file("T1/notice_mob/BOB/M1.nte")));

  // An empty argument: nothing written, the reply untouched.
  const char* empty = "";
  // Each row empties one of the five arguments and keeps the others valid, so each check is proved
  // by itself.
  const struct {
    const char *tenant, *from, *receiver, *platform, *name;
  } refused[] = {{empty, "s", "U", "pc", "N"}, {"T1", empty, "U", "pc", "N"}, {"T1", "s", empty, "pc", "N"},
                 {"T1", "s", "U", empty, "N"}, {"T1", "s", "U", "pc", empty}};
  for (const auto& r : refused) {
    // Set anew for each row, since its survival is what shows that a refused call left the reply
    // alone.
    p.setProperty("_resource_type_", "3");
    EXPECT_FALSE(p.SaveNotifyMsg(804, r.tenant, r.from, r.receiver, r.platform, r.name));
    EXPECT_EQ("3", header(p.reply(), "_resource_type_"));
  }
  // Names that are not plain names, and web, which keeps no notices.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"..", "U", "N"}, {"T1", "a/b", "N"}, {"T1", "U", "../x"}, {"T1", "U", std::string("a\0b", 3)}}) {
    // The last row holds a zero byte inside the name; the explicit length 3 is needed, or the
    // string would end at "a".
    EXPECT_FALSE(p.SaveNotifyMsg(804, bad[0], "s", bad[1], "pc", bad[2]));
  }
  EXPECT_FALSE(p.SaveNotifyMsg(804, "T1", "s", "U", "web", "N"));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), dir.path()).string());
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"T1/notice/BOB/M1.nte", "T1/notice_mob/BOB/M1.nte"}), files)
      << "nothing else written, no temporary file left";

  // The compressed form reads back to the same text, with msgflag 0 kept.
  config.IsZipMsgNte = 1;
  p.setProperty("msgflag", "0");
  // Writes to the same path as the first save, so the compressed text must replace the plain file.
  ASSERT_TRUE(p.SaveNotifyMsg(804, "T1", "sender", "BOB", "pc", "M1"));
  const std::string stored = wextest::readFile(dir.file("T1/notice/BOB/M1.nte"));
  EXPECT_TRUE(wc::LooksCompressedStoredText(stored));
  EXPECT_EQ("804 G1 a%20b\nmsgflag: 0\nmsgid: M1\n\n", textOf(dir.file("T1/notice/BOB/M1.nte")));
  wc::StoredNotice read;
  ASSERT_TRUE(p.messageStore().LoadNotifyMsg(dir.file("T1/notice/BOB/M1.nte"), read));
  EXPECT_EQ(804, read.command);
  // Loading undoes the escaping: "a%20b" in the file is "a b" again.
  EXPECT_EQ((wc::MsgParams{"G1", "a b"}), read.params);
  EXPECT_EQ("", read.body);
}

// The text helpers the group files and notices stand on.
TEST(GroupTextHelpers, Table) {
  // One pass over three escapes: %20 becomes a space, %% a single percent sign and %0A a line
  // feed.
  EXPECT_EQ("a b%c\n", wc::UnescapeMsgValue("a%20b%%c%0A"));
  // Hex digits count in either case: 4a and 4A are both 74, the letter J.
  EXPECT_EQ("J", wc::UnescapeMsgValue("%4a"));
  EXPECT_EQ("J", wc::UnescapeMsgValue("%4A"));
  // A percent sign too near the end fails without throwing: an empty text.
  EXPECT_NO_THROW(wc::UnescapeMsgValue("ab%"));
  // The whole text is given up, not just its broken tail: "ab" is not returned.
  EXPECT_EQ("", wc::UnescapeMsgValue("ab%"));
  EXPECT_EQ("", wc::UnescapeMsgValue("ab%4"));
  // Holds only if escaping also encodes the percent sign; otherwise "%20" would come back as a
  // space.
  EXPECT_EQ("%20", wc::UnescapeMsgValue(wc::EscapeMsgValue("%20")));
  EXPECT_EQ("T1/message/20250303", wc::MessageFolder("t1", "20250303"));
  EXPECT_EQ(0, wc::CompareNoCase("AbC", "aBc"));
  // When one text is the beginning of the other, the shorter sorts first.
  EXPECT_LT(wc::CompareNoCase("ab", "abc"), 0);
  // The argument is a device type, not a platform name: "mob" is no way to ask for the mobile
  // platform and yields "pc".
  EXPECT_EQ("pc", wc::platformOfDeviceType("mob"));
}

TEST(GroupPostedJob, RunsOnCopiesOfTheRequestAndTheReply) {
  wextest::startIoPools();
  auto request = std::make_shared<nio::RequestBuffer>();
  request->command_ = 419;
  request->sequence_ = 7;
  request->params_ = {"G1"};
  // The Poster lives only inside this lambda. The future returned from it stays usable, because
  // the job's copy also holds the promise.
  auto seen = [&] {
    Poster p;
    // The handler shares this request by pointer, so the changes made below reach its own buffer
    // and would show in a job that had not copied it.
    p.take(request);
    p.addParam("M1");
    p.post();
    // The handler goes on with its own buffers, and ends, before the job runs.
    request->params_[0] = "changed";
    request->sequence_ = 8;
    p.reply().params_[0] = "changed";
    // Opened only after all three changes, so the job cannot read its values before them.
    p.gate->set_value();
    return p.seen->get_future();
  }();
  // The bounded wait turns a job that never runs into a failure instead of a hanging test.
  ASSERT_EQ(std::future_status::ready, seen.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ((std::vector<std::string>{"G1", "M1", "7"}), seen.get());
}

TEST(GroupNotices, OtherPlatformsMask) {
  // The masks combine as bits: "6" gives 3, which is 1 and 2 together. An empty or unknown type is
  // treated like "1".
  const std::map<std::string, int32_t> cases = {{"1", 2}, {"4", 1}, {"5", 1}, {"6", 3}, {"", 2}, {"pc", 2}};
  for (const auto& c : cases) EXPECT_EQ(c.second, OtherPlatformsMask(c.first)) << c.first;
}

// Every event word's frame: its parameters after the word, its own headers
// and the mask; each receiver's frame has a sequence of its own.
TEST(GroupNotices, EveryWordFramed) {
  // Every field has a distinct text where it matters, so a swapped parameter shows up in the
  // comparison.
  GroupEventInfo info;
  info.groupId = "G1";
  info.groupName = "Team";
  info.createDate = "100";
  info.personId = "owner";
  info.personName = "Owner Name";
  info.personTenant = "T1";
  info.groupType = "1";
  info.description = "desc";
  info.picture = "pic";
  info.note = "note";
  info.flag = "0";
  info.userCount = "200";
  info.status = "1";
  using Headers = std::map<std::string, std::string>;
  using Params = std::vector<std::string>;
  // Each row calls one method and lists the parameters after the event word, the headers besides
  // the common ones and the mask. "<now>" marks a time taken during the call. ERA appears twice: a
  // member who quits is named by the arguments, removed members by the request's header.
  const struct {
    const char* word;
    std::function<void(Probe&)> send;
    Params params;
    Headers own;
    int mask;
  } cases[] = {
      {"EGC", [&](Probe& p) { p.NotifyGroupCreated("bob", "T1", "777", info, 2, 5); },
       {"G1", "Team", "100", "owner", "T1", "Owner Name", "777", "200", "5"},
       {{"type", "1"}, {"desc", "desc"}, {"pic", "pic"}, {"note", "note"}, {"flag", ""}, {"_opertime_", "777"}},
       2},
      {"NUA", [&](Probe& p) { p.NotifyAddedToGroup("bob", "T1", "777", info, 5); },
       {"G1", "Team", "100", "owner", "T1", "Owner Name", "777", "200", "5"},
       {{"type", "1"}, {"desc", "desc"}, {"pic", "pic"}, {"note", "note"}, {"flag", ""}, {"_opertime_", "777"}},
       3},
      {"EGF", [&](Probe& p) { p.NotifyGroupDisbanded("bob", "T1", info, 1); }, {"G1", "Team", "<now>"}, {}, 1},
      {"EGM", [&](Probe& p) { p.NotifyGroupModified("bob", "T1", "777", info, 3); },
       {"G1", "Team", "777"},
       {{"desc", "desc"}, {"pic", "pic"}, {"note", "note"}, {"flag", "0"}, {"status", "1"}, {"_opertime_", "777"}},
       3},
      {"EGT", [&](Probe& p) { p.NotifyOwnerChanged("bob", "T1", info, 3); },
       {"G1", "Team", "owner", "T1", "Owner Name", "<now>"},
       {{"desc", "desc"}, {"pic", "pic"}, {"note", "note"}, {"flag", "0"}},
       3},
      {"ERA", [&](Probe& p) { p.NotifyMemberQuit("bob", "T1", "leaver", "T9", "777", 3); },
       {"RG", "RName", "777"},
       {{"ssids", "T9"}, {"ssid1_userinfos", "leaver"}, {"_opertime_", "777"}},
       3},
      {"ERA", [&](Probe& p) { p.NotifyMembersRemoved("bob", "T1", "777", 3); },
       {"RG", "RName", "777"},
       {{"ssids", "T1"}, {"ssid1_userinfos", "u1;Ann|u2;Bob"}, {"_opertime_", "777"}},
       3},
      {"EUA", [&](Probe& p) { p.NotifyMembersAdded("bob", "T1", "777", 2); },
       {"RG", "RName", "777"},
       {{"ssids", "T1"}, {"ssid1_userinfos", "u1;Ann|u2;Bob"}, {"_opertime_", "777"}},
       2},
      {"NNC", [&](Probe& p) { p.NotifyGroupNoticeChanged("bob", "T1", "N1", "777", info, 3); },
       {"G1", "Team", "N1", "777"},
       {{"notice", "note"}},
       3},
      {"NNN", [&](Probe& p) { p.NotifyMemberNickChanged("T1", "bob", 3, "G1", "Team", "m1", "Nick", "777", "act"); },
       {"G1", "Team", "m1", "Nick", "777", "act"},
       {},
       3},
      {"NRA", [&](Probe& p) { p.NotifyRemovedFromGroup("bob", "T1", "777"); },
       {"RG", "RName", "777"},
       {{"_opertime_", "777"}},
       3},
      {"NRO", [&](Probe& p) { p.NotifyMemberRoleChanged("bob", "T1", "1", info, 3); },
       {"G1", "Team", "1"},
       {{"users", "u1,u2"}},
       3},
  };
  uint32_t lastSequence = 0;
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Probe p;
    // RG and RName differ from the G1 and Team of info, so each frame shows which source its group
    // came from.
    p.take({"RG", "RName"}, {{"ssid1_userinfos", "u1;Ann|u2;Bob"}, {"users", "u1,u2"}});
    c.send(p);
    ASSERT_EQ(1u, p.sent.size());
    const nio::ResponseBuffer& f = p.sent[0];
    EXPECT_EQ(803, f.command_);
    EXPECT_EQ(0, f.flag_);
    if (!first) {
      // Compares neighbouring frames only; there is none before the first.
      EXPECT_NE(lastSequence, f.sequence_);
    }
    first = false;
    lastSequence = f.sequence_;
    ASSERT_EQ(c.params.size() + 1, f.params_.size());
    EXPECT_EQ(c.word, f.params_[0]);
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      if (c.params[i] == "<now>") {
        // The clock value cannot be predicted, so only its scale is checked: a time in
        // milliseconds, about 1.7e12, would fail.
        EXPECT_GT(std::stoll(f.params_[i + 1]), 1600000000000000LL);
      } else {
        EXPECT_EQ(c.params[i], f.params_[i + 1]) << i;
      }
    }
    Headers expected = c.own;
    expected["_ssid_"] = "T1";
    expected["_userid_"] = "bob";
    expected["_resource_type_"] = std::to_string(c.mask);
    // Compares the complete header set, so a request header that leaks into the frame fails as
    // well as a missing one.
    EXPECT_EQ(expected, Headers(f.headers_.begin(), f.headers_.end()));
  }
  // 826 for the acting user's other devices.
  Probe p;
  // Platform 5 leads to the mask 1 expected below, as in the mask table; _platform_ itself must
  // not be passed on.
  p.take({}, {{"_userid_", "alice"}, {"_ssid_", "T1"}, {"_platform_", "5"}, {"data", "G1,1;G2,0"}});
  // Only builds the frame in the reply buffer, which is why it is read from there and not from the
  // sent list.
  p.BuildShieldingNotice();
  const nio::ResponseBuffer& f = p.reply();
  EXPECT_EQ(826, f.command_);
  EXPECT_EQ(0, f.flag_);
  ASSERT_EQ(1u, f.params_.size());
  EXPECT_GT(std::stoll(f.params_[0]), 1600000000000000LL);
  EXPECT_EQ((Headers{{"_userid_", "alice"}, {"_ssid_", "T1"}, {"data", "G1,1;G2,0"}, {"_resource_type_", "1"}}),
            Headers(f.headers_.begin(), f.headers_.end()));
  EXPECT_FALSE(p.NotifyShieldingChanged()) << "no login server linked: nothing sent";
}

}  // namespace
