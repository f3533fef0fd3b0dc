/*
 * Answers the client's requests from tables held in memory. The text peer passes a request to the
 * handle() of its class, which chooses the reply by command word. Tests fill the tables through
 * the add and set methods and look at the outcome through messages() and nodes(), while mutex_
 * keeps these calls and handle() apart. A failure left by failNext() is looked up before anything
 * else and removed once used. Requests build on one another: UPF needs the message an earlier MSG
 * stored, and DDNF serves the bytes that DUPF or addNode() recorded.
 */
#include "WexComPeers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <boost/filesystem.hpp>

namespace wextest {

namespace {

// Text without a leading number, the empty string included, gives 0, which handle() treats as "not
// given" when it picks a class or an object id.
int32_t number(const std::string& text) { return static_cast<int32_t>(std::atol(text.c_str())); }

// A name that stays a name inside the peer's folder.
std::string plainName(std::string name) {
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  // With the separators gone, only these whole names could still leave the folder or mean the
  // folder itself; "../x" has already become ".._x".
  if (name.empty() || name == "." || name == "..") name = "_";
  return name;
}

uint64_t fileSize(const std::string& path) {
  struct stat st {};
  // A file that cannot be examined counts as 0 bytes, the same as an empty one.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The headers of a request (aenflag aside) as "name=value;..." in name
// order, for the bodies the document server makes up.
std::string headerText(const TextPeer::Request& r) {
  std::string out;
  for (const auto& h : r.headers) {
    if (h.first == "aenflag") continue;
    if (!out.empty()) out += ';';
    out += h.first + "=" + h.second;
  }
  return out;
}

}  // namespace

MessagingPeer::MessagingPeer(const std::string& folder, TextPeer::Options options)
    : folder_(folder), peer_(options) {
  // Registered in the body, because handle() uses the mutex and tables, which are declared after
  // peer_ and exist only by now.
  peer_.onOther(TextPeer::answer([this](const TextPeer::Request& r) { return handle(r); }));
}

void MessagingPeer::addUser(const std::string& login, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  users_[login] = password;
}

void MessagingPeer::setOnlineUsers(int32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  online_ = n;
}

// One failure is kept per command, so a second call before the request arrives replaces the first.
void MessagingPeer::failNext(const std::string& command, const std::vector<std::string>& errParams) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[command] = errParams;
}

std::vector<MessagingPeer::Message> MessagingPeer::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller gets a copy and can examine it without the lock while further requests come in.
  return messages_;
}

// Takes no lock: handle() calls this while it holds mutex_, and locking a std::mutex twice in one
// thread is undefined.
std::string MessagingPeer::attachmentPath(const std::string& msgId, const std::string& name) const {
  return folder_ + "/" + plainName(msgId) + "/" + plainName(name);
}

TextPeer::Reply MessagingPeer::handle(const TextPeer::Request& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto failure = failures_.find(r.command);
  if (failure != failures_.end()) {
    // Copied first, since erasing the entry destroys the parameters the iterator points to.
    const std::vector<std::string> params = failure->second;
    failures_.erase(failure);
    return TextPeer::reply("ERR", params);
  }
  if (r.command == "MSG") {
    const auto user = users_.find(r.header("user-login"));
    // An unknown login and a wrong password get the same 401. The test for end() must come first,
    // as the iterator may not be read otherwise.
    if (!users_.empty() && (user == users_.end() || user->second != r.header("password")))
      return TextPeer::reply("ERR", {"401"});
    Message m;
    m.msg = r;
    // Messages without an id become M1, M2 and so on; the counter stands still for those that
    // bring one. A repeated id adds a second entry, and UPF then finds the earlier one.
    m.id = r.header("msgid").empty() ? "M" + std::to_string(++next_) : r.header("msgid");
    messages_.push_back(m);
    return TextPeer::reply("MSG", {m.id}, {{"scmderid", "S" + std::to_string(messages_.size())}});
  }
  if (r.command == "UPF") {
    const std::string id = r.header("msgid");
    for (Message& m : messages_) {
      if (m.id != id) continue;
      m.uploads.push_back(r);
      const std::string name = r.header("filename");
      // The upload is recorded in any case, but nothing is stored if the body was not kept on
      // disk, the name is empty or it ends in a backslash.
      if (!r.bodyFile.empty() && !name.empty() && name.back() != '\\') {
        boost::filesystem::create_directories(folder_ + "/" + plainName(id));
        // The file is moved, not copied, so bodyFile in the recorded upload names a path that is
        // gone; tests read the bytes through attachmentPath().
        std::rename(r.bodyFile.c_str(), attachmentPath(id, name).c_str());
      }
      return TextPeer::reply("UPF", {"OK"});
    }
    return TextPeer::reply("ERR", {"0", "404"});
  }
  if (r.command == "GET") {
    const std::string path = r.param(0);
    // The search skips the leading slash: "/M1/a.txt" gives 3, hence the id "M1" and the name
    // "a.txt". Later slashes stay in the name and become underscores, just as they did on storing.
    const std::size_t slash = path.find('/', 1);
    if (path.size() > 1 && path[0] == '/' && slash != std::string::npos) {
      const std::string file = attachmentPath(path.substr(1, slash - 1), path.substr(slash + 1));
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0)
        return TextPeer::fileReply("HTTP/1.1", {"200", "OK"}, {}, file, static_cast<uint64_t>(st.st_size));
    }
    return TextPeer::reply("HTTP/1.1", {"404", "Not Found"}, {{"content-length", "0"}});
  }
  if (r.command == "CUS") return TextPeer::reply("CUS", {std::to_string(online_)});
  if (r.command == "RMG") {
    // The message is only looked up and stays in the list, so removing the same notice again
    // succeeds too.
    for (const Message& m : messages_)
      if (m.id == r.param(0)) return TextPeer::reply("RMG", {"OK"});
    return TextPeer::reply("ERR", {"905"});
  }
  return TextPeer::reply("ERR", {"400", "400"});
}

