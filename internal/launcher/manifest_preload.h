// The library's manifest read ahead of the server's assembly. On a large
// library reading manifest.json is the longest step of a start; it depends
// on nothing the search index provides, so the launcher cycle reads it on a
// thread of its own while the search index starts, and the server run takes
// the result instead of reading the file again.
//
// Only a start without a pending library repair reads ahead: a safety marker
// of the manifest or of the learning file, or the person's repair request,
// means the repair runs first and the manifest is read after it, as always.
//
// One owner (the cycle) starts it and one caller (the server run) takes the
// result; the destructor waits for a read still running.
#pragma once

#include <memory>
#include <string>
#include <thread>  // std::jthread

namespace vemo::indexer {
class Manifest;
}

namespace vemo::launcher {

// Whether a start must repair the library before its stores are read: a
// safety marker is on disk, or the person asked for a repair (a request
// that cannot be read counts as asked).
bool libraryRepairPending(const std::string& dataDir);

class manifestPreload {
 public:
  // Starts reading <dataDir>/manifest.json; nullptr when a repair is
  // pending. dataDir is the absolute data folder the server run uses.
  static std::unique_ptr<manifestPreload> Start(std::string dataDir);
  ~manifestPreload();
  manifestPreload(const manifestPreload&) = delete;
  manifestPreload& operator=(const manifestPreload&) = delete;

  const std::string& dataDir() const { return dataDir_; }
  // Waits for the read and hands the manifest over; nullptr on a second call.
  std::shared_ptr<indexer::Manifest> take();

 private:
  explicit manifestPreload(std::string dataDir);
  std::string dataDir_;
  std::shared_ptr<indexer::Manifest> manifest_;
  std::jthread thread_;
};

}  // namespace vemo::launcher
