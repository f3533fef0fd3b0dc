// The files under the data folder that wait for users or keep messages:
// notice files (one pending notice for one receiver on one platform) and
// message files (one stored message). The message, organisation and group
// servers write them, each in its own form (StoreForm); the message server
// delivers notices to the clients (command 600) and every server that
// stores a file may delete it.
//
// Notice file <data>/<TENANT>/notice|notice_mob/<USER>/<name>.nte: the
// notice's command in decimal and a blank, the stored message text
// (MsgCodec.h) and, when it has one, the body and a line feed. Message file
// <data>/<TENANT>/message/<YYYYMMDD>/<message id>.msg: the header section,
// the body and a line feed. Either may be kept in the compressed form.
//
// A file appears whole or not at all: it is written under a temporary name
// in its folder and renamed into place, so a reader never meets half a file.
// Every name from a request must be a plain name (StorePaths.h); a name that
// is not is refused and nothing is written, read or deleted.
//
// The servers that store messages share the store and its names, so a
// message's files are claimed, never written over another message's: the
// message file is created only where no file of its name is, and so are its
// notice files (Claim*). That creation is the id's claim every server
// shares; a file found under the name is replaced only when it is the same
// message's own, left by a send whose rows never came (the storing stage
// admits one job of an id at a time, so no job in flight owns it). The
// message file is claimed first under a hidden name of its id folded as the
// tables fold ids, <folder>/.<id in lower case>.claim (the file itself under
// a second name): "ab" and "AB" are one id to the tables, so one of them
// only is stored, by either server, while readers still find each file
// under its own id. A job takes back only the files it made (by their
// identity), and a revoke only the files of the message it revokes (by what
// they hold), never a file by its name alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/MsgCodec.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexCommon {

// How a server writes its files. Readers take both forms whatever the
// writer's setting, so notices of a server writing the plain form reach
// the users of a message server that writes the compressed one.
struct StoreForm {
  // IsZipMsgNte: write the compressed form.
  bool compressed = false;
  // The header rule of the plain form (the compressed text always keeps
  // the common rule).
  StoredHeaderRule plainHeaders = StoredHeaderRule::Message;
  // Whether a notice file keeps the notice's body (the group server's
  // notices keep none).
  bool noticeBody = true;
};

// One notice read back for delivery.
struct StoredNotice {
  uint16_t command = 0;
  MsgParams params;
  MsgHeaders headers;
  std::string body;
};

// What a job storing a message found under the name of one of its files.
enum class FileClaim {
  Created,   // the name was free: the file is the job's own
  Replaced,  // the file there was the same message's (see SameMsgFile): now the job's own
  Taken,     // the file there is another message's: nothing written, that file untouched
  Failed,    // nothing written (a refused name, no folder, a full disk)
};
// True for the claims that leave the job a file of its own, which its undo
// takes back; the undo of a message touches no other file.
inline bool OwnsFile(FileClaim claim) { return claim == FileClaim::Created || claim == FileClaim::Replaced; }

// What a removal of one message's file found under its name.
enum class StoreRemoval {
  Removed,  // the file was the message's, and is gone
  Missing,  // no file of the name
  Another,  // the file there is another message's (or unreadable as one): kept
  Failed,   // a refused name, or the file system refused
};

// Whether the message file or the notice found under a claimed name is the
// same message's own: the same sender's, of the same kind, from a send
// whose rows never came (the server checked its rows before the claim).
using SameMsgFile = std::function<bool(const MsgHeaders& headers)>;
using SameNotice = std::function<bool(const StoredNotice& notice)>;

// A notice file as a listing found it, or a file of the store as the job
// that made it wrote it (a notice or a message file).
struct NoticeFile {
  std::string path;
  int64_t writtenAt = 0;  // last-write time, seconds since 1970
  uint64_t device = 0, inode = 0;
  // Last-write time in nanoseconds: with the inode, which a removed file
  // hands on to a new one, what tells the file.
  int64_t writtenNs = 0;
};

class MessageStore {
 public:
  MessageStore(std::string dataPath, StoreForm form = StoreForm());

  const std::string& dataPath() const { return dataPath_; }
  const StoreForm& form() const { return form_; }