DocumentPeer::DocumentPeer(TextPeer::Options options) : peer_(options) {
  peer_.onOther(TextPeer::answer([this](const TextPeer::Request& r) { return handle(r); }));
}

void DocumentPeer::addUser(const std::string& login, const User& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  users_[login] = user;
}

void DocumentPeer::addRoot(int32_t objId, const std::string& name, int32_t ace) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Roots are kept apart from nodes_: DLRI lists them, but the commands that search nodes cannot
  // rename or remove them.
  roots_.push_back({objId, {name, ace}});
}

int32_t DocumentPeer::addNode(int32_t classId, int32_t parentClass, int32_t parentObj,
                              const std::string& name, const std::string& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node n;
  n.classId = classId;
  n.objId = ++nextId_;
  n.parentClass = parentClass;
  n.parentObj = parentObj;
  n.name = name;
  n.file = file;
  // The size is taken once, here, and DDNF later announces it, so the file should not change after
  // this call.
  n.size = file.empty() ? 0 : fileSize(file);
  nodes_.push_back(n);
  return n.objId;
}

void DocumentPeer::addShared(int32_t objId) {
  std::lock_guard<std::mutex> lock(mutex_);
  shared_.push_back(objId);
}

void DocumentPeer::failNext(const std::string& command, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[command] = code;
}

std::vector<DocumentPeer::Node> DocumentPeer::nodes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_;
}

// The caller must hold mutex_. Only direct children are listed, and every class but 100 comes out
// as a folder.
std::string DocumentPeer::listing(int32_t parentClass, int32_t parentObj) {
  std::string items;
  for (const Node& n : nodes_) {
    // Both numbers must match, since a root and a folder may carry the same object id under
    // different classes.
    if (n.parentClass != parentClass || n.parentObj != parentObj) continue;
    if (n.classId == 100) {
      items += "<FILE ObjID=\"" + std::to_string(n.objId) + "\" Name=\"" + n.name + "\" FileSize=\"" +
               std::to_string(n.size) + "\" Ver=\"1\" CreatorName=\"li\"/>";
    } else {
      items += "<FOLDER ObjID=\"" + std::to_string(n.objId) + "\" ClassID=\"" + std::to_string(n.classId) +
               "\" Name=\"" + n.name + "\"/>";
    }
  }
  return "<FSList><FSML>" + items + "</FSML></FSList>";
}

