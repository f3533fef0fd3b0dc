// The files the store's writers placed on a thread, noted for the storing stage's flush.
#include "common/StoreWrites.h"

namespace TorvikServer {
namespace WexCommon {

namespace {
thread_local std::vector<StoreWrite>* tlsWrites = nullptr;
}  // namespace

CollectStoreWrites::CollectStoreWrites(std::vector<StoreWrite>& into) : previous_(tlsWrites) { tlsWrites = &into; }

CollectStoreWrites::~CollectStoreWrites() { tlsWrites = previous_; }

void NoteStoreWrite(const std::string& path, const std::string& folder, bool folderMade) {
  if (tlsWrites) tlsWrites->push_back({path, folder, folderMade});
}

}  // namespace WexCommon
}  // namespace TorvikServer
