/*
 * Reads the manifest on a background thread that fills manifest_ once. Joining that thread, in
 * take() or the destructor, is the only synchronisation, so manifest_ must not be touched before a
 * join.
 */
#include "internal/launcher/manifest_preload.h"

#include "internal/indexer/manifest.h"
#include "internal/server/attention.h"
#include "internal/server/recovery.h"

namespace vemo::launcher {

bool libraryRepairPending(const std::string& dataDir) {
  auto asked = server::repairRequested(dataDir);
  return !asked || *asked || server::LibraryMarkersPresent(dataDir);
}

manifestPreload::manifestPreload(std::string dataDir) : dataDir_(std::move(dataDir)) {}

std::unique_ptr<manifestPreload> manifestPreload::Start(std::string dataDir) {
  if (libraryRepairPending(dataDir)) return nullptr;
  std::unique_ptr<manifestPreload> p(new manifestPreload(std::move(dataDir)));
  // Started only after the object exists on the heap, since the lambda keeps its raw address and
  // writes through it.
  p->thread_ = std::jthread([self = p.get()] { self->manifest_ = indexer::LoadManifest(self->dataDir_); });
  return p;
}

manifestPreload::~manifestPreload() {
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<indexer::Manifest> manifestPreload::take() {
  if (thread_.joinable()) thread_.join();
  return std::move(manifest_);
}

}  // namespace vemo::launcher
