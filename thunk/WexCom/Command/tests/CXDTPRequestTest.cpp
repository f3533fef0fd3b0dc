/*
 * Tests the reply parser by feeding it bytes through feed(), which hands over one buffer per piece
 * as a connection would. The cases cover cuts at any position, the reading rules, a closing peer,
 * bytes left for a next reply, the bounds, and bodies that go to a sink.
 */
#include "Command/CXDTPRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "CXDTPBaseHandle.h"

namespace TorvikServer {
namespace WexCom {
namespace {

// Feeds the bytes in pieces ending at the given cut positions; what follows
// the reply.
std::string feed(CXDTPRequest& reply, const std::string& bytes, std::vector<std::size_t> cuts = {}) {
  // The end is added as the last cut, so the given cuts must rise and stay within the bytes;
  // otherwise cut - from would wrap.
  cuts.push_back(bytes.size());
  std::size_t from = 0;
  std::string rest;
  for (std::size_t cut : cuts) {
    CAtBuffer buffer;
    buffer.Reserve(5000);
    buffer.Append(bytes.data() + from, cut - from);
    from = cut;
    AtRef<CAtBuffer> more = reply.ParseCommand(buffer);
    if (more) rest.append(more->GetData(), more->GetLength());
    // Pieces after the one that ends the reply are not fed, so the result holds only what followed
    // within that last buffer.
    if (reply.GetState() == CXDTPRequest::kComplete || reply.GetState() == CXDTPRequest::kFailed)
      break;
  }
  return rest;
}

// Packs the special cases together: an escaped blank in a parameter, an escape in a value, an
// empty value and an empty property name.
const std::string kReply =
    "DUSE OK 17 x Li%20Lei\ncontent-length:5\nroles:a%3Bb\nx-empty:\n:odd\n\nhello";

TEST(CXDTPRequest, AReplySplitAtEveryBytePositionParsesTheSame) {
  // Both ends count as cuts too: at 0 the first buffer is empty, which must leave the parser
  // waiting.
  for (std::size_t cut = 0; cut <= kReply.size(); ++cut) {
    CXDTPRequest reply;
    feed(reply, kReply, {cut});
    ASSERT_EQ(CXDTPRequest::kComplete, reply.GetState()) << cut;
    EXPECT_EQ("DUSE", reply.GetCmdWord());
    EXPECT_EQ((std::vector<std::string>{"OK", "17", "x", "Li Lei"}), reply.GetParams()) << cut;
    // Stored as "roles" and asked for as "Roles": names are found regardless of case.
    EXPECT_EQ("a;b", reply.GetProperty("Roles"));
    EXPECT_EQ("", reply.GetProperty("x-empty"));
    EXPECT_EQ(4, reply.GetPropertyCount()) << "an empty value and an empty name are stored";
    EXPECT_EQ("hello", reply.GetBodyText()) << cut;
    EXPECT_EQ(0, reply.GetRawLine());
  }
}

TEST(CXDTPRequest, TheClientsOwnReadingRules) {
  struct Case {
    const char* name;
    std::string bytes;
    int state;
    std::string word;
    std::vector<std::string> params;
    std::string property;  // "name=value"
  };
  // The failing cases still expect the word "X", because fail() leaves what was already parsed.
  // The held body of 67108865 bytes is one more than 64 * 1024 * 1024 and is refused at the empty
  // line, before any body byte arrives.
  const std::vector<Case> cases = {
      {"leading empty lines skipped", "\r\n\nOK a\n\n", CXDTPRequest::kComplete, "OK", {"a"}, ""},
      {"all white space after the colon", "X\nname: \t v\n\n", CXDTPRequest::kComplete, "X", {}, "name=v"},
      {"a percent escape in a value", "X\nname:%41b\n\n", CXDTPRequest::kComplete, "X", {}, "name=Ab"},
      {"a cut-off percent stays", "X 5%\nname:50%\n\n", CXDTPRequest::kComplete, "X", {"5%"}, "name=50%"},
      {"a trailing blank gives no parameter", "X a  b \n\n", CXDTPRequest::kComplete, "X", {"a", "", "b"}, ""},
      {"GET parameters are URL-decoded to ANSI", "GET %E4%B8%AD/x%20y\n\n", CXDTPRequest::kComplete, "GET", {"\xD6\xD0/x y"}, ""},
      {"a line without a colon fails", "X\nnocolon\n\n", CXDTPRequest::kFailed, "X", {}, ""},
      {"a negative length fails", "X\ncontent-length:-5\n\n", CXDTPRequest::kFailed, "X", {}, ""},
      {"a non-numeric length fails", "X\ncontent-length:12ab\n\n", CXDTPRequest::kFailed, "X", {}, ""},
      {"a length beyond 64 bits fails", "X\ncontent-length:99999999999999999999\n\n", CXDTPRequest::kFailed, "X", {}, ""},
      {"a held body beyond the cap fails at once", "X\ncontent-length:67108865\n\n", CXDTPRequest::kFailed, "X", {}, ""},
      {"an empty length is no body", "X\ncontent-length:\n\n", CXDTPRequest::kComplete, "X", {}, ""},
  };
  for (const Case& c : cases) {
    CXDTPRequest reply;
    feed(reply, c.bytes);
    EXPECT_EQ(c.state, reply.GetState()) << c.name;
    EXPECT_EQ(c.word, reply.GetCmdWord()) << c.name;
    // A failed reply may have stopped anywhere, so its parameters are not compared.
    if (c.state == CXDTPRequest::kComplete) {
      EXPECT_EQ(c.params, reply.GetParams()) << c.name;
    }
    if (!c.property.empty()) {
      const auto eq = c.property.find('=');
      EXPECT_EQ(c.property.substr(eq + 1), reply.GetProperty(c.property.substr(0, eq))) << c.name;
    }
  }
}

TEST(CXDTPRequest, AnUnterminatedLineIsAReplyOnlyWhenThePeerClosesAfterIt) {
  CXDTPRequest reply;
  feed(reply, "OK 12");
  EXPECT_EQ(CXDTPRequest::kFirstLine, reply.GetState()) << "more may come";
  // Joins the "OK 12" kept from the previous buffer, so the parameter becomes "123" and not two
  // separate ones.
  feed(reply, "3");
  reply.OnPeerClosed();
  EXPECT_EQ(CXDTPRequest::kComplete, reply.GetState());
  EXPECT_EQ("OK", reply.GetCmdWord()) << "its words split as on any command line";
  EXPECT_EQ(std::vector<std::string>{"123"}, reply.GetParams());
  EXPECT_EQ(1, reply.GetRawLine());

  CXDTPRequest error;
  // The blank splits before the escape is decoded, so "0%2077" stays one parameter, "0 77".
  feed(error, "ERR 0%2077 905");
  error.OnPeerClosed();
  EXPECT_EQ("ERR", error.GetCmdWord());
  EXPECT_EQ((std::vector<std::string>{"0 77", "905"}), error.GetParams());

  // A close anywhere else fails the reply; nothing is called complete.
  for (const std::string partial : {"OK\nname:1\n", "OK\ncontent-length:4\n\nab", ""}) {
    // The three cuts fall among the properties, after 2 of 4 body bytes, and before anything has
    // arrived.
    CXDTPRequest cut;
    feed(cut, partial);
    cut.OnPeerClosed();
    EXPECT_EQ(CXDTPRequest::kFailed, cut.GetState()) << partial;
  }
}

TEST(CXDTPRequest, WhatFollowsAReplyIsHandedBackForTheNext) {
  CXDTPRequest first;
  // The length is given because a string built from the literal alone would end at the zero byte:
  // 16 bytes up to the empty line, the zero byte, and 5 for the second reply.
  const std::string rest = feed(first, std::string("A 1\nisstrcmd:1\n\n\0B 2\n\n", 22));
  EXPECT_EQ(CXDTPRequest::kComplete, first.GetState());
  EXPECT_EQ("B 2\n\n", rest) << "the zero byte belongs to the first reply";
  CXDTPRequest second;
  EXPECT_EQ("", feed(second, rest));
  EXPECT_EQ("B", second.GetCmdWord());

  // The rest of a failed reply is never parsed as the next one.
  CXDTPRequest failed;
  // "broken" has no colon, and failing there empties the buffer, so "B 2" is not handed back.
  EXPECT_EQ("", feed(failed, "A\nbroken\n\nB 2\n\n"));
  EXPECT_EQ(CXDTPRequest::kFailed, failed.GetState());
}

TEST(CXDTPRequest, HostileRepliesMeetBounds) {
  CXDTPRequest longLine;
  // One byte over the bound and without a line feed, so the check on the unfinished line must
  // catch it.
  feed(longLine, std::string(64 * 1024 + 1, 'w'));
  EXPECT_EQ(CXDTPRequest::kFailed, longLine.GetState());

  std::string many = "X\n";
  // Counts from 0 to 1000 and so makes 1001 different names; the last one goes over the bound.
  for (int i = 0; i <= 1000; ++i) many += "p" + std::to_string(i) + ":v\n";
  CXDTPRequest props;
  feed(props, many + "\n");
  EXPECT_EQ(CXDTPRequest::kFailed, props.GetState());
}

// Collects the body bytes it is given; with ok set to false it stands for a receiver that cannot
// take them.
class Sink : public CXDTPBaseHandle {
 public:
  bool OnReceiveBody(CXDTPRequest&, const char* bytes, std::size_t count) override {
    got.append(bytes, count);
    return ok;
  }
  std::string got;
  bool ok = true;
};

TEST(CXDTPRequest, AStreamingReplysBodyGoesToTheSinkPieceByPiece) {
  Sink sink;
  CXDTPRequest reply;
  reply.SetBodySink(&sink);
  const std::string body(100000, 'b');
  const std::string bytes = "DDNF OK\ncontent-length:100000\n\n" + body + "NEXT\n\n";
  std::vector<std::size_t> cuts;
  // The head takes 31 bytes, so after twenty buffers of 5000 there are 99969 body bytes in. The
  // last buffer brings the remaining 31 together with "NEXT" and its two line feeds, which must be
  // told apart.
  for (std::size_t at = 5000; at < bytes.size(); at += 5000) cuts.push_back(at);
  EXPECT_EQ("NEXT\n\n", feed(reply, bytes, cuts));
  EXPECT_EQ(CXDTPRequest::kComplete, reply.GetState());
  EXPECT_TRUE(reply.IsStreamed());
  EXPECT_EQ(body, sink.got);
  EXPECT_EQ("", reply.GetBodyText()) << "nothing held";

  // A word that does not stream keeps its body whole, sink or not.
  Sink other;
  CXDTPRequest held;
  held.SetBodySink(&other);
  // "DLRI" is not a streaming word, so the sink is passed over although it is set.
  feed(held, "DLRI\ncontent-length:3\n\nabc");
  EXPECT_EQ("abc", held.GetBodyText());
  EXPECT_EQ("", other.got);

  // A sink that cannot take the bytes fails the reply.
  Sink refusing;
  refusing.ok = false;
  CXDTPRequest refused;
  refused.SetBodySink(&refusing);
  // "GET" is a streaming word, so the bytes reach the sink and its false result fails the reply.
  feed(refused, "GET\ncontent-length:3\n\nabc");
  EXPECT_EQ(CXDTPRequest::kFailed, refused.GetState());
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
