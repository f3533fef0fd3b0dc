// The records of one kind that a load step changes. While the container is
// being built nobody else can see it, so the stored records are changed
// where they are; on a published container each record is copied once,
// changed for all its rows and stored back when the step is done, which
// leaves the container as a copy per row would. Private to the directory's
// load steps.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UserListItem.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

template <typename Record>
class RecordEdits {
 public:
  using Ptr = std::shared_ptr<Record>;
  using Get = Ptr (UserListItem::*)(const std::string&, bool) const;
  using Add = void (UserListItem::*)(const Ptr&);

  // track: Finish gives every record changed. upperKeys: ids name the same
  // record in any case (every kind but security levels).
  RecordEdits(UserListItem& tenant, Get get, Add add, bool track = false, bool upperKeys = true)
      : tenant_(tenant), get_(get), add_(add), inPlace_(!tenant.IsPublished()), track_(track),
        upperKeys_(upperKeys) {}
  RecordEdits(const RecordEdits&) = delete;
  RecordEdits& operator=(const RecordEdits&) = delete;

  // The record to change; null when the container has none of that id.
  Record* Edit(const std::string& id) {
    if (inPlace_ && !track_) return (tenant_.*get_)(id, false).get();
    std::string key = id;
    if (upperKeys_) WexCommon::ToUpperInPlace(key);
    const auto found = edited_.find(key);
    if (found != edited_.end()) return found->second.get();
    Ptr record = (tenant_.*get_)(id, !inPlace_);
    if (!record) return nullptr;
    Record* raw = record.get();
    edited_.emplace(std::move(key), std::move(record));
    return raw;
  }

  // Stores the copies of a published container, each first given to
  // complete (which finishes a tracked record's change); the records
  // changed, in key order, when tracked.
  template <typename Complete>
  std::vector<Ptr> Finish(Complete complete) {
    std::vector<Ptr> changed;
    changed.reserve(edited_.size());
    for (auto& entry : edited_) {
      complete(*entry.second);
      if (!inPlace_) (tenant_.*add_)(entry.second);
      changed.push_back(std::move(entry.second));
    }
    edited_.clear();
    return changed;
  }
  std::vector<Ptr> Finish() {
    return Finish([](Record&) {});
  }

 private:
  UserListItem& tenant_;
  const Get get_;
  const Add add_;
  const bool inPlace_;
  const bool track_;
  const bool upperKeys_;
  std::map<std::string, Ptr> edited_;
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
