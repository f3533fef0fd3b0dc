// The files the store's writers placed on a thread, noted for the storing
// stage's flush: a file task collects them while it runs, and the flush of
// its batch makes exactly them (and their folders) durable.
#pragma once

#include <string>
#include <vector>

namespace TorvikServer {
namespace WexCommon {

struct StoreWrite {
  std::string path;
  std::string folder;       // the folder that got its new name
  bool folderMade = false;  // folders were made for it
};

// While one lives on a thread, NoteStoreWrite adds to its list there.
class CollectStoreWrites {
 public:
  explicit CollectStoreWrites(std::vector<StoreWrite>& into);
  ~CollectStoreWrites();
  CollectStoreWrites(const CollectStoreWrites&) = delete;
  CollectStoreWrites& operator=(const CollectStoreWrites&) = delete;

 private:
  std::vector<StoreWrite>* previous_;
};

// Called by the store's writers for each file they placed; nothing where
// no collector lives on the thread.
void NoteStoreWrite(const std::string& path, const std::string& folder, bool folderMade);

}  // namespace WexCommon
}  // namespace TorvikServer
