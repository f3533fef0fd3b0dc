// The notices of one command that is no stored message (607 to 822, 608 to
// 823 and 824, 609 to 825): each kept as pending notices of its receiver
// before the command is answered, then sent live.
//
// Their names come from the command (609: the client's acknowledgement id),
// so each notice is a job of the storing stage keyed by its receiver's
// tenant and its name, as a message of that id is: a message of the name in
// flight and the notice wait for one another. Its files are created where
// no file of the name is, never over one: a name that is a notice or a
// message waiting for that receiver refuses the command (201) and leaves
// that file whole. A notice that cannot be kept refuses it (501). Either
// way the notices of the command that were kept are taken back, each only
// the files its own job made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/MessageStore.h"
#include "common/StoreStage.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace VOMessageServer {

class CommandNotices : public std::enable_shared_from_this<CommandNotices> {
 public:
  // What a command whose notices left the stage is answered: 0 all kept,
  // else the refusal; notices are these.
  using Then = std::function<void(int refusal, const CommandNotices& notices)>;

  CommandNotices(WexCommon::MessageStore store, std::string senderOrder);
  CommandNotices(const CommandNotices&) = delete;
  CommandNotices& operator=(const CommandNotices&) = delete;

  // The notice now in frame (the handler's reply) for user of tenant, kept
  // under name for the platforms of filedMask (of mask when negative), and
  // sent live with the routing headers and mask once the command is
  // answered.
  void add(const WexNetIO::ResponseBuffer& frame, uint16_t command, const std::string& tenant,
           const std::string& from, const std::string& user, int32_t mask, const std::string& name,
           std::vector<std::pair<std::string, std::string>> routing = {}, int32_t filedMask = -1);

  // Hands every notice to the stage; then runs once each of them has left
  // it (at once when there is none), on the stage's thread. False when the
  // stage took none of them: nothing kept, then does not run.
  bool submit(WexCommon::StoreStage& stage, Then then);

  // After the answer: back on link (the request's), or to a login server
  // when it is null.
  void send(const WexNetIO::TcpConnectionPtr& link) const;

 private:
  struct Notice {
    WexNetIO::ResponseBuffer filed;    // as the handler's reply was
    WexNetIO::ResponseBufferPtr live;  // with its routing headers and mask
    uint16_t command = 0;
    std::string tenant, from, user, name;
    int32_t filedMask = 0;
    std::vector<WexCommon::NoticeFile> made;
    bool taken = false;
    bool kept = false;
  };

  WexCommon::StoreStage::Message job(std::size_t i);
  // One notice's job left the stage.
  void left(std::size_t i, bool stored, bool withdrawn);

  const WexCommon::MessageStore store_;
  const std::string senderOrder_;
  std::vector<Notice> notices_;
  Then then_;
  std::mutex mutex_;
  std::size_t waiting_ = 0;
  bool refusedName_ = false;
  bool failed_ = false;
};

}  // namespace VOMessageServer
}  // namespace TorvikServer
