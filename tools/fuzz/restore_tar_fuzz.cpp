// The restore's archive reader (UntarGz) on arbitrary bytes: no crash, and
// whatever it unpacks, finished or not, stays below the destination and is
// only regular files and folders (no link, FIFO or device is ever made).
// Inputs whose first byte is odd are gzip-compressed here first, so that
// the fuzzer reaches the tar reader without having to find gzip streams;
// the others go to the reader as they are.
#include <fcntl.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/file.h"
#include "internal/platform/walk.h"
#include "internal/server/backup.h"

namespace {

namespace platform = vemo::platform;

// The target's own folder, made once: the archive file and the destination.
const std::string& workDir() {
  static const std::string dir = [] {
    auto d = platform::MkdirTemp("", "vemo-fuzz-restore-*");
    if (!d) __builtin_trap();
    return *d;
  }();
  return dir;
}

std::string gzip(std::string_view raw) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
  std::string out(deflateBound(&z, raw.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) __builtin_trap();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string bytes = (data[0] & 1) != 0 ? gzip(in) : std::string(in);

  const std::string archive = workDir() + "/in.tar.gz";
  const std::string dest = workDir() + "/dest";
  (void)platform::RemoveAll(dest);
  {
    auto f = platform::OpenFile(archive, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!f || f->Write(bytes) || f->Close()) __builtin_trap();
  }
  if (platform::MkdirAll(dest, 0700)) __builtin_trap();

  // A small budget: an archive that claims more stops early.
  vemo::server::UnpackLimits limits;
  limits.freeSpace = [](const std::string&) -> vemo::core::Result<uint64_t> { return uint64_t{4} << 20; };
  limits.margin = 0;
  (void)vemo::server::UntarGz(archive, dest, limits);

  // Nothing beside the archive and the destination in the work folder.
  for (const auto& e : platform::ReadDir(workDir()).entries) {
    if (e.Name() != "in.tar.gz" && e.Name() != "dest") __builtin_trap();
  }
  // Only folders and regular files below the destination.
  vemo::core::Error walked = platform::WalkDir(
      dest, [](const std::string&, const platform::DirEntry* d, const vemo::core::Error& err) -> vemo::core::Error {
        if (err) return err;
        if (d != nullptr && !d->IsDir() && d->Type() != platform::FileType::Regular) __builtin_trap();
        return {};
      });
  if (walked) __builtin_trap();
  return 0;
}
