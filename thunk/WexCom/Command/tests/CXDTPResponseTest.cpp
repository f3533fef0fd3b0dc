/*
 * Tests how a command is written into send buffers of limited size. writeAll() plays the sender,
 * emptying one buffer and asking for more until the command completes or fails, and PieceHandler
 * supplies bodies. The pieces are compared both joined, for lost or repeated bytes, and singly,
 * for where the cuts fall.
 */
#include "Command/CXDTPResponse.h"

#include <gtest/gtest.h>

#include <string>

#include "CXDTPBaseHandle.h"

namespace TorvikServer {
namespace WexCom {
namespace {

// Writes the command through send buffers of the given capacity; the bytes
// of each call, and the final state.
std::vector<std::string> writeAll(CXDTPResponse& command, std::size_t capacity, int& state) {
  std::vector<std::string> pieces;
  CAtBuffer buffer;
  buffer.Reserve(capacity);
  // The limit ends the test if a command makes no progress and would otherwise loop for ever.
  for (int round = 0; round < 10000; ++round) {
    buffer.SetLength(0);
    state = command.OnWriteSendBuffer(buffer);
    pieces.emplace_back(buffer.GetData() ? buffer.GetData() : "", buffer.GetLength());
    if (state == CXDTPResponse::kComplete || state == CXDTPResponse::kFailed) break;
  }
  return pieces;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

// Supplies a body in pieces of at most `piece` bytes.
class PieceHandler : public CXDTPBaseHandle {
 public:
  PieceHandler(std::string body, std::size_t piece) : body_(std::move(body)), piece_(piece) {}
  int OnWriteSendBuffer(CXDTPResponse& command, CAtBuffer& send) override {
    // The handler keeps no position of its own: the command's written count, raised after each
    // call, tells where to go on.
    const auto at = static_cast<std::size_t>(command.GetWrittenCount());
    // Nothing left to give: the zero makes the command fail if it still expects bytes.
    if (at >= body_.size()) return 0;
    const std::size_t n = std::min({piece_, send.GetRoom(), body_.size() - at});
    send.Append(body_.data() + at, n);
    ++calls;
    return 1;
  }
  int calls = 0;

 private:
  std::string body_;
  std::size_t piece_;
};

TEST(CXDTPResponse, WritesTheCommandLinePropertiesAndEmptyLine) {
  CXDTPResponse get;
  get.SetCmdWord("GET");
  get.AddParam("/a b");
  get.AddParam("HTTP/1.1");
  int state = 0;
  EXPECT_EQ("GET /a%20b HTTP/1.1\n\n", join(writeAll(get, 5000, state)));
  EXPECT_EQ(CXDTPResponse::kComplete, state);

  CXDTPResponse props;
  props.SetCmdWord("DUSE");
  props.AddParam("100%");
  props.SetProperty("CmdID", "1");
  props.SetProperty("Content-Length", "0");
  props.SetProperty("Roles", "a b\nc");
  props.SetProperty("cmdid", "2");  // replaces CmdID
  // Properties come out sorted by their lower-case names, not in the order they were set. A
  // content length of 0 completes the command without a handler.
  EXPECT_EQ("DUSE 100%%\ncmdid:2\ncontent-length:0\nroles:a%20b%0Ac\n\n",
            join(writeAll(props, 5000, state)));
}

TEST(CXDTPResponse, ALongCommandComesOutOverSeveralBuffersWithNoByteLostOrRepeated) {
  CXDTPResponse command;
  command.SetCmdWord("DCRD");
  std::string expected = "DCRD";
  for (int i = 0; i < 3; ++i) {
    const std::string param(3990, static_cast<char>('a' + i));
    command.AddParam(param);
    expected += " " + param;
  }
  command.SetProperty("Name", std::string(40, 'n'));
  expected += "\nname:" + std::string(40, 'n') + "\n\n";
  int state = 0;
  const auto pieces = writeAll(command, 5000, state);
  EXPECT_EQ(CXDTPResponse::kComplete, state);
  // The whole is 12025 bytes, so it fills two buffers and puts 2025 in a third. The second
  // parameter is cut after 1005 of its 3991 bytes, blank included, and the third after 2014.
  EXPECT_EQ(3u, pieces.size());
  EXPECT_EQ(5000u, pieces[0].size());
  EXPECT_EQ(expected, join(pieces));
}

TEST(CXDTPResponse, TheEmptyLineNeverSplitsFromTheBodyOrPrecedesIt) {
  // Room for the command line and property but one byte short of the two
  // line feeds: they come first in the next buffer, before any body byte.
  CXDTPResponse command;
  command.SetCmdWord("UPF");
  command.SetContentLength(7000);
  const std::string head = "UPF\ncontent-length:7000";
  PieceHandler* handler = new PieceHandler(std::string(7000, 'x'), 1024);
  command.SetBaseHandle(handler);
  int state = 0;
  // The head has 23 bytes and the buffer 24, so one byte stays unused; the second buffer then
  // starts with both line feeds and has room for 22 body bytes.
  const auto pieces = writeAll(command, head.size() + 1, state);
  EXPECT_EQ(CXDTPResponse::kComplete, state);
  EXPECT_EQ(head, pieces[0]);
  EXPECT_EQ('\n', pieces[1][0]);
  EXPECT_EQ(head + "\n\n" + std::string(7000, 'x'), join(pieces));
  EXPECT_EQ(7000, command.GetWrittenCount());
}

TEST(CXDTPResponse, ABodyIsCountedByWhatTheBufferGrewAndIsNeverOverrun) {
  CXDTPResponse command;
  command.SetCmdWord("DUPF");
  command.SetContentLength(7000);
  auto* handler = new PieceHandler(std::string(7000, 'y'), 1024);
  command.SetBaseHandle(handler);
  int state = 0;
  // The head takes 26 bytes and leaves 4974, so the handler is asked five times for the first
  // buffer: four pieces of 1024 and one of 878.
  const auto pieces = writeAll(command, 5000, state);
  EXPECT_EQ(CXDTPResponse::kComplete, state);
  for (const auto& p : pieces) EXPECT_LE(p.size(), 5000u);
  EXPECT_EQ(7000u, join(pieces).size() - std::string("DUPF\ncontent-length:7000\n\n").size());

  // A handler that has nothing to give fails the command.
  CXDTPResponse shortBody;
  shortBody.SetCmdWord("DUPF");
  shortBody.SetContentLength(10);
  // Has 4 of the 10 declared bytes, so the second request gets nothing.
  shortBody.SetBaseHandle(new PieceHandler(std::string(4, 'z'), 1024));
  writeAll(shortBody, 5000, state);
  EXPECT_EQ(CXDTPResponse::kFailed, state);
  CXDTPResponse noHandler;
  noHandler.SetCmdWord("DUPF");
  noHandler.SetContentLength(10);
  writeAll(noHandler, 5000, state);
  EXPECT_EQ(CXDTPResponse::kFailed, state);
}

TEST(CXDTPResponse, AZeroByteEndsAStringCommand) {
  CXDTPResponse command;
  command.SetCmdWord("CUS");
  command.SetProperty("IsStrCmd", "1");
  int state = 0;
  // The literal is 16 bytes long without its own terminator; the zero byte of the command is added
  // separately.
  EXPECT_EQ(std::string("CUS\nisstrcmd:1\n\n", 16) + std::string(1, '\0'),
            join(writeAll(command, 5000, state)));
}

TEST(CXDTPResponse, AWordNoEmptyBufferHoldsFailsAtOnce) {
  CXDTPResponse command;
  command.SetCmdWord(std::string(6000, 'W'));
  CAtBuffer buffer;
  buffer.Reserve(5000);
  EXPECT_EQ(CXDTPResponse::kFailed, command.OnWriteSendBuffer(buffer));
  EXPECT_EQ(0u, buffer.GetLength());
  // A word that fits only an empty buffer waits for the next one.
  CXDTPResponse waits;
  waits.SetCmdWord(std::string(4000, 'V'));
  // Leaves room for 3000 bytes, too few for the word of 4000. As the buffer is not empty, the
  // command waits in kWord and adds nothing instead of failing.
  buffer.Append(std::string(2000, '-').data(), 2000);
  EXPECT_EQ(CXDTPResponse::kWord, waits.OnWriteSendBuffer(buffer));
  EXPECT_EQ(2000u, buffer.GetLength());
}

TEST(CXDTPResponse, TextsGoOutInUtf8) {
  // "中" in CP936 is D6 D0.
  CXDTPResponse command;
  command.SetCmdWord("MSG");
  command.AddParam("\xD6\xD0");
  int state = 0;
  EXPECT_EQ("MSG \xE4\xB8\xAD\n\n", join(writeAll(command, 5000, state)));
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
