// The two servers the client library talks to, both outside the suite,
// played on the text peer of the test support: a messaging server (stores
// MSG and UPF, serves GET /<msgid>/<name>, CUS and RMG) and a document
// server (users with passwords and roles, a tree of roots, folders and
// files in the file-list format, and every command of the document
// session). Any command can be made to fail once with an "ERR" reply.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/TextPeer.h"

namespace wextest {

class MessagingPeer {
 public:
  struct Message {
    TextPeer::Request msg;
    std::string id;
    std::vector<TextPeer::Request> uploads;
  };

  explicit MessagingPeer(const std::string& folder, TextPeer::Options options = {});
  TextPeer& peer() { return peer_; }
  uint16_t port() const { return peer_.port(); }
  // A login the peer checks MSG against; with none every sender passes.
  void addUser(const std::string& login, const std::string& password);
  void setOnlineUsers(int32_t n);
  void failNext(const std::string& command, const std::vector<std::string>& errParams);
  std::vector<Message> messages();
  // Where an attachment of a message is stored.
  std::string attachmentPath(const std::string& msgId, const std::string& name) const;

 private:
  TextPeer::Reply handle(const TextPeer::Request& r);

  std::string folder_;
  TextPeer peer_;
  std::mutex mutex_;
  std::map<std::string, std::string> users_;
  std::map<std::string, std::vector<std::string>> failures_;
  std::vector<Message> messages_;
  int32_t online_ = 0;
  int next_ = 0;
};

class DocumentPeer {
 public:
  struct Node {
    int32_t classId = 0;
    int32_t objId = 0;
    int32_t parentClass = 0;
    int32_t parentObj = 0;
    std::string name;
    std::string file;  // stored bytes of a file
    uint64_t size = 0;
  };
  struct User {
    std::string password;
    int32_t id = 0;
    std::string name;
    std::string roles;
  };

  explicit DocumentPeer(TextPeer::Options options = {});
  TextPeer& peer() { return peer_; }
  uint16_t port() const { return peer_.port(); }
  void addUser(const std::string& login, const User& user);
  // A root (class 102) with an access-bits value.
  void addRoot(int32_t objId, const std::string& name, int32_t ace);
  // A folder (105) or file (100) below a parent; a file's bytes from a path.
  int32_t addNode(int32_t classId, int32_t parentClass, int32_t parentObj, const std::string& name,
                  const std::string& file = {});
  void addShared(int32_t objId);
  // The next command of this word is answered "ERR 0 <code>".
  void failNext(const std::string& command, int32_t code);
  std::vector<Node> nodes();

 private:
  TextPeer::Reply handle(const TextPeer::Request& r);
  std::string listing(int32_t parentClass, int32_t parentObj);

  TextPeer peer_;
  std::mutex mutex_;
  std::map<std::string, User> users_;
  std::vector<std::pair<int32_t, std::pair<std::string, int32_t>>> roots_;
  std::vector<Node> nodes_;
  std::vector<int32_t> shared_;
  std::map<std::string, int32_t> failures_;
  int32_t nextId_ = 1000;
};

}  // namespace wextest
