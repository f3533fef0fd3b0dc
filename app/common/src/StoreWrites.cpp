// The files the store's writers placed on a thread, noted for the storing stage's flush, and the changes outside it
// told to its journals.
#include "common/StoreWrites.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace TorvikServer {
namespace WexCommon {

namespace {

// Null while no CollectStoreWrites lives on this thread; NoteStoreWrite then tells the listeners
// instead of collecting.
thread_local std::vector<StoreWrite>* tlsWrites = nullptr;
thread_local bool tlsWithContents = false;

struct Listeners {
  std::mutex mutex;
  std::vector<std::pair<const void*, std::function<void(const StoreChange&)>>> list;
  std::atomic<bool> any{false};  // changes cost nothing while no journal listens
};

Listeners& listeners() {
  static Listeners l;
  return l;
}

// The callbacks run with the mutex held, so a listener must not add or remove listeners, note a
// removal, or note a write that nobody collects: each would lock the same mutex again.
void tellListeners(const StoreChange& change) {
  Listeners& l = listeners();
  if (!l.any.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(l.mutex);
  for (const auto& entry : l.list) entry.second(change);
}

}  // namespace

// Collectors nest: each keeps the target it displaced and puts it back on destruction. They must
// therefore end in reverse order, on the thread that made them, and the vector must outlive them.
CollectStoreWrites::CollectStoreWrites(std::vector<StoreWrite>& into, bool withContents)
    : previous_(tlsWrites), previousWithContents_(tlsWithContents) {
  tlsWrites = &into;
  tlsWithContents = withContents;
}

CollectStoreWrites::~CollectStoreWrites() {
  tlsWrites = previous_;
  tlsWithContents = previousWithContents_;
}

void NoteStoreWrite(const std::string& path, const std::string& folder, bool folderMade, const std::string* content,
                    const std::string& linkOf) {
  // The content pointer is handed on as it is; a listener that needs the bytes later has to copy
  // them.
  if (!tlsWrites) {
    tellListeners({path, false, content});
    return;
  }
  StoreWrite w;
  w.path = path;
  w.folder = folder;
  w.folderMade = folderMade;
  w.linkOf = linkOf;
  // hasContent tells an empty file from a write whose content was not kept.
  if (tlsWithContents && content) {
    w.hasContent = true;
    w.content = *content;
  }
  tlsWrites->push_back(std::move(w));
}

void NoteStoreRemoval(const std::string& path) { tellListeners({path, true, nullptr}); }

void AddStoreChangeListener(const void* owner, std::function<void(const StoreChange&)> listener) {
  Listeners& l = listeners();
  std::lock_guard<std::mutex> hold(l.mutex);
  l.list.emplace_back(owner, std::move(listener));
  l.any = true;
}

// Takes the mutex that tellListeners holds during its calls, so once this returns no callback of
// the owner is still running.
void RemoveStoreChangeListener(const void* owner) {
  Listeners& l = listeners();
  std::lock_guard<std::mutex> hold(l.mutex);
  for (auto it = l.list.begin(); it != l.list.end();)
    it = it->first == owner ? l.list.erase(it) : it + 1;
  l.any = !l.list.empty();
}

}  // namespace WexCommon
}  // namespace TorvikServer
