/*
 * Builds the paths and folder names under which the store keeps its files, from tenant, user and
 * date. Every step works on text alone and does not touch the disk. IsPlainName is the gate for
 * single components: StorePath applies it to each one it appends, and the message folder functions
 * apply it to the tenant. A name that is turned down gives false or an empty string, so callers
 * must test the result before they use it.
 */
#include "common/StorePaths.h"

#include <algorithm>
#include <filesystem>

#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPlainNameBytes) return false;
  if (name == "." || name == "..") return false;
  // The length 3 is given because the set holds a NUL: built from the literal alone, the string
  // would end there and a name with a NUL inside would pass.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool StorePath(const std::string& root, std::initializer_list<std::string> components,
               std::string& out) {
  std::string path = root;
  for (const std::string& c : components) {
    if (!IsPlainName(c)) return false;
    path += '/';
    path += c;
  }
  // The path grows in a local string, so out keeps its old value when a later component is
  // refused.
  out = std::move(path);
  return true;
}

bool IsPathUnder(const std::string& root, const std::string& path) {
  namespace fs = std::filesystem;
  if (root.empty() || path.empty()) return false;
  // Trailing separators leave empty elements behind, which the comparison
  // would count; normal forms without them compare element by element.
  auto normal = [](const std::string& p) {
    fs::path n = fs::path(p).lexically_normal();
    while (!n.empty() && n.filename().empty() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  // With root "/data/a/", the path "/data/a/../b" becomes "/data/b" and then "../b", so it is
  // outside. The root itself gives "." and counts as under.
  const fs::path rel = normal(path).lexically_relative(normal(root));
  // Empty when one is absolute and the other is not; ".." first when the
  // path leaves the root.
  return !rel.empty() && *rel.begin() != "..";
}

std::string StoreIdFolder(const std::string& id) {
  std::string folder = id;
  ToUpperInPlace(folder);
  return folder;
}

std::string FoldedStoreKey(const std::string& tenantId, const std::string& id) {
  std::string key;
  key.reserve(tenantId.size() + id.size() + 1);
  key += tenantId;
  // NUL: never part of a plain name, so no tenant and id run into another.
  key += '\0';
  key += id;
  ToLowerInPlace(key);
  return key;
}

bool IsMessageFolder(const std::string& folder) {
  static const std::string kMiddle = "/message/";
  const std::size_t slash = folder.find('/');
  if (slash == std::string::npos || !IsPlainName(folder.substr(0, slash))) return false;
  // The comparison starts at the first slash: "T1/message/20240131" passes, and
  // "T1/x/message/20240131" does not.
  if (folder.compare(slash, kMiddle.size(), kMiddle) != 0) return false;
  const std::string date = folder.substr(slash + kMiddle.size());
  if (date.size() != 8) return false;
  for (char c : date)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string MessageFolder(const std::string& tenantId, const std::string& date8) {
  if (!IsPlainName(tenantId)) return std::string();
  return StoreIdFolder(tenantId) + "/message/" + date8;
}

std::string MessageFolderOfToday(const std::string& tenantId) {
  std::string date = WexUtils::Utils::instance().gmtDate();
  date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
  return MessageFolder(tenantId, date);
}

std::string NoticeFolder(const std::string& root, const std::string& tenantId,
                         const std::string& userId, const std::string& platform) {
  // A platform other than "pc" or "mob" has no notice folder and gives an empty string.
  const char* kind = platform == "pc" ? "notice" : platform == "mob" ? "notice_mob" : nullptr;
  std::string folder;
  if (!kind || !StorePath(root, {StoreIdFolder(tenantId), kind, StoreIdFolder(userId)}, folder))
    return std::string();
  return folder;
}

}  // namespace WexCommon
}  // namespace TorvikServer
