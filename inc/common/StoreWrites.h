// The files the store's writers placed on a thread, noted for the storing
// stage's flush: a file task collects them while it runs, and the flush of
// its batch makes exactly them (and their folders) durable, or the stage's
// journal keeps what rebuilds them. The files the store removes, and those
// it writes outside a batch (a read mark), are told to the journals of the
// process, so a journal's replay never brings back an older state of one.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace TorvikServer {
namespace WexCommon {

struct StoreWrite {
  std::string path;
  std::string folder;       // the folder that got its new name
  bool folderMade = false;  // folders were made for it
  // What the file holds, when the writer handed it over (collected with
  // contents only); otherwise the journal reads it back.
  bool hasContent = false;
  std::string content;
  // The file is a second name of this one (its claim, another platform's
  // notice): a journal's replay gives it that name again.
  std::string linkOf;
};

// While one lives on a thread, NoteStoreWrite adds to its list there; with
// contents, the contents the writers hand over too.
class CollectStoreWrites {
 public:
  explicit CollectStoreWrites(std::vector<StoreWrite>& into, bool withContents = false);
  ~CollectStoreWrites();
  CollectStoreWrites(const CollectStoreWrites&) = delete;
  CollectStoreWrites& operator=(const CollectStoreWrites&) = delete;

 private:
  std::vector<StoreWrite>* previous_;
  bool previousWithContents_;
};

// Called by the store's writers for each file they placed (content: what it
// holds, when at hand; linkOf: the file it is a second name of); where no
// collector lives on the thread, told to the listeners as a change.
void NoteStoreWrite(const std::string& path, const std::string& folder, bool folderMade,
                    const std::string* content = nullptr, const std::string& linkOf = std::string());

// Called by the store for each file of it removed (a notice acknowledged,
// a revoke, the undo of a message not kept): told to every listener.
void NoteStoreRemoval(const std::string& path);

// A file of the store changed outside a batch: removed, or written again
// (content: what it holds now, null when not at hand).
struct StoreChange {
  const std::string& path;
  bool removed;
  const std::string* content;
};

// A listener of the changes (a journal), until it is taken away again under
// the same owner.
void AddStoreChangeListener(const void* owner, std::function<void(const StoreChange&)> listener);
void RemoveStoreChangeListener(const void* owner);

}  // namespace WexCommon
}  // namespace TorvikServer
