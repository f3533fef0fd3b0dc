// Where stored files lie under a server's data folder, and the check of every
// name that comes from a request before it becomes part of a path. The data
// folder is shared by every server of one installation: the message,
// organisation and group servers keep notice and message files there, the
// file server the files it stores.
//
// An id from a request (tenant, user, receiver, message id, notice name,
// file GUID) becomes one path component only when it is a plain name, so no
// request can reach a file outside the data folder or another tenant's
// files. Folder names made from tenant and user ids are upper-cased by every
// writer, reader and deleter, so one id in any case names one folder.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace TorvikServer {
namespace WexCommon {

// Longest plain name in bytes.
constexpr std::size_t kMaxPlainNameBytes = 200;

// True for a name that may stand as one path component: not empty, at most
// 200 bytes, no "/", "\" or NUL, and neither "." nor "..".
bool IsPlainName(const std::string& name);

// The root followed by each component, joined by "/"; false (out left as it
// was) when a component is not a plain name. The result lies under root by
// construction.
bool StorePath(const std::string& root, std::initializer_list<std::string> components,
               std::string& out);

// True when path, taken lexically (no file-system access), names root itself
// or something below it.
bool IsPathUnder(const std::string& root, const std::string& path);

// A tenant or user id as a folder name: upper-cased (ASCII letters).
std::string StoreIdFolder(const std::string& id);

// One id of the store as the tables' collation takes it: the tenant and the
// id (a message id, a notice name, a user id), each folded to lower case
// (ASCII letters), joined by a separator no plain name holds. What the
// caches, the file tasks' lanes and the claims of the store key by, so "ab"
// and "AB" of one tenant are one id and an id of two tenants two.
std::string FoldedStoreKey(const std::string& tenantId, const std::string& id);

// The relative folder of a client's message files: exactly
// "<tenant>/message/<8 digits>", the tenant a plain name.
bool IsMessageFolder(const std::string& folder);
// The message folder of a tenant for a date of eight digits (YYYYMMDD), the
// tenant upper-cased; empty when the tenant is not a plain name.
std::string MessageFolder(const std::string& tenantId, const std::string& date8);
// The message folder of today's UTC date.
std::string MessageFolderOfToday(const std::string& tenantId);

// The folder of a receiver's pending notices for a platform word: "pc"
// <root>/<TENANT>/notice/<USER>, "mob" <root>/<TENANT>/notice_mob/<USER>.
// Empty for any other platform (web clients keep no notices) and when the
// tenant or the user is not a plain name.
std::string NoticeFolder(const std::string& root, const std::string& tenantId,
                         const std::string& userId, const std::string& platform);

}  // namespace WexCommon
}  // namespace TorvikServer
