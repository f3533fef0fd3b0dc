// Feeds arbitrary bytes to the client library's reply parser, cut into
// receive buffers at positions the input chooses, with and without a body
// sink, then closes; and loads the same bytes as a file-list reply while
// views taken from the previous load are still held and read. Nothing may
// crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CADFileFind.h"
#include "CXDTPBaseHandle.h"
#include "Command/CXDTPRequest.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::WexCom;

namespace {

class Sink : public CXDTPBaseHandle {
 public:
  bool OnReceiveBody(CXDTPRequest&, const char* bytes, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<unsigned char>(bytes[i]);
    return true;
  }
  uint64_t sum = 0;
};

void parse(const uint8_t* data, std::size_t size, bool sink) {
  Sink s;
  CXDTPRequest reply;
  if (sink) reply.SetBodySink(&s);
  std::size_t at = 0;
  std::size_t piece = size ? data[0] % 64 + 1 : 1;
  AtRef<CAtBuffer> pending;
  while (at < size && reply.GetState() != CXDTPRequest::kComplete &&
         reply.GetState() != CXDTPRequest::kFailed) {
    CAtBuffer buffer;
    buffer.Reserve(5000);
    const std::size_t n = std::min(piece, size - at);
    buffer.Append(data + at, n);
    at += n;
    piece = piece * 3 % 97 + 1;
    pending = reply.ParseCommand(buffer);
  }
  reply.OnPeerClosed();
  volatile std::size_t touch = reply.GetCmdWord().size() + reply.GetBodyText().size();
  for (const auto& p : reply.GetProperties()) touch = touch + p.first.size() + p.second.size();
  for (const auto& p : reply.GetParams()) touch = touch + p.size();
  (void)touch;
}

// The list object and its views live across inputs, so a reload meets
// views of the entries it drops.
CADFileFind& list() {
  static CADFileFind l;
  return l;
}
std::vector<DispatchPtr>& views() {
  static std::vector<DispatchPtr> v;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    TorvikServer::WexUtils::Utils::instance().initLogger(
        static_cast<TorvikServer::WexUtils::LoggerLevel>(6), nullptr);
    return true;
  }();
  (void)quiet;
  parse(data, size, false);
  parse(data, size, true);

  list().LoadFileList(std::string(reinterpret_cast<const char*>(data), size));
  for (const DispatchPtr& v : views()) {
    for (const auto& m : v->methods()) {
      Variant out;
      v->Invoke(m.first, {}, &out);
    }
  }
  if (views().size() > 64) views().clear();
  for (int i = 0; i < 3; ++i) {
    Variant item;
    list().Invoke(u"FindNextFile", {}, &item);
    if (item.asObject()) views().push_back(item.asObject());
  }
  Variant item;
  list().Invoke(u"GetFileItem", {0}, &item);
  if (item.asObject()) views().push_back(item.asObject());
  return 0;
}
