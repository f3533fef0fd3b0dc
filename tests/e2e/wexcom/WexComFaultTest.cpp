// Faults of the peer, over the families of methods: nothing listening,
// silence, closes at accept, mid-reply and mid-upload, a body cut short, a
// reply one byte per write, two replies in one write, an unterminated line,
// broken lengths, and a command word no buffer holds. Every failure comes
// back at once or after the shortened time-out, with no file left and no
// signal raised.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "WexComPeers.h"
#include "WexComRig.h"
#include "core/TempDir.h"

namespace wextest {
namespace {

using wd::DispatchPtr;
using wd::Variant;

// Checks how client calls end when the peer misbehaves. Each family pairs a command word and a
// valid reply with a call that tells whether the result matches that reply, and the main test
// crosses all seven families with nine faults, using a new peer and session for each of the 63
// pairs. The other tests cover a reply line without an end, a peer that closes during an upload,
// and a command word too long to send. All share the rig's time-outs, which the fixture shortens
// before each test and sets back afterwards.
struct Family {
  const char* name;
  std::vector<std::string> words;  // what the peer is scripted for
  std::string reply;               // a valid reply
  bool messaging;
  std::function<bool(const DispatchPtr& session, const TempDir& dir)> succeeds;
};

// Each reply is a command line, optional headers, a blank line and a body of exactly
// content-length bytes. The message and count families use Invoke directly, so a result other than
// S_OK counts as a plain failure there.
std::vector<Family> families() {
  const std::string list = "<FSList><FSML><FILE Name=\"a\"/></FSML></FSList>";
  return {
      {"simple command", {"DRMF"}, "DRMF OK\n\n", false,
       [](const DispatchPtr& s, const TempDir&) { return call(s, u"RemoveFileByID", {100, 5, 0}).asLong() == 1; }},
      {"list", {"DLSD"}, "DLSD\ncontent-length:" + std::to_string(list.size()) + "\n\n" + list, false,
       [](const DispatchPtr& s, const TempDir&) {
         // A failed listing may give no object, so the pointer is tested before the count is
         // asked.
         const DispatchPtr l = call(s, u"ListDirByID", {105, 1, 0}).asObject();
         return l && call(l, u"GetItemCount").asLong() == 1;
       }},
      {"upload", {"DUPF"}, "DUPF OK\nfileid:5\n\n", false,
       [](const DispatchPtr& s, const TempDir& dir) {
         // The 5 is the fileid of the scripted reply, so a made-up id would not pass.
         return call(s, u"UploadFile", {1, 105, 1, 0, u16(dir.file("up.bin")), u"", 0, 0, u""}).asLong() == 5;
       }},
      {"download", {"DDNF"}, "DDNF OK\ncontent-length:4\n\nabcd", false,
       [](const DispatchPtr& s, const TempDir& dir) {
         // Both the result and the file's content must be right; a return of 1 with a damaged file
         // counts as a failure.
         return call(s, u"DownloadFileByID", {1, 100, 5, u16(dir.file("down.bin")), 0, 0, 0, u""}).asLong() == 1 &&
                readFile(dir.file("down.bin")) == "abcd";
       }},
      {"message", {"MSG"}, "MSG M1\nscmderid:S\n\n", true,
       [](const DispatchPtr& s, const TempDir&) {
         const DispatchPtr m = WexComRig::instance().create("WexCom.WexMsg");
         Variant r;
         return s->Invoke(u"SendMsg", {Variant(m)}, &r) == wd::S_OK && r.asLong() == 1;
       }},
      {"web file", {"GET"}, "HTTP/1.1 200 OK\ncontent-length:4\n\nabcd", true,
       [](const DispatchPtr& s, const TempDir& dir) {
         return call(s, u"DownWexWebFile", {u"/M1/a", u16(dir.file("web.bin")), 0, 0}).asLong() == 1 &&
                readFile(dir.file("web.bin")) == "abcd";
       }},
      {"count", {"CUS"}, "CUS 5\n\n", true,
       [](const DispatchPtr& s, const TempDir&) {
         Variant r;
         return s->Invoke(u"GetOnlineUsers", {}, &r) == wd::S_OK && r.asLong() == 5;
       }},
  };
}

class WexComFaultTest : public ::testing::Test {
 protected:
  // The 300 ms keep a silent peer well below the three seconds the main test allows.
  void SetUp() override {
    WexComRig::instance().setTimeouts(2000, 300);
    dir_.write("up.bin", std::string(20000, 'u'));
  }
  // The rig is a single instance shared between tests, so the short limits would otherwise stay in
  // force for whichever test runs next.
  void TearDown() override { WexComRig::instance().setTimeouts(10000, 60000); }

