// The document-store session through the automation layer against the
// document peer: login, roots, folders, the simple commands, free commands,
// uploads and downloads with progress, and a second user.
#include <gtest/gtest.h>

#include <functional>

#include "WexComPeers.h"
#include "WexComRig.h"
#include "core/TempDir.h"

namespace wextest {
namespace {

using wd::DispatchPtr;
using wd::S_FALSE;
using wd::S_OK;
using wd::Variant;

// Drives one document session through its automation methods against an in-process peer and checks
// both sides: what the caller gets back, and what the peer recorded under each command word. The
// peer is filled with users, roots and nodes before the session exists, and each test has to log
// in before the calls that depend on the user's id and roles. Failures are scripted with failNext,
// which hits one request, so the same call can be repeated and succeed. The last error code lives
// in the session and outlasts later successes, so tests read it right after the call they mean.
class WexComDocumentTest : public ::testing::Test {
 protected:
  // Root 1 is added twice, with bits 1 and 4, to give the root list something to merge. Docs has
  // to be added before readme.txt, because its id is the file's parent. The seven bytes of "read
  // me" are the size the folder listing must report.
  void SetUp() override {
    WexComRig::instance().setTimeouts(5000, 5000);
    peer_.addUser("li", {"secret", 42, "Li Lei", "r1;r2"});
    peer_.addUser("wang", {"pw2", 43, "Wang", "w"});
    peer_.addRoot(1, "Personal", 1);
    peer_.addRoot(1, "Personal", 4);
    peer_.addRoot(2, "Team", 2);
    docs_ = peer_.addNode(105, 102, 1, "Docs");
    readme_ = peer_.addNode(100, 105, docs_, "readme.txt", dir_.write("readme.txt", "read me"));
    peer_.addShared(readme_);
    session_ = WexComRig::instance().create("WexCom.ADSyncSession");
  }

  // Gives 1 on success and 0 on refusal. It works on the one shared session, so a second call
  // replaces the user of the first instead of opening another session.
  int32_t login(const std::string& user, const std::string& password) {
    return call(session_, u"Login", {Variant(loginInfo(peer_.port(), user, password))}).asLong();
  }
  // Reading the code does not reset it: the table test reads it after the failure and again after
  // the success, and expects the same number.
  int32_t lastError() { return call(session_, u"GetLastErrorCode").asLong(); }

