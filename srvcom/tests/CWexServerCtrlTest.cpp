/*
 * Tests the server control object as a client sees it, loaded from its library and called through
 * Invoke, with test service processes behind it. Environment variables point the object at a state
 * folder and a write root inside a temporary folder, and the fixture's own ServiceControl on the
 * same state folder installs, pauses and inspects the services. The helper call compares the
 * answer by name with the answer by DISPID; starts, stops, additions and writes use Invoke
 * directly, as a second call would change the outcome.
 */
#include "srvcom/CWexServerCtrl.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/OpenSslReference.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "support/ServiceCleanup.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::WexDispatch;
using namespace TorvikServer::WexService;
using TorvikServer::WexSrvCom::CWexServerCtrl;

namespace {

std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

class CWexServerCtrlTest : public ::testing::Test {
 protected:
  // The variables must be set before the first call that opens a service or writes a file. sc_
  // uses the same folder, so what install creates is what the object finds.
  void SetUp() override {
    ::setenv("WEX_SERVICE_STATE_DIR", sc_.stateFolder().c_str(), 1);
    ::mkdir(root().c_str(), 0755);
    ::setenv("WEX_SRVCOM_WRITE_ROOT", root().c_str(), 1);
    // As a program outside the suite would: load the library, then make the
    // object by its ProgID.
    std::string reason;
    ASSERT_TRUE(ClassRegistry::LoadServer(SRVCOM_LIBRARY, &reason)) << reason;
    ASSERT_EQ(S_OK, ClassRegistry::CreateObject("WexSrvCom.WexServerCtrl", object_));
    ASSERT_TRUE(object_);
  }
  void TearDown() override {
    // Started services are processes of their own and would go on after the test.
    wextest::killServiceProcesses(sc_);
    ::unsetenv("WEX_SERVICE_STATE_DIR");
    ::unsetenv("WEX_SRVCOM_WRITE_ROOT");
  }

  std::string root() const { return tmp_.path() + "/root"; }

  void install(const std::string& name, const std::string& options = "") {
    ServiceConfig c;
    c.name = name;
    // The program path and the name are quoted as arguments; options go in as they are, so one
    // string can hold several.
    c.commandLine = ServiceControl::quoteArgument(TEST_SERVICE_PATH) + " --name " +
                    ServiceControl::quoteArgument(name) + (options.empty() ? "" : " " + options);
    uint32_t e = 0;
    ASSERT_TRUE(sc_.createService(c, "", e)) << e;
  }

  int pid(const std::string& name) {
    ServiceStatus s;
    uint32_t e = 0;
    return sc_.queryStatus(name, s, e) ? s.processId : -1;
  }

  // Calls the method by name and by DISPID (for calls that change nothing):
  // both must give the same. The result of the call by name.
  HRESULT call(DISPID id, const std::u16string& name, const std::vector<Variant>& args,
               Variant* result = nullptr) {
    Variant byName, byId;
    const HRESULT hr = object_->Invoke(name, args, &byName);
    EXPECT_EQ(hr, object_->Invoke(id, args, &byId)) << std::string(name.begin(), name.end());
    EXPECT_EQ(byName.type(), byId.type());
    EXPECT_EQ(byName.asString(), byId.asString());
    EXPECT_EQ(byName.asLong(), byId.asLong());
    if (result) *result = byName;
    return hr;
  }

  int32_t state(const std::string& name) {
    Variant r;
    EXPECT_EQ(S_OK, call(6, u"GetStatus", {u16(name)}, &r));
    return r.asLong();
  }

  // Waits until the service reads as the state. The two reads of call()
  // agree only on a state that holds: while the service moves, the read by
  // name and the read by DISPID may fall on either side of the change, so
  // the wait reads by name alone and the state is then read both ways.
  bool waitState(const std::string& name, int32_t expected) {
    const bool reached = wextest::waitUntil([&] {
      Variant r;
      return object_->Invoke(u"GetStatus", {u16(name)}, &r) == S_OK && r.asLong() == expected;
    });
    // The second read, made both ways, fails the test if the state did not hold.
    return reached && state(name) == expected;
  }

  // setWaitPolls is not among the dispatch methods, so a test reaches it through the class itself.
  CWexServerCtrl& ctrl() { return dynamic_cast<CWexServerCtrl&>(*object_); }