  // The login's result is not looked at, since under some faults it cannot succeed; the family's
  // own call is what is judged.
  DispatchPtr session(const Family& f, uint16_t port) {
    const DispatchPtr s =
        WexComRig::instance().create(f.messaging ? "WexCom.WexSyncSession" : "WexCom.ADSyncSession");
    call(s, u"Login", {Variant(loginInfo(port))});
    return s;
  }
  // The files of the folder besides the upload's source.
  std::vector<std::string> leftovers() {
    // Names are collected first and deleted by the caller later, so the folder does not change
    // while it is being read.
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.path().c_str());
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' && std::string(e->d_name) != "up.bin") names.push_back(e->d_name);
    ::closedir(d);
    return names;
  }

  TempDir dir_{"wexcom-e2e-fault"};
};

TEST_F(WexComFaultTest, EveryFamilyMeetsEveryFault) {
  struct Fault {
    const char* name;
    std::function<TextPeer::Action(const Family&)> action;  // null: the peer is set up otherwise
    bool succeeds;
    bool closeAtAccept = false;
    bool nothingListening = false;
  };
  // Keeps the first of the two newlines: "DRMF OK\n\n" becomes "DRMF OK\n", a finished line
  // without the blank line that ends the headers.
  const auto head = [](const Family& f) { return f.reply.substr(0, f.reply.find("\n\n") + 1); };
  // The short body promises 9 bytes and delivers 3 before the close. The huge length has 20 digits
  // and exceeds what 64 bits can hold. A bad length must fail even for a command that expects no
  // body, while odd splitting or joining of writes must not matter.
  const std::vector<Fault> faults = {
      {"nothing listening", nullptr, false, false, true},
      {"closed at accept", nullptr, false, true},
      {"silent", [](const Family&) { return TextPeer::silent(); }, false},
      {"closed mid-reply", [head](const Family& f) { return TextPeer::raw(head(f), 0, true); }, false},
      {"body cut short",
       [](const Family& f) {
         return TextPeer::raw(f.words[0] == "GET" ? "HTTP/1.1 200 OK\ncontent-length:9\n\nabc"
                                                   : f.words[0] + " OK\ncontent-length:9\n\nabc",
                              0, true);
       },
       false},
      {"negative length", [](const Family& f) { return TextPeer::raw(f.words[0] + " OK\ncontent-length:-4\n\n"); }, false},
      {"huge length",
       [](const Family& f) { return TextPeer::raw(f.words[0] + " OK\ncontent-length:99999999999999999999\n\n"); },
       false},
      {"one byte per write", [](const Family& f) { return TextPeer::raw(f.reply, 1); }, true},
      {"two replies in one write", [](const Family& f) { return TextPeer::raw(f.reply + f.reply); }, true},
  };
  for (const Family& family : families()) {
    for (const Fault& fault : faults) {
      TextPeer::Options options;
      options.closeAtAccept = fault.closeAtAccept;
      TextPeer peer(options);
      // Without an action the peer gets no script; the fault then lies in the connection itself.
      if (fault.action)
        for (const auto& w : family.words) peer.on(w, fault.action(family));
      // Stopped before the login, so the session is given a port that no longer answers.
      if (fault.nothingListening) peer.stop();
      const DispatchPtr s = session(family, peer.port());
      // The clock starts after the login, so only the family's own call is measured.
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(fault.succeeds, family.succeeds(s, dir_)) << family.name << ": " << fault.name;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
          << family.name << ": " << fault.name;
      // Only failures must leave nothing behind; a successful download rightly leaves its file.
      if (!fault.succeeds) {
        EXPECT_TRUE(leftovers().empty()) << family.name << ": " << fault.name;
      }
      // Without this, the down.bin of the last successful download would be reported as a leftover
      // of the first web file fault.
      for (const auto& f : leftovers()) ::unlink(dir_.file(f).c_str());
    }
  }
}

TEST_F(WexComFaultTest, AnUnterminatedLineIsAReplyWhenThePeerClosesAfterIt) {
  // The line's words are split as on any command line: an error stays an
  // error, a count stays a count.
  TextPeer peer;
  // The third argument closes the connection after the text, and that close is what ends the line.
  // This differs from the closed mid-reply fault, where the line has its newline but the blank
  // line never comes.
  peer.on("CUS", TextPeer::raw("CUS 5", 0, true));
  peer.on("RMG", TextPeer::raw("ERR 905", 0, true));
  peer.on("DRMF", TextPeer::raw("ERR 0 77", 0, true));
  const DispatchPtr messaging = WexComRig::instance().create("WexCom.WexSyncSession");
  call(messaging, u"Login", {Variant(loginInfo(peer.port()))});
  EXPECT_EQ(5, call(messaging, u"GetOnlineUsers").asLong());
  // In a messaging reply the code directly follows ERR and is returned to the caller, together
  // with S_FALSE.
  EXPECT_EQ(905, call(messaging, u"RemoveMsgNotify", {u"M1", u"S1"}, wd::S_FALSE).asLong())
      << "refused, not accepted";
  const DispatchPtr doc = WexComRig::instance().create("WexCom.ADSyncSession");
  call(doc, u"Login", {Variant(loginInfo(peer.port()))});
  EXPECT_EQ(0, call(doc, u"RemoveFileByID", {100, 5, 0}).asLong()) << "\"ERR 0 77\" is a failure";
  // For the document session the code is the second number after ERR, so 77 is reported and not 0.
  EXPECT_EQ(77, call(doc, u"GetLastErrorCode").asLong());
}

TEST_F(WexComFaultTest, ClosesMidUploadRaiseNoSignal) {
  TextPeer peer;
  peer.on("DUPF", TextPeer::closeMidBody(1000));
  // The message itself is accepted, so that SendMsg goes on to upload the attachment, where the
  // close happens.
  peer.on("MSG", TextPeer::raw("MSG M1\nscmderid:S\n\n"));
  peer.on("UPF", TextPeer::closeMidBody(1000));
  // 16 MiB against a close after 1000 bytes, so that the client still has data to write when the
  // peer is gone.
  const std::string big = dir_.write("big.bin", std::string(16 << 20, 'b'));
  const DispatchPtr doc = WexComRig::instance().create("WexCom.ADSyncSession");
  call(doc, u"Login", {Variant(loginInfo(peer.port()))});
  EXPECT_EQ(0, call(doc, u"UploadFile", {1, 105, 1, 0, u16(big), u"", 0, 0, u""}).asLong());
  const DispatchPtr messaging = WexComRig::instance().create("WexCom.WexSyncSession");
  call(messaging, u"Login", {Variant(loginInfo(peer.port()))});
  const DispatchPtr msg = WexComRig::instance().create("WexCom.WexMsg");
  call(msg, u"AddAttach", {u16(big), u""});
  EXPECT_EQ(0, call(messaging, u"SendMsg", {Variant(msg)}, wd::S_FALSE).asLong());
  // An unblocked SIGPIPE would by default have ended the process before this point; a blocked one
  // would still be pending, and that is what is checked here.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
  // at(0) throws if no upload arrived, so this also shows that each transfer had started before it
  // was cut.
  EXPECT_FALSE(peer.requests("DUPF").at(0).complete);
  EXPECT_FALSE(peer.requests("UPF").at(0).complete);
}

TEST_F(WexComFaultTest, ACommandWordNoBufferHoldsComesBackAtOnceWithNothingSent) {
  // A long time-out, so that waiting for any reply would show.
  WexComRig::instance().setTimeouts(2000, 10000);
  TextPeer peer;
  // The login needs a valid answer, so that only the oversized command can be the cause of what
  // follows.
  peer.on("DUSE", TextPeer::raw("DUSE OK 1 x x\n\n"));
  const DispatchPtr doc = WexComRig::instance().create("WexCom.ADSyncSession");
  call(doc, u"Login", {Variant(loginInfo(peer.port()))});
  const DispatchPtr cmd = WexComRig::instance().create("WexCom.WexCmd");
  call(cmd, u"CmdName", {std::u16string(6000, u'W')});
  const auto start = std::chrono::steady_clock::now();
  const DispatchPtr reply = call(doc, u"DoCmd", {Variant(cmd)}).asObject();
  // Five seconds lie between an immediate return and the ten-second time-out, so a call that
  // waited for a reply would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The caller still gets a reply object, but one with an empty name.
  EXPECT_EQ(u"", call(reply, u"CmdName").asString());
  // The byte counts are read only once the links are closed, when nothing more can arrive.
  ASSERT_TRUE(peer.waitLinksClosed());
  // Link 0 is the login's and did carry data, so counting starts at 1. If the command opened no
  // link, the loop has nothing to check, which is just as good.
  for (std::size_t link = 1; link < peer.acceptedLinks(); ++link) EXPECT_EQ(0u, peer.rawCount(static_cast<int>(link)));
}

}  // namespace
}  // namespace wextest