  // Members are destroyed in reverse order, so the session is released first, then the peer stops,
  // and the folder with the peer's file goes last. Keep this order when adding members.
  TempDir dir_{"wexcom-e2e-doc"};
  DocumentPeer peer_;
  int32_t docs_ = 0, readme_ = 0;
  DispatchPtr session_;
};

// Reads by index from 0 to count - 1, so the list's own order is kept and an empty list gives an
// empty vector. It leaves the FindNextFile position alone, which the folder test relies on when it
// calls FindNextFile afterwards.
std::vector<std::u16string> names(const DispatchPtr& list) {
  std::vector<std::u16string> out;
  const int32_t n = call(list, u"GetItemCount").asLong();
  for (int32_t i = 0; i < n; ++i) out.push_back(call(list, u"GetItemName", {i}).asString());
  return out;
}

TEST_F(WexComDocumentTest, LoginRootsAndFolders) {
  EXPECT_EQ(0, login("li", "wrong"));
  EXPECT_EQ(1001, lastError());
  // Taken before the next login, so these are the parameters of the refused attempt.
  auto duse = peer_.peer().take("DUSE");
  EXPECT_EQ((std::vector<std::string>{"L", "NON", "li", "wrong"}), duse->params) << "the password as the server reads it";
  EXPECT_EQ(1, login("li", "secret"));
  EXPECT_EQ(1001, lastError()) << "a success clears nothing";
  const DispatchPtr info = call(session_, u"GetLoginInfo").asObject();
  EXPECT_EQ(42, call(info, u"GetUserID").asLong());
  EXPECT_EQ(u"Li Lei", call(info, u"UserName").asString());

  // This call only reports success; the roots it fetched are then handed out by GetRootInfo, so
  // the two must stay in this order.
  EXPECT_EQ(1, call(session_, u"ListMyRootInfo").asLong());
  const DispatchPtr roots = call(session_, u"GetRootInfo").asObject();
  EXPECT_EQ((std::vector<std::u16string>{u"Personal", u"Team"}), names(roots));
  // Three roots were added but two names come back; the bits of the repeated one are joined, 1 | 4
  // = 5.
  EXPECT_EQ(5, call(roots, u"GetItemAce", {0}).asLong()) << "a root named twice unites its bits";
  EXPECT_EQ("r1;r2", peer_.peer().take("DLRI")->header("roles"));

  // 102 and 1 are the class and id of the parent that Docs was added under; the next listing uses
  // 105 and docs_ in the same way to go one level down.
  const DispatchPtr top = call(session_, u"ListDirByID", {102, 1, 0}).asObject();
  ASSERT_TRUE(top);
  EXPECT_EQ((std::vector<std::u16string>{u"Docs"}), names(top));
  EXPECT_EQ(1, call(top, u"IsDirectory", {0}).asLong());
  EXPECT_EQ(docs_, call(top, u"GetItemID", {0}).asLong());
  const DispatchPtr inside = call(session_, u"ListDirByID", {105, docs_, 0}).asObject();
  EXPECT_EQ((std::vector<std::u16string>{u"readme.txt"}), names(inside));
  // The first call yields the first entry, here the only one.
  const DispatchPtr view = call(inside, u"FindNextFile").asObject();
  EXPECT_EQ(7, call(view, u"nFileSize").asLongLong());
  EXPECT_EQ(100, call(view, u"nClassID").asLong());
  const DispatchPtr shared = call(session_, u"ListMyShare").asObject();
  EXPECT_EQ((std::vector<std::u16string>{u"readme.txt"}), names(shared));
  auto dlus = peer_.peer().take("DLUS");
  EXPECT_EQ("42", dlus->header("userid"));
  EXPECT_EQ("r1;r2", dlus->header("roles"));
}

// Runs every row twice, first refused and then accepted, so one table covers the request sent, the
// value returned on failure, the error code and the value returned on success.
TEST_F(WexComDocumentTest, TheSimpleCommands) {
  ASSERT_EQ(1, login("li", "secret"));
  using Check = std::function<bool(const Variant&)>;
  const Check one = [](const Variant& v) { return v.asLong() == 1; };
  const Check positive = [](const Variant& v) { return v.asLong() > 0; };
  // The text is captured by value, because the returned check outlives the argument it was made
  // from.
  const auto body = [](const std::string& text) {
    return Check([text](const Variant& v) { return v.asString() == u16(text); });
  };
  const auto equals = [](int32_t n) { return Check([n](const Variant& v) { return v.asLong() == n; }); };
  struct Case {
    const char16_t* method;
    std::vector<Variant> args;
    std::string word;
    // Only the listed headers are compared; others the command carries pass unnoticed unless the
    // expected body names them.
    std::map<std::string, std::string> sent;  // headers the command carries
    Check ok;
    // What the method returns when refused: 0, -1 or an empty text, depending on the method.
    Variant failure;
  };
  // ExistFile expects the id of readme.txt, so it stands before the rows that rename and remove
  // that file. Several rows expect values that are not among their arguments, such as userid 42 or
  // the roles, which shows that they come from the login. DLFA serves two methods, told apart by
  // flag 1 and flag 2.
  const std::vector<Case> cases = {
      {u"CreateFolderByID", {102, 1, 105, u"New Folder"}, "DCRD", {{"pclassid", "102"}, {"pobjid", "1"}, {"classid", "105"}}, positive, Variant(0)},
      {u"ReNameFolderByID", {105, docs_, u"Renamed"}, "DRND", {{"newname", "Renamed"}}, one, Variant(0)},
      {u"ExistFile", {105, docs_, u"readme.txt"}, "DEXF", {{"filename", "readme.txt"}}, equals(readme_), Variant(0)},
      {u"ReNameFileByID", {readme_, u"new.txt"}, "DRNF", {{"newname", "new.txt"}}, one, Variant(0)},
      {u"RemoveFileByID", {100, readme_, 1}, "DRMF", {{"classid", "100"}, {"flag", "1"}}, one, Variant(0)},
      {u"RemoveFolderByID", {105, docs_, 1}, "DRMD", {{"classid", "105"}, {"flag", "1"}}, one, Variant(0)},
      {u"NewPersonalRoot", {u"ignored"}, "DNPR", {{"userid", "42"}, {"username", "Li Lei"}}, positive, Variant(0)},
      {u"ListFileSubscibe", {5, 9}, "DFSB", {{"classid", "5"}, {"objid", "9"}}, body("DFSB:classid=5;objid=9"), Variant(u"")},
      {u"ListFileVerInfo", {5, 9}, "DLFV", {{"objid", "9"}}, body("DLFV:classid=5;objid=9"), Variant(u"")},
      {u"GetFileAttrib", {5, 9}, "DLFA", {{"flag", "1"}}, body("DLFA:classid=5;flag=1;objid=9"), Variant(u"")},
      {u"GetFileSubscribe", {5, 9}, "DGFS", {{"userid", "42"}}, equals(2), Variant(-1)},
      {u"SetFileSubscribe", {5, 9, 3}, "DSFS", {{"loginname", "li"}, {"username", "Li Lei"}, {"flag", "3"}}, one, Variant(0)},
      {u"GetFileInfoToUpdate", {5, 9}, "DFUI", {{"classid", "5"}}, body("DFUI:classid=5;objid=9"), Variant(u"")},
      {u"GetMyItemAce", {5, 9}, "DGIA", {{"roles", "r1;r2"}, {"userid", "42"}}, equals(7), Variant(0)},
      {u"ShareItem", {u"n", 5, 9, 1, 2, u"h n", 4, 8}, "DSHI", {{"name", "n"}, {"hsitemname", "h n"}, {"power", "4"}, {"unpower", "8"}}, one, Variant(0)},
      {u"SendFileToUse", {5, 9, u"wang;zhang", u"hello"}, "DSNF", {{"password", "secret"}, {"receivers", "wang;zhang"}, {"msg", "hello"}}, one, Variant(0)},
      {u"GetBackupPlan", {}, "DLBP", {{"loginname", "li"}}, body("DLBP:loginname=li;userid=42"), Variant(u"")},
      {u"GetDissoFileAttrib", {3, u"/d/x"}, "DLFA", {{"filepath", "/d/x"}, {"flag", "2"}}, body("DLFA:filepath=/d/x;flag=2"), Variant(u"")},
      {u"ListPowerItem", {5, 9}, "DLIP", {{"objid", "9"}}, body("DLIP:classid=5;objid=9"), Variant(u"")},
      {u"SetItemPower", {5, 9, 1, 2, u"h", 4, 8}, "DSIP", {{"power", "4"}, {"hsitemid", "2"}}, one, Variant(0)},
      {u"RemoveItemPower", {5, 9, 1, 2}, "DRIP", {{"hsitemtype", "1"}}, one, Variant(0)},
      {u"SetItemState", {5, 9, 6}, "DSIS", {{"state", "6"}}, one, Variant(0)},
  };
  // Adding or removing a row means changing this count too.
  ASSERT_EQ(22u, cases.size());
  // Incremented before each use, so the rows get 501 to 522. A different code per row means that
  // one left over from the row before cannot pass.
  int32_t code = 500;
  for (const Case& c : cases) {
    // Narrows the UTF-16 name unit by unit for the messages, which loses nothing as the method
    // names are ASCII.
    const std::string name(c.method, c.method + std::char_traits<char16_t>::length(c.method));
    peer_.failNext(c.word, ++code);
    const Variant failed = call(session_, c.method, c.args);
    // Compared as a number and, next, as text, since the expected failure may be of either kind.
    EXPECT_EQ(c.failure.asLongLong(), failed.asLongLong()) << name;
    EXPECT_EQ(c.failure.asString(), failed.asString()) << name;
    EXPECT_EQ(code, lastError()) << name;
    // The headers are checked on the refused request, which is as complete as an accepted one.
    auto sent = peer_.peer().take(c.word);
    ASSERT_TRUE(sent) << name;
    for (const auto& h : c.sent) EXPECT_EQ(h.second, sent->header(h.first)) << name << " " << h.first;
    if (c.word == "DCRD") {
      EXPECT_EQ((std::vector<std::string>{"New Folder"}), sent->params) << "a parameter, not a property";
    }
    // The row passes 8 as its last argument, as ShareItem does, but only ShareItem sends it on.
    // The map itself is asked, so that a header sent with an empty value would be noticed.
    if (c.word == "DSIP") {
      EXPECT_FALSE(sent->headers.count("unpower")) << "SetItemPower sends no UnPower";
    }
    const Variant ok = call(session_, c.method, c.args);
    EXPECT_TRUE(c.ok(ok)) << name;
    EXPECT_EQ(code, lastError()) << name << ": a success keeps the last error code";
    // Drops the accepted request, so that a later row with the same word, as with DLFA, takes its
    // own.
    peer_.peer().take(c.word);
  }
}

TEST_F(WexComDocumentTest, FreeCommands) {
  ASSERT_EQ(1, login("li", "secret"));
  const DispatchPtr cmd = WexComRig::instance().create("WexCom.WexCmd");
  // With an argument CmdName sets the word; without one, as on the reply below, it reads it.
  call(cmd, u"CmdName", {u"DGIA"});
  call(cmd, u"AddParamStr", {u"a b"});
  call(cmd, u"SetProp", {u"ClassID", u"5"});
  call(cmd, u"SetCmdID", {u"9"});
  const DispatchPtr reply = call(session_, u"DoCmd", {Variant(cmd)}).asObject();
  ASSERT_TRUE(reply);
  EXPECT_EQ(u"DGIA", call(reply, u"CmdName").asString());
  EXPECT_EQ(u"OK", call(reply, u"GetParamStr", {0}).asString());
  // The same 7 that GetMyItemAce returns, here read from the reply's property.
  EXPECT_EQ(u"7", call(reply, u"GetProp", {u"Ace"}).asString());
  auto sent = peer_.peer().take("DGIA");
  EXPECT_EQ((std::vector<std::string>{"a b"}), sent->params);
  EXPECT_EQ("5", sent->header("classid"));
  EXPECT_FALSE(sent->headers.count("cmdid")) << "the command id stays in the object";

  // The command object is sent a second time unchanged. A refusal still gives a reply object,
  // named ERR, with the code as its second parameter.
  peer_.failNext("DGIA", 77);
  const DispatchPtr err = call(session_, u"DoCmd", {Variant(cmd)}).asObject();
  EXPECT_EQ(u"ERR", call(err, u"CmdName").asString());
  EXPECT_EQ(u"77", call(err, u"GetParamStr", {1}).asString());
  EXPECT_EQ(0, lastError()) << "free commands leave the last error code";
}

TEST_F(WexComDocumentTest, UploadsAndDownloadsWithProgress) {
  ASSERT_EQ(1, login("li", "secret"));
  Notices notices;
  // Two blocks of 1024 bytes, so the running totals reported are 1024 and 2048.
  const std::string file = dir_.write("two.bin", std::string(2048, 'u'));
  // With an empty name the file's own name is used, as the notice shows. The 99 and "up" come back
  // in each notice's owner and userParam.
  const int32_t id = call(session_, u"UploadFile", {1, 105, docs_, 0, u16(file), u"", Variant(int64_t{99}), 4, u"up"}).asLong();
  EXPECT_GT(id, 0);
  EXPECT_EQ((std::vector<uint64_t>{1024, 2048}), notices.done());
  EXPECT_EQ(99u, notices.list.back().owner);
  EXPECT_EQ("two.bin", notices.list.back().name);
  EXPECT_EQ("up", notices.list.back().userParam);

  // Cleared so that the checks below see only their own transfers. An empty file is stored and
  // gets an id, but reports no progress.
  notices.list.clear();
  const std::string empty = dir_.write("empty.bin", "");
  EXPECT_GT(call(session_, u"UploadFile", {1, 105, docs_, 0, u16(empty), u"", 99, 4, u""}).asLong(), 0);
  EXPECT_TRUE(notices.list.empty());

  const std::string target = dir_.file("down.bin");
  EXPECT_EQ(1, call(session_, u"DownloadFileByID", {1, 100, id, u16(target), 0, 99, 4, u"down"}).asLong());
  EXPECT_EQ(std::string(2048, 'u'), readFile(target));
  EXPECT_EQ((std::vector<uint64_t>{1024, 2048}), notices.done());
  EXPECT_EQ("down", notices.list.back().userParam);

  // Overwriting returns 1, not an id; the target's id travels as objid.
  EXPECT_EQ(1, call(session_, u"UploadFileByID", {1, 100, id, 0, u16(file), u"", 0, 0, u""}).asLong());
  EXPECT_EQ(1, call(session_, u"UploadDissoFile", {1, 0, u16(file), u"data.bin", u"/data", 0, 0, u""}).asLong());
  // Uploads of all kinds use DUPF: 0 is two.bin, 1 the empty file, 2 the overwrite and 3 the
  // upload to a path. The size is asserted first because the next lines index into the list.
  auto over = peer_.peer().requests("DUPF");
  ASSERT_EQ(4u, over.size());
  EXPECT_EQ(std::to_string(id), over[2].header("objid"));
  EXPECT_EQ("data.bin", over[3].header("filename"));

  // Transfer failures set the last error code from the server's "ERR".
  peer_.failNext("DUPF", 409);
  EXPECT_EQ(0, call(session_, u"UploadDissoFile", {1, 0, u16(file), u"", u"", 0, 0, u""}).asLong());
  EXPECT_EQ(409, lastError());
  peer_.failNext("DDNF", 410);
  EXPECT_EQ(0, call(session_, u"DownloadFileByID", {1, 100, id, u16(dir_.file("no.bin")), 0, 0, 0, u""}).asLong());
  EXPECT_EQ(410, lastError());
  EXPECT_TRUE(readFile(dir_.file("no.bin")).empty());
}

TEST_F(WexComDocumentTest, ASecondLoginAsAnotherUser) {
  ASSERT_EQ(1, login("li", "secret"));
  // No logout comes between the two; the id and roles of the first user must be gone entirely.
  ASSERT_EQ(1, login("wang", "pw2"));
  EXPECT_EQ(43, call(call(session_, u"GetLoginInfo").asObject(), u"GetUserID").asLong());
  call(session_, u"GetMyItemAce", {5, 9});
  auto dgia = peer_.peer().take("DGIA");
  EXPECT_EQ("43", dgia->header("userid"));
  EXPECT_EQ("w", dgia->header("roles"));
  // A failed login sends no roles of an earlier one.
  EXPECT_EQ(0, login("wang", "bad"));
  // The command is still sent after the refused login, but with user id 0 and empty roles instead
  // of wang's 43 and "w".
  call(session_, u"GetMyItemAce", {5, 9});
  dgia = peer_.peer().take("DGIA");
  EXPECT_EQ("", dgia->header("roles"));
  EXPECT_EQ("0", dgia->header("userid"));
}

}  // namespace
}  // namespace wextest