  // Declared first, because sc_ takes its path from it and members are built in this order.
  wextest::TempDir tmp_{"srvcom"};
  ServiceControl sc_{tmp_.path() + "/services"};
  DispatchPtr object_;
};

TEST_F(CWexServerCtrlTest, ThirteenMethodsByDispid) {
  const std::vector<std::pair<DISPID, std::u16string>> expected = {
      {1, u"GetAllStatus"}, {2, u"AddService"},   {3, u"Start"},      {4, u"Stop"},
      {5, u"ReStar"},       {6, u"GetStatus"},    {7, u"DBPwdEncrypt"}, {8, u"DBPwdDecrypt"},
      {9, u"RTF2HTML"},     {10, u"MyEncrypt"},   {11, u"WriteFile"}, {12, u"MyDecrypt"},
      {13, u"MyMD5"}};
  // The pairs are compared in order, so a renumbered, renamed or added method fails here.
  EXPECT_EQ(expected, object_->methods());
  DispatchPtr versioned;
  ASSERT_EQ(S_OK, ClassRegistry::CreateObject("WexSrvCom.WexServerCtrl.1", versioned));
  DISPID id = 0;
  // The lookup ignores case: the method is defined as MyMD5.
  ASSERT_EQ(S_OK, versioned->GetIDsOfNames(u"mymd5", id));
  EXPECT_EQ(13, id);
  EXPECT_EQ(DISP_E_BADPARAMCOUNT, object_->Invoke(u"GetStatus", {}));
}

TEST_F(CWexServerCtrlTest, StateCodesAndTheirChanges) {
  install("Svc");
  EXPECT_EQ(-1, state("Nobody"));
  EXPECT_EQ(2, state("Svc"));
  EXPECT_EQ(2, state("svc")) << "service names ignore case";

  Variant r;
  ASSERT_EQ(S_OK, object_->Invoke(u"Start", {u"Svc"}, &r));
  EXPECT_EQ(0, r.asLong());
  // The process number shows whether a second Start leaves the service alone: it must be the same
  // afterwards.
  const int first = pid("Svc");
  // Running: no start is sent.
  ASSERT_EQ(S_OK, object_->Invoke(3, {u"Svc"}, &r));
  EXPECT_EQ(0, r.asLong());
  EXPECT_EQ(first, pid("Svc"));

  ServiceStatus s;
  uint32_t e = 0;
  // Sent through sc_, as the object has no method to pause a service.
  ASSERT_TRUE(sc_.controlService("Svc", kControlPause, s, e));
  ASSERT_TRUE(waitState("Svc", 1));
  ASSERT_EQ(S_OK, object_->Invoke(u"Start", {u"Svc"}, &r)) << "continues a paused service";
  EXPECT_EQ(0, r.asLong());

  ASSERT_EQ(S_OK, object_->Invoke(u"ReStar", {u"Svc"}, &r));
  EXPECT_EQ(0, r.asLong());
  const int second = pid("Svc");
  EXPECT_NE(first, second) << "stopped, then started";

  ASSERT_EQ(S_OK, object_->Invoke(u"Stop", {u"Svc"}, &r));
  EXPECT_EQ(2, r.asLong());
  ASSERT_EQ(S_OK, object_->Invoke(4, {u"Svc"}, &r));
  EXPECT_EQ(2, r.asLong()) << "stopping a stopped service";
  ASSERT_EQ(S_OK, object_->Invoke(5, {u"Svc"}, &r));
  EXPECT_EQ(0, r.asLong()) << "restarting a stopped one starts it";

  // An unknown service is no error of the call: S_OK with -1 as the state.
  for (DISPID id : {3, 4, 5}) {
    ASSERT_EQ(S_OK, object_->Invoke(id, {u"Nobody"}, &r));
    EXPECT_EQ(-1, r.asLong());
  }
  for (DISPID id : {3, 4, 5, 6}) {
    // Filled beforehand to show that S_FALSE leaves the caller's result as it was.
    Variant untouched(7);
    EXPECT_EQ(S_FALSE, object_->Invoke(id, {u""}, &untouched));
    EXPECT_EQ(7, untouched.asLong());
    EXPECT_EQ(S_FALSE, object_->Invoke(id, {Variant()}, &untouched)) << "a null string";
  }
}

TEST_F(CWexServerCtrlTest, AStartStillPendingAfterTheWaitIsState3) {
  install("Slow", "--pending");
  // Twenty polls of 10 ms end the wait while the service is still pending, so Start returns with
  // code 3.
  ctrl().setWaitPolls(20);
  Variant r;
  ASSERT_EQ(S_OK, object_->Invoke(u"Start", {u"Slow"}, &r));
  EXPECT_EQ(3, r.asLong());
  EXPECT_EQ(3, state("Slow"));
  // Pending: nothing is sent.
  ASSERT_EQ(S_OK, object_->Invoke(u"Start", {u"Slow"}, &r));
  EXPECT_EQ(3, r.asLong());
}

TEST_F(CWexServerCtrlTest, AllStatusAsXml) {
  Variant r;
  ASSERT_EQ(S_OK, call(1, u"GetAllStatus", {}, &r));
  EXPECT_EQ(u"<ServiceStatus></ServiceStatus>", r.asString());
  EXPECT_EQ(S_FALSE, object_->Invoke(u"AddService", {u""}));
  install("Svc");
  EXPECT_EQ(S_OK, object_->Invoke(u"AddService", {u"Svc"}));
  // No service has this name; it tests the escaping of the five XML characters and the code -1 in
  // the list. Svc is added twice and must be listed twice.
  EXPECT_EQ(S_OK, object_->Invoke(2, {u"<\"&'>"}));
  EXPECT_EQ(S_OK, object_->Invoke(2, {u"Svc"}));
  ASSERT_EQ(S_OK, call(1, u"GetAllStatus", {}, &r));
  EXPECT_EQ(u"<ServiceStatus><Strvice name=\"Svc\" status=\"2\"></Strvice>"
            u"<Strvice name=\"&lt;&quot;&amp;&apos;&gt;\" status=\"-1\"></Strvice>"
            u"<Strvice name=\"Svc\" status=\"2\"></Strvice></ServiceStatus>",
            r.asString());
}

TEST_F(CWexServerCtrlTest, NamesPassThroughTheAnsiCodePage) {
  // Thai has no place in code page 936: the character becomes "?".
  install("Svc?");
  Variant r;
  // The name sent ends in U+0E01, yet the service installed as Svc? answers with 2, stopped.
  ASSERT_EQ(S_OK, object_->Invoke(u"GetStatus", {u"Svc\u0E01"}, &r));
  EXPECT_EQ(2, r.asLong());
}

TEST_F(CWexServerCtrlTest, WriteFileStaysBelowItsRoot) {
  const std::string inside = root() + "/conf.ini";
  ASSERT_EQ(S_OK, object_->Invoke(u"WriteFile", {u16(inside), u"a=\u4E2D"}));
  // U+4E2D is the two bytes D6 D0 in code page 936.
  EXPECT_EQ("a=\xD6\xD0", wextest::readFile(inside)) << "written in the ANSI code page";
  struct stat st {};
  ASSERT_EQ(0, ::stat(inside.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(S_OK, object_->Invoke(11, {u16(inside), u"short"}));
  EXPECT_EQ("short", wextest::readFile(inside)) << "an existing file is truncated";
  // A null string counts as empty data: the call succeeds and empties the file.
  ASSERT_EQ(S_OK, object_->Invoke(11, {u16(inside), Variant()}));
  EXPECT_EQ("", wextest::readFile(inside));
  ::mkdir((root() + "/sub").c_str(), 0755);
  ASSERT_EQ(S_OK, object_->Invoke(11, {u16(root() + "/sub/../sub/./x.txt"), u"x"}));
  EXPECT_EQ("x", wextest::readFile(root() + "/sub/x.txt"));

  // The target lies beside the root, and the links made next lead to it or to its folder from
  // inside.
  const std::string outside = tmp_.path() + "/outside.txt";
  tmp_.write("outside.txt", "keep");
  ::symlink(outside.c_str(), (root() + "/link.txt").c_str());
  ::symlink(tmp_.path().c_str(), (root() + "/escape").c_str());
  ::link(outside.c_str(), (root() + "/hard.txt").c_str());
  const std::vector<std::string> refused = {
      "",
      root() + "/../outside.txt",
      outside,
      root() + "/link.txt",              // a final symbolic link is not followed
      root() + "/escape/outside.txt",    // a folder that leads out
      root() + "/escape/new.txt",
      root() + "/hard.txt",              // a second name of an outside file
      root() + "/sub",                   // a folder
      root() + "/missing/file.txt",      // no such folder
      root() + "/",
      root() + "/..",
  };
  for (const auto& path : refused)
    EXPECT_EQ(S_FALSE, object_->Invoke(11, {u16(path), u"changed"})) << path;
  // Read after the whole list, so any refused path that had emptied or changed the file shows
  // here.
  EXPECT_EQ("keep", wextest::readFile(outside));
  // escape/new.txt would have created this file in the folder above the root.
  EXPECT_NE(0, ::access((tmp_.path() + "/new.txt").c_str(), F_OK));
}

TEST_F(CWexServerCtrlTest, SettingsCipherThroughTheObject) {
  Variant cipher;
  ASSERT_EQ(S_OK, call(7, u"DBPwdEncrypt", {u"db-pass", u"installation key"}, &cipher));
  // Seven characters are filled up to eight, two hex digits each, and 07 follows: 16 + 2.
  EXPECT_EQ(18u, cipher.asString().size());
  Variant plain;
  ASSERT_EQ(S_OK, call(8, u"DBPwdDecrypt", {cipher.asString(), u"installation key"}, &plain));
  EXPECT_EQ(u"db-pass", plain.asString());
  // A failed deciphering still answers with what it left.
  ASSERT_EQ(S_OK, call(8, u"DBPwdDecrypt", {u"abc", u"k"}, &plain));
  // The last two characters, bc, are read as the length and give 0; the a in front of them
  // remains.
  EXPECT_EQ(u"a", plain.asString());

  Variant untouched(u"kept");
  EXPECT_EQ(S_FALSE, call(7, u"DBPwdEncrypt", {u"", u"k"}));
  EXPECT_EQ(S_FALSE, call(7, u"DBPwdEncrypt", {u"pw", u""})) << "no key";
  EXPECT_EQ(S_FALSE, call(7, u"DBPwdEncrypt", {std::u16string(100, u'x'), u"k"}))
      << "its length could not be read back";
  // 99 is the longest that two decimal digits can state.
  EXPECT_EQ(S_OK, call(7, u"DBPwdEncrypt", {std::u16string(99, u'x'), u"k"}));
  EXPECT_EQ(S_FALSE, object_->Invoke(7, {u"\u4E2D\u6587", u"k"}, &untouched))
      << "characters beyond U+00FF could not be read back";
  EXPECT_EQ(S_FALSE, call(8, u"DBPwdDecrypt", {u"", u"k"}));
  EXPECT_EQ(u"kept", untouched.asString());
}

TEST_F(CWexServerCtrlTest, MessagesDigestsAndRtfThroughTheObject) {
  const std::string key = "fedcba9876543210";
  std::vector<uint8_t> data = {'h', 'i', ' ', 't', 'h', 'e', 'r', 'e'};
  // Zero filling to one AES block; the deciphering cuts the block at the first zero, so the text
  // comes back without it.
  data.resize(16, 0);
  // The object has no method that makes such a message, so the test builds it with OpenSSL: key
  // text first, base64 after it.
  const auto cipher =
      wextest::evpEcb(EVP_aes_128_ecb(), std::vector<uint8_t>(key.begin(), key.end()), data, true);
  const std::string b64 = TorvikServer::WexUtils::Utils::instance().base64Encode(
      cipher.data(), static_cast<int32_t>(cipher.size()), false);
  Variant r;
  ASSERT_EQ(S_OK, call(12, u"MyDecrypt", {u16(key + b64)}, &r));
  EXPECT_EQ(u"hi there", r.asString());
  ASSERT_EQ(S_OK, call(10, u"MyEncrypt", {u16(key + b64)}, &r)) << "S_OK when it deciphers";
  EXPECT_EQ(u"hi there", r.asString());
  Variant untouched(u"kept");
  // 17 characters fall to the length check; the 18 of the next call pass it and are refused at the
  // base64 step.
  EXPECT_EQ(S_FALSE, object_->Invoke(12, {u16(key + "Q")}, &untouched));
  EXPECT_EQ(S_FALSE, object_->Invoke(10, {u16(key + "QQ")}, &untouched));
  EXPECT_EQ(u"kept", untouched.asString());

  ASSERT_EQ(S_OK, call(13, u"MyMD5", {u"abc"}, &r));
  // The length is given because the literal holds zero bytes: abc as UTF-16 is six bytes.
  EXPECT_EQ(u16(wextest::opensslMd5(std::string("a\0b\0c\0", 6))), r.asString());
  EXPECT_EQ(S_FALSE, call(13, u"MyMD5", {u""}));

  ASSERT_EQ(S_OK, call(9, u"RTF2HTML", {u"{\\rtf1\\ansicpg936 \\'d6\\'d0 and {\\b bold}}"}, &r));
  // The blank after the escape is consumed, the group in braces is dropped and the blank in front
  // of it stays.
  EXPECT_EQ(u"\u4E2Dand \r\n", r.asString());
  ASSERT_EQ(S_OK, call(9, u"RTF2HTML", {u"plain text"}, &r));
  EXPECT_EQ(u"", r.asString());
}

}  // namespace
