// The rules of the file server's stored files, shared with the HTTP API
// service's clean-up, which deletes rows of im_fileinfo and their files too.
//
// A stored file lies directly in a date folder under the data folder, as
// "/<UTC date>/<name>-<guid>" (with "~<n>" added when that name is taken, so
// a new file never replaces another); its rows in the tenant table
// im_fileinfo name it by FileStorePath. Rows of one tenant share a stored
// file when their content is the same, so a file goes only with its last
// unrevoked row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/StorePaths.h"
#include "wexdbio/DBIO.h"

namespace TorvikServer {
namespace WexCommon {

class DBManager;

// Longest file name a stored file gets (the file system's limit).
constexpr std::size_t kStoredFileNameMax = 255;

// The file name of a stored file: the client's name and GUID joined by "-",
// every "/", "\", ":" and NUL in them replaced by "_", and the name cut at a
// UTF-8 character boundary so that the whole, with "~<attempt>" when attempt
// is above 0, fits kStoredFileNameMax bytes.
std::string StoredFileName(const std::string& name, const std::string& guid, int attempt = 0);

// A new stored file's FileStorePath: "/" + date + "/" + StoredFileName(...).
std::string StoredFilePath(const std::string& date, const std::string& name,
                           const std::string& guid, int attempt = 0);

// The file a row's FileStorePath names: the data folder followed by the path.
// False (the row names no stored file) unless the path is "/" followed by
// plain components, none longer than kStoredFileNameMax, so it cannot leave
// the data folder.
bool StoredFileFullPath(const std::string& dataFolder, const std::string& storePath,
                        std::string& fullPath);

// The number of the tenant's unrevoked rows, other than those of
// exceptGuid, whose FileStorePath is storePath: 0 means the stored file may
// go. -1 when the query failed (keep the file).
int64_t StoredFileReferences(DBManager& db, const std::string& ssid, const std::string& storePath,
                             const std::string& exceptGuid);
// The same on a tenant database at hand, leaving out the rows of every GUID
// listed (rows that go together with the one asked about).
int64_t StoredFileReferences(DBIO& tenantDb, const std::string& storePath,
                             const std::vector<std::string>& exceptGuids);

// What RemoveStoredFile did with a row's stored file.
enum class StoredFileRemoval {
  Removed,        // the regular file is gone
  Missing,        // there was nothing to remove (the file or its folder is missing)
  NotAStoredFile, // the path is no stored file's (see StoredFileFullPath), or names
                  // a folder, a link or anything but a regular file: nothing touched
  Failed,         // the file system refused the removal (errno in error)
};

// Removes the stored file that a row's FileStorePath names. The walk from the
// data folder down opens each folder without following links, so a link
// planted anywhere below the data folder cannot lead the removal elsewhere.
StoredFileRemoval RemoveStoredFile(const std::string& dataFolder, const std::string& storePath,
                                   int* error = nullptr);

}  // namespace WexCommon
}  // namespace TorvikServer
