#include "CommandNotices.h"

#include "common/HandlerCommon.h"
#include "common/SessionMgr.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

CommandNotices::CommandNotices(WexCommon::MessageStore store, std::string senderOrder)
    : store_(std::move(store)), senderOrder_(std::move(senderOrder)) {}

void CommandNotices::add(const WexNetIO::ResponseBuffer& frame, uint16_t command, const std::string& tenant,
                         const std::string& from, const std::string& user, int32_t mask, const std::string& name,
                         std::vector<std::pair<std::string, std::string>> routing, int32_t filedMask) {
  Notice n;
  n.filed = frame;
  n.filed.connection_.reset();
  n.live = std::make_shared<WexNetIO::ResponseBuffer>(n.filed);
  for (auto& header : routing) n.live->headers_[header.first] = std::move(header.second);
  n.live->headers_["_resource_type_"] = std::to_string(mask);
  n.command = command;
  n.tenant = tenant;
  n.from = from;
  n.user = user;
  n.filedMask = filedMask < 0 ? mask : filedMask;
  n.name = name;
  notices_.push_back(std::move(n));
}

WexCommon::StoreStage::Message CommandNotices::job(std::size_t i) {
  auto self = shared_from_this();
  const Notice& n = notices_[i];
  WexCommon::StoreStage::Message m;
  // The receiver's tenant and the name: the key a message of that id has.
  m.database = n.tenant;
  m.key = n.name;
  // No send repeats a command's notice: after any earlier job of the name
  // it goes on, and its files tell whether the name is free.
  m.owner = "command";
  m.orderedBy = {senderOrder_, WexCommon::StoreStage::Lane(n.tenant, n.user)};
  WexCommon::StoreStage::FileTask task;
  task.lane = WexCommon::FoldedStoreKey(n.tenant, n.user);
  task.write = [self, i](bool) {
    Notice& n = self->notices_[i];
    std::vector<std::string> platforms;
    if (n.filedMask & WexCommon::kPcBit) platforms.push_back("pc");
    if (n.filedMask & WexCommon::kMobBit) platforms.push_back("mob");
    if (platforms.empty()) return true;
    // No file found under the name is this notice's own: it is created
    // where none is, or not at all.
    const std::vector<WexCommon::FileClaim> claims = self->store_.ClaimNotifyMsgs(
        n.command, n.tenant, n.from, n.user, platforms, n.name, n.filed, WexCommon::SameNotice(), &n.made);
    bool all = true;
    for (const WexCommon::FileClaim claim : claims) {
      all = all && WexCommon::OwnsFile(claim);
      n.taken = n.taken || claim == WexCommon::FileClaim::Taken;
    }
    return all;
  };
  m.files.push_back(std::move(task));
  m.undo = [self, i] {
    for (const WexCommon::NoticeFile& f : self->notices_[i].made) self->store_.RemoveMadeFile(f);
  };
  m.done = [self, i](bool stored, bool withdrawn) { self->left(i, stored, withdrawn); };
  return m;
}

bool CommandNotices::submit(WexCommon::StoreStage& stage, Then then) {
  then_ = std::move(then);
  // One more than the notices, held while they are handed in, so none
  // that leaves the stage meanwhile answers the command early.
  waiting_ = notices_.size() + 1;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < notices_.size(); ++i) {
    if (stage.submit(job(i))) {
      ++taken;
      continue;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    failed_ = true;
    --waiting_;
  }
  if (taken == 0 && !notices_.empty()) return false;
  left(notices_.size(), true, false);
  return true;
}

void CommandNotices::left(std::size_t i, bool stored, bool withdrawn) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (i < notices_.size()) {
      Notice& n = notices_[i];
      n.kept = stored;
      // The name is the id of a message revoked a moment ago: its files
      // were left out, as the message's are. The command is refused.
      if (withdrawn) n.kept = false;
      if (n.taken || withdrawn) refusedName_ = true;
      else if (!n.kept) failed_ = true;
    }
    if (--waiting_ != 0) return;
  }
  const int refusal = refusedName_ ? 201 : failed_ ? 501 : 0;
  if (refusal != 0) {
    // Nothing of a refused command stays: the notices kept go again, each
    // only the files its own job made.
    for (Notice& n : notices_) {
      if (!n.kept) continue;
      for (const WexCommon::NoticeFile& f : n.made) store_.RemoveMadeFile(f);
    }
    for (const Notice& n : notices_)
      if (n.taken)
        WexUtils::Utils::instance().writeLog(
            WexUtils::WARN, "notice %1% for %2% of tenant %3% not kept: its name %4% is another notice's or message's",
            n.command, n.user, n.tenant, n.name);
      else if (!n.kept)
        WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "notice %1% for %2% of tenant %3% not kept", n.command,
                                             n.user, n.tenant);
  }
  // Let go once run: it holds the command's handler.
  Then then = std::move(then_);
  then_ = nullptr;
  then(refusal, *this);
}

void CommandNotices::send(const WexNetIO::TcpConnectionPtr& link) const {
  for (const Notice& n : notices_) {
    if (link) link->sendBundleMessage(n.live);
    else if (const WexNetIO::TcpConnectionPtr any = WexCommon::SessionMgr::instance().GetConnection("2"))
      any->sendBundleMessage(n.live);
  }
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
