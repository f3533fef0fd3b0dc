// Command 1040 of the API server: a group was changed outside this server
// and is already stored; the group server only tells the users concerned.
// Parameters: tenant id, group id, operation (decimal):
//   0 group changed   "EGM" to every member, when the request's status or
//                     the group's is "1"
//   1 group dissolved "EGF" to the users of UserIDS, when Status is "1"
//   2 members added   "EUA" to the earlier members, "NUA" to the new ones
//   3 members removed "NRA" to the removed users, "ERA" to the others
//   4 group created   "EGC" to the users of Users, from parameters 3 to 10
// Every notice goes out on one login-server link taken in turn; with none
// linked, nothing is sent, and operations 2 and 3 answer 501 first, as when
// their members cannot be read: the API server learns that the members were
// not told. Empty receivers are skipped. After the operation
// the API server gets the command with the tenant id, the group id and the
// operation number; fewer than three parameters or another operation get
// 201 alone.
#pragma once

#include <cstdint>
#include <string>

#include "GroupHandlers.h"
#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace VOGroupServer {

class ApiOperNtyHandler : public GroupCommandHandler {
 public:
  ApiOperNtyHandler();

  void NotifyGroupChanged();     // 0
  void HandleDisbandGroup();     // 1
  void HandleAddGroupMembers();  // 2
  void HandleRemoveGroupMembers();  // 3
  void HandleCreateNewGroup();   // 4

 protected:
  void HandleBody() override;

 private:
  // The notices' road: one login-server link for the whole operation; false
  // when none is linked.
  bool takeLoginLink();
  // The 501 of a member list that cannot be read or announced, on the API
  // server's link.
  void replyOnRequestLink(int code);
  // Each receiver's copy of the notice built in the reply: its _userid_ and
  // a new sequence, queued on the login-server link.
  void sendTo(const std::string& receiver);

  std::string ssid_;
  std::string groupId_;
  WexNetIO::TcpConnectionPtr loginLink_;
};

}  // namespace VOGroupServer
}  // namespace TorvikServer