TextPeer::Reply DocumentPeer::handle(const TextPeer::Request& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& word = r.command;
  const auto failure = failures_.find(word);
  if (failure != failures_.end()) {
    const int32_t code = failure->second;
    failures_.erase(failure);
    return TextPeer::reply("ERR", {"0", std::to_string(code)});
  }
  const int32_t classId = number(r.header("classid"));
  const int32_t objId = number(r.header("objid"));
  // The pointer leads into nodes_ and is good only until a node is added or removed.
  const auto find = [&](int32_t c, int32_t o) -> Node* {
    for (Node& n : nodes_)
      if (n.classId == c && n.objId == o) return &n;
    return nullptr;
  };
  if (word == "DUSE") {
    const auto user = users_.find(r.param(2));
    if (user == users_.end()) return TextPeer::reply("ERR", {"0", "1002"});
    if (user->second.password != r.param(3)) return TextPeer::reply("ERR", {"0", "1001"});
    return TextPeer::reply("DUSE", {"OK", std::to_string(user->second.id), r.param(2), user->second.name},
                           {{"roles", user->second.roles}, {"level", "3"}});
  }
  if (word == "DLRI") {
    std::string items;
    for (const auto& root : roots_)
      items += "<ROOT ObjID=\"" + std::to_string(root.first) + "\" Name=\"" + root.second.first +
               "\" Ace=\"" + std::to_string(root.second.second) + "\" Type=\"1\"/>";
    return TextPeer::reply("DLRI", {}, {}, "<FSList><FSML>" + items + "</FSML></FSList>");
  }
  if (word == "DLSD")
    return TextPeer::reply("DLSD", {}, {}, listing(number(r.header("pclassid")), number(r.header("pobjid"))));
  if (word == "DLUS") {
    std::string items;
    for (int32_t id : shared_)
      if (const Node* n = find(100, id))
        items += "<FILE ObjID=\"" + std::to_string(id) + "\" Name=\"" + n->name + "\"/>";
    return TextPeer::reply("DLUS", {}, {}, "<FSList><FSML>" + items + "</FSML></FSList>");
  }
  if (word == "DCRD") {
    Node n;
    n.classId = number(r.header("classid")) > 0 ? number(r.header("classid")) : 105;
    n.objId = ++nextId_;
    n.parentClass = number(r.header("pclassid"));
    n.parentObj = number(r.header("pobjid"));
    n.name = r.param(0);
    nodes_.push_back(n);
    return TextPeer::reply("DCRD", {"OK"}, {{"folderid", std::to_string(n.objId)}});
  }
  if (word == "DRMD" || word == "DRMF") {
    const auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) {
      // DRMF goes by the object id alone, while DRMD needs the class as well. Nodes below a
      // removed folder stay in nodes_ and can still be listed under its numbers.
      return n.objId == objId && (word == "DRMF" || n.classId == classId);
    });
    if (it == nodes_.end()) return TextPeer::reply("ERR", {"0", "404"});
    nodes_.erase(it);
    return TextPeer::reply(word, {"OK"});
  }
  if (word == "DRND" || word == "DRNF") {
    for (Node& n : nodes_) {
      if (n.objId == objId) {
        n.name = r.header("newname");
        return TextPeer::reply(word, {"OK"});
      }
    }
    return TextPeer::reply("ERR", {"0", "404"});
  }
  // Uses up an id from the same counter as the nodes but adds no node for it.
  if (word == "DNPR") return TextPeer::reply("DNPR", {"OK"}, {{"rootid", std::to_string(++nextId_)}});
  if (word == "DGFS") return TextPeer::reply("DGFS", {"OK"}, {{"flag", "2"}});
  if (word == "DGIA") return TextPeer::reply("DGIA", {"OK"}, {{"ace", "7"}});
  if (word == "DEXF") {
    for (const Node& n : nodes_)
      if (n.classId == 100 && n.parentObj == number(r.header("pobjid")) && n.name == r.header("filename"))
        return TextPeer::reply("DEXF", {"OK"}, {{"fileid", std::to_string(n.objId)}});
    // A missing file is still an OK reply; the fileid 0 is what tells the client.
    return TextPeer::reply("DEXF", {"OK"}, {{"fileid", "0"}});
  }
  // These replies echo the request's headers after the word, as in "DLFV:objid=7", so a test can
  // see from the result what the library sent.
  if (word == "DFSB" || word == "DLFV" || word == "DLFA" || word == "DFUI" || word == "DLBP" ||
      word == "DLIP")
    return TextPeer::reply(word, {"OK"}, {}, word + ":" + headerText(r));
  if (word == "DSFS" || word == "DSHI" || word == "DSNF" || word == "DSIP" || word == "DRIP" ||
      word == "DSIS")
    return TextPeer::reply(word, {"OK"});
  if (word == "DUPF") {
    Node n;
    n.classId = 100;
    // An upload that names an object id adds another node under that id and leaves the earlier one
    // in place.
    n.objId = number(r.header("objid")) > 0 ? number(r.header("objid")) : ++nextId_;
    n.parentClass = number(r.header("pclassid"));
    n.parentObj = number(r.header("pobjid"));
    n.name = r.header("filename");
    n.file = r.bodyFile;
    // Taken from the request and not from the disk, so it is right even when the body was only
    // counted. Such a node has no file, and DDNF passes over it.
    n.size = r.bodySize;
    nodes_.push_back(n);
    return TextPeer::reply("DUPF", {"OK"}, {{"fileid", std::to_string(n.objId)}});
  }
  if (word == "DDNF") {
    // Searched from the back so that, of several uploads under one id, the latest with stored
    // bytes is served.
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it)
      if (it->classId == 100 && it->objId == objId && !it->file.empty())
        return TextPeer::fileReply("DDNF", {"OK"}, {}, it->file, it->size);
    return TextPeer::reply("ERR", {"0", "404"});
  }
  return TextPeer::reply("ERR", {"0", "400"});
}

}  // namespace wextest