  // ---- notice files ---------------------------------------------------------------
  // Stores the frame (its parameters, headers and, per the form, body) as
  // the notice "name" of the receiver on the platform ("pc" or "mob"),
  // replacing one of the same name. fromUser must not be empty and is used
  // for nothing else. The frame loses its _resource_type_ once the inputs
  // are all given, whether the file is then written or not.
  bool SaveNotifyMsg(uint16_t command, const std::string& tenantId, const std::string& fromUser,
                     const std::string& receiverId, const std::string& platform,
                     const std::string& name, WexNetIO::ResponseBuffer& frame) const;
  // The receiver's notice "name" on platform `from` put in place as its
  // notice on platform `to` as well (one file under two names where the
  // file system allows, as both hold the same text; a rewrite of either
  // replaces only its own name). A file of that name is never replaced.
  // False when there is nothing to copy or the name is taken.
  bool CopyNotifyMsg(const std::string& tenantId, const std::string& receiverId, const std::string& name,
                     const std::string& from, const std::string& to) const;
  // The message's notice "name" for the receiver on each platform given,
  // in order ("pc", "mob"; a later one is the first under another name
  // where the file system allows), each created without replacing another
  // message's notice: a file found under the name is replaced only when
  // same says it is this message's own. Stops at the first platform whose
  // file is not the job's own; what became of each platform (Failed for
  // those not reached). The frame loses its _resource_type_ as with
  // SaveNotifyMsg. Without same, no file found is the job's own (a command
  // notice never replaces one). made: the identity of each platform's file
  // the job made its own (an empty path for the others).
  std::vector<FileClaim> ClaimNotifyMsgs(uint16_t command, const std::string& tenantId, const std::string& fromUser,
                                         const std::string& receiverId, const std::vector<std::string>& platforms,
                                         const std::string& name, WexNetIO::ResponseBuffer& frame,
                                         const SameNotice& same, std::vector<NoticeFile>* made = nullptr) const;
  // Removes the notice "name" of the receiver on the platform; true when a
  // file was removed.
  bool DeleteNotifyMsg(const std::string& tenantId, const std::string& receiverId,
                       const std::string& name, const std::string& platform) const;
  // The notice files of the user on the platform in delivery order: by
  // last-write time, oldest first, files of one time in listing order. Only
  // regular files whose extension is exactly ".nte". Empty when the
  // platform keeps no notices or there is no folder.
  std::vector<std::string> ListNotifyMsgs(const std::string& tenantId, const std::string& userId,
                                          const std::string& platform) const;
  // The same, with each file's write time and identity.
  std::vector<NoticeFile> ListNoticeFiles(const std::string& tenantId, const std::string& userId,
                                          const std::string& platform) const;
  // Removes the notice file the listing found, only while the name still
  // holds that very file: one written under the name since (the message
  // sent again) stays. True when the file was removed.
  bool RemoveNoticeFile(const NoticeFile& file) const;
  // The same for a file a job made (a notice, or a message file with its
  // claim): the undo of a job that was not kept.
  bool RemoveMadeFile(const NoticeFile& file) const;
  // Removes the receiver's notice "name" on the platform only when of says
  // it is the revoked message's (by what it holds).
  StoreRemoval RemoveNotifyMsgOf(const std::string& tenantId, const std::string& receiverId,
                                 const std::string& name, const std::string& platform,
                                 const SameNotice& of) const;
  // Reads one notice file of either form; false when it cannot be read or
  // parsed, has no parameter, or (plain form) no stored header. The body is
  // the content-length bytes after the text (fewer when the file ends).
  bool LoadNotifyMsg(const std::string& path, StoredNotice& notice) const;
  // After a message was read on one platform ("pc" or "mob"), marks the
  // pending notice of that message on the other platform with isreaded "1",
  // in the form the file has. False when there is none or it cannot be read.
  bool MarkNotifyMsgRead(const std::string& tenantId, const std::string& userId,
                         const std::string& messageId, const std::string& readOn) const;

  // ---- message files ----------------------------------------------------------------
  // folder is the relative message folder (<tenant>/message/<YYYYMMDD>);
  // the tenant component is upper-cased.
  bool SaveMsgFile(const std::string& folder, const std::string& messageId,
                   const MsgHeaders& headers, const std::string& body) const;
  // The message file created where no file of the id is, in any case: the
  // id's claim in the store. A file found there is replaced only when same
  // says it is this message's own; else the id is Taken and that file stays
  // as it was. made: the identity of the file when the job owns it.
  FileClaim ClaimMsgFile(const std::string& folder, const std::string& messageId, const MsgHeaders& headers,
                         const std::string& body, const SameMsgFile& same, NoticeFile* made = nullptr) const;
  // Removes the message file of the id (and its claim) only when of says
  // its headers name the revoked message.
  StoreRemoval RemoveMsgFileOf(const std::string& folder, const std::string& messageId,
                               const SameMsgFile& of) const;
  // The headers and the body (without the closing line feed) of a message
  // file of either form.
  bool LoadMsgFile(const std::string& folder, const std::string& messageId, MsgHeaders& headers,
                   std::string& body) const;
  bool DeleteMsgFile(const std::string& folder, const std::string& messageId) const;
  // The file's path, or empty when the folder or the id is refused.
  std::string MsgFilePath(const std::string& folder, const std::string& messageId) const;

 private:
  // The content of a file in the writer's form.
  bool fileContent(std::string plain, std::string& content) const;
  // The path and the content of a message file; false (logged) when the
  // folder or the id is refused.
  bool msgFileContent(const std::string& folder, const std::string& messageId, const MsgHeaders& headers,
                      const std::string& body, std::string& path, std::string& content) const;
  // The content of a notice file of the frame; false (logged) when the
  // inputs are refused.
  bool noticeContent(uint16_t command, const std::string& tenantId, const std::string& fromUser,
                     const std::string& receiverId, const std::string& name, WexNetIO::ResponseBuffer& frame,
                     std::string& content) const;
  // Reads a whole file and undoes the compressed form when it has it.
  static bool readPlain(const std::string& path, std::string& plain, bool* compressed = nullptr);
  // A notice file's content of either form as its notice.
  static bool parseNotice(const std::string& content, StoredNotice& notice);

  std::string dataPath_;
  StoreForm form_;
};

// Writes content to path whole or not at all: a temporary file in the same
// folder renamed into place. With makeFolder the missing folders are made
// when the first attempt finds none. False on any failure (no file left).
bool WriteStoredFile(const std::string& path, const std::string& content, bool makeFolder);

// Writes all of content to fd, going on after short writes and signals;
// false with errno set on failure.
bool WriteWhole(int fd, const std::string& content);

}  // namespace WexCommon
}  // namespace TorvikServer
