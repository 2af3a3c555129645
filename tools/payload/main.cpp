// vemo-payload: the manifest tool. It scans a payload folder (never through a
// link), builds the manifest for the given build identity, checks it the way
// the installer does, and writes it with two-space indent, keys in order and
// a final line feed.
//
//   vemo-payload -dir <folder> -app-commit <12 hex> -out <manifest.json>
//                [-goos linux] [-goarch amd64] [-version 0.13.0]
//                [-build b2-technical-preview]
//
// Exit code 0 when written, 1 when refused, 2 for a bad command line.
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/flags.h"
#include "internal/installer/payload_tree.h"
#include "internal/payloadformat/payloadformat.h"
#include "internal/payloadformat/payloadformat_json.h"
#include "internal/persist/persist.h"
#include "internal/platform/stdio.h"

namespace {

using vemo::platform::StdStream;
using vemo::platform::WriteStd;

int fail(const std::string& text) {
  (void)WriteStd(StdStream::Err, "vemo-payload: " + text + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace payloadformat = vemo::payloadformat;
  vemo::core::FlagSet flags("vemo-payload");
  flags.SetOutput([](std::string_view text) { (void)WriteStd(StdStream::Err, text); });
  std::string dir, out;
  payloadformat::BuildIdentity id;
  flags.StringVar(&dir, "dir", "", "the payload folder to describe");
  flags.StringVar(&out, "out", "", "where to write manifest.json");
  flags.StringVar(&id.GOOS, "goos", "linux", "target operating system");
  flags.StringVar(&id.GOARCH, "goarch", "amd64", "target processor architecture");
  flags.StringVar(&id.AppCommit, "app-commit", "", "the app build's commit (12 lower-case hex characters)");
  flags.StringVar(&id.InstallerVersion, "version", "0.13.0", "installer version");
  flags.StringVar(&id.InstallerBuild, "build", "b2-technical-preview", "installer build");
  if (auto err = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;
  if (dir.empty() || out.empty() || !flags.Args().empty()) {
    (void)WriteStd(StdStream::Err, "vemo-payload: -dir and -out are required and nothing else may follow\n");
    return 2;
  }
  auto tree = vemo::installer::rootPayloadTree::Open(dir);
  if (!tree) return fail(tree.error().message());
  auto manifest = payloadformat::BuildManifest(*tree, id);
  if (!manifest) return fail(manifest.error().message());
  auto bytes = payloadformat::MarshalManifest(*manifest);
  if (!bytes) return fail(bytes.error().message());
  if (auto err = vemo::persist::writeFile(out, *bytes, 0644, vemo::persist::osFileOps())) return fail(err.message());
  return 0;
}
