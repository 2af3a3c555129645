// Provisioning the pinned runtime into <target>/runtime against the HTTPS
// release stand-in: a first run, reuse, refusals of what this installer
// cannot prove its own (nothing changes), the armed clean-up of a failed
// extraction, and the interruption table: the provisioning runs in a child
// killed at each boundary, then a rerun in the test shows what the table
// says.
#include "internal/installer/ollama_provision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/core/strings.h"
#include "tests/installer/ollama_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"
#include "tests/support/https_release_standin.h"
#include "tests/support/kill_child.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::HTTPSReleaseStandIn;
namespace to = testing_ollama;

// Maps each path below the folder to its mode, inode and, for regular files, content digest. Two
// equal snapshots mean that nothing was added, removed, given another mode, rewritten or swapped
// for an identical copy. A missing folder gives an empty map.
std::map<std::string, std::string> ollamaProvisionSnapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino);
    // is_regular_file follows links, so the second test keeps a link from being hashed as the file
    // it points to; lstat above has already described the link itself.
    if (it->is_regular_file() && !it->is_symlink()) {
      std::ifstream in(it->path(), std::ios::binary);
      v += ":" + core::SHA256Hex(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    out[rel] = v;
  }
  return out;
}

// What a provisioning run needs, in the test and in a killed child alike.
struct provisioner {
  std::string archive = to::testArchive();
  BuildSettings settings;
  pinnedOllamaAsset asset;
  std::shared_ptr<httpclient::Client> client;

  // The settings pin the size and digests of the archive built here, so a server must serve these
  // same bytes for a run to succeed. Any process that constructs one needs only the scratch
  // folder, the CA file and the connection rules.
  provisioner(const std::string& scratch, const std::string& caFile, std::vector<std::string> connectTo) {
    settings = to::testSettings(archive, to::receiptDigestOf(archive, scratch));
    // The platform is fixed, so the tests expect the same names on whatever machine they run.
    asset = *pinnedOllamaAssetFor(settings, "linux", "amd64");
    client = newOllamaDownloadClient(to::testPolicy(), {caFile, std::move(connectTo), true});
  }
  // out may be null, and progress text is then dropped. The client is only lent to the call, so
  // this object has to outlive it.
  core::Result<std::string> run(const std::string& target, std::string* out, const provisionStepHook& onStep = {}) {
    return provisionPinnedOllamaWith(
        core::Context::Background(), settings, target, asset,
        [out](std::string_view s) {
          if (out) *out += s;
        },
        client.get(), to::testPolicy(), onStep);
  }
};

class OllamaProvision : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp.Err());
    ASSERT_OK(server.Err());
    // The space in the folder name is carried into every path the tests use.
    target = tmp / "VE MO";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0700);
    p = std::make_unique<provisioner>(tmp.path(), server.CAFile(), server.ConnectTo());
    HTTPSReleaseStandIn::Knobs k;
    k.archivePath = std::string(to::kArchivePath);
    // Must be the archive that the provisioner's settings were made from, or the size and digest
    // checks would refuse the download.
    k.archive = p->archive;
    server.Set(k);
    runtime = target + "/runtime";
    finalPath = runtime + "/ollama-v0.32.0-linux-amd64";
    stagePath = finalPath + ".extracting";
    // The cache name holds the first 16 characters of the archive digest, so caches of different
    // archives do not collide. It is worked out once: a test that changes the asset has to set
    // cachePath again.
    cachePath = runtime + "/.ollama-linux-amd64.tar.zst." + p->asset.ArchiveSHA256.substr(0, 16) + ".partial";
  }

  core::Result<std::string> run() {
    // Cleared so that the output expectations concern the latest run only.
    out.clear();
    return p->run(target, &out);
  }
  void writePrivate(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    ::chmod(path.c_str(), 0600);
  }

  testing::TempDir tmp;
  HTTPSReleaseStandIn server{{std::string(to::kReleaseHost), std::string(to::kAssetHost)}};
  std::unique_ptr<provisioner> p;
  std::string target, runtime, finalPath, stagePath, cachePath, out;
};

TEST_F(OllamaProvision, AFirstRunPublishesThePrivateRuntimeAndAReRunReusesIt) {
  auto exe = run();
  ASSERT_OK(exe);
  EXPECT_EQ(*exe, finalPath + "/bin/ollama");
  EXPECT_THAT(out, ::testing::StartsWith("  • Downloading pinned Ollama 0.32.0 for linux/amd64 (0.00 GiB; resumable) …\n"
                                         "    Download 10% …\n"));
  EXPECT_THAT(out, ::testing::EndsWith("    Download 100%; exact size and SHA-256 verified.\n"
                                       "  • Verified archive hash; extracting into a private bounded stage …\n"
                                       "  ✔ Pinned Ollama runtime published atomically; verified download cache removed.\n"));
  EXPECT_FALSE(fs::exists(stagePath));
  EXPECT_FALSE(fs::exists(cachePath));
  // The receipt marks a finished runtime and the extracting marker an unfinished one, so a
  // published folder holds the first and not the second.
  EXPECT_TRUE(fs::exists(finalPath + "/.vemo-ollama-runtime.json"));
  EXPECT_FALSE(fs::exists(finalPath + "/.vemo-ollama-extracting.json"));
  struct stat st {};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A rerun reuses it silently and removes a verified cache lying beside it.
  writePrivate(cachePath, p->archive);
  // Forgets the first run's download, so that an empty list below proves that the rerun asked the
  // server for nothing.
  server.ClearRequests();
  ASSERT_OK(run());
  EXPECT_EQ(out, "");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(fs::exists(cachePath));
  // A cache that is not the archive is left alone.
  writePrivate(cachePath, "not the archive");
  // The run still succeeds: a foreign file under the cache name is neither used nor removed once
  // the runtime itself is proved.
  ASSERT_OK(run());
  EXPECT_TRUE(fs::exists(cachePath));
}

TEST_F(OllamaProvision, WhatCannotBeProvedOwnIsRefusedAndLeftUntouched) {
  ASSERT_OK(run());
  const std::string lib = finalPath + "/lib/ollama/libggml-base.so";
  ::chmod(lib.c_str(), 0600);
  {
    // Opening for both reading and writing keeps the content, so put changes one byte at offset 5
    // and the length stays the same. A size check would not notice; the digest does.
    std::fstream f(lib, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5);
    f.put('Z');
  }
  auto before = ollamaProvisionSnapshot(target);
  auto refused = run();
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "refuse unknown or changed existing pinned runtime " + finalPath +
                                           ": Ollama runtime file lib/ollama/libggml-base.so failed SHA-256 verification");
  EXPECT_EQ(ollamaProvisionSnapshot(target), before);
  // With the damaged runtime still there, the runs below could be refused because of it and not
  // because of their stage.
  fs::remove_all(finalPath);

  // Stages this installer cannot recognise: no marker, another archive's
  // marker, a file with a second link, a name outside the rules.
  auto marker = ollamaRuntimeStageBytes(p->asset);
  ASSERT_OK(marker);
  pinnedOllamaAsset other = p->asset;
  // One byte more gives a well-formed marker that belongs to a different asset.
  other.ArchiveBytes += 1;
  const std::vector<std::pair<std::string, std::function<void()>>> stages = {
      {"empty", [] {}},
      {"other-marker", [&] { writePrivate(stagePath + "/.vemo-ollama-extracting.json", *ollamaRuntimeStageBytes(other)); }},
      {"hard-link",
       [&] {
         writePrivate(stagePath + "/.vemo-ollama-extracting.json", *marker);
         writePrivate(stagePath + "/f", "x");
         // The second name lies outside the target, so inside the stage only the link count of 2
         // gives it away. The marker is valid, which leaves the link as the sole fault.
         fs::create_hard_link(stagePath + "/f", tmp / "second");
       }},
      {"bad-name",
       [&] {
         writePrivate(stagePath + "/.vemo-ollama-extracting.json", *marker);
         // The name holds a two-byte UTF-8 letter, so it is not plain ASCII; marker and content
         // are otherwise in order.
         writePrivate(stagePath + "/na\xc3\xafve", "x");
       }},
  };
  for (const auto& [name, fill] : stages) {
    SCOPED_TRACE(name);
    fs::remove_all(stagePath);
    // Creating a hard link fails if the name is already taken, so the outside name has to be
    // cleared as well as the stage.
    fs::remove(tmp / "second");
    fs::create_directory(stagePath);
    ::chmod(stagePath.c_str(), 0700);
    fill();
    before = ollamaProvisionSnapshot(target);
    server.ClearRequests();
    refused = run();
    ASSERT_ERR(refused);
    EXPECT_THAT(refused.error().message(),
                ::testing::StartsWith("refuse unrecognized interrupted Ollama extraction " + stagePath + ": "));
    EXPECT_EQ(ollamaProvisionSnapshot(target), before);
    // The stage is judged before anything is fetched, so a refusal costs no download.
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST_F(OllamaProvision, AFolderInTheWayOfTheRuntimeIsRefused) {
  fs::create_directory(tmp / "elsewhere");
  // The link leads to a real directory, so a check that followed it would pass and the runtime
  // would be written outside the target.
  fs::create_directory_symlink(tmp / "elsewhere", runtime);
  auto refused = run();
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "existing runtime path is not a real directory");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  // Removes the link itself and not the folder it leads to.
  fs::remove(runtime);
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0755);
  refused = run();
  ASSERT_ERR(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("existing runtime directory is not private: "));
  EXPECT_TRUE(fs::is_empty(runtime));

  // A row that is not the table's changes nothing at all.
  fs::remove(runtime);
  // Dropping one character makes the asset differ from its row in the settings. That is checked
  // before any folder is made, so even runtime must not appear.
  p->asset.ArchiveSHA256.pop_back();
  refused = run();
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "pinned Ollama asset metadata does not match the reviewed release manifest");
  EXPECT_FALSE(fs::exists(runtime));
}

TEST_F(OllamaProvision, AFailedExtractionRemovesItsStageWhole) {
  // An archive with the pinned size and digest whose tree is not the
  // reviewed one: its receipt digest differs.
  vemo::testing::TarWriter w;
  w.File("bin/ollama", "other", 0755);
  std::string archive = vemo::testing::ZstdCompress(w.Finish());
  // Pins the new archive's own size and digest but keeps the old receipt digest. The download
  // therefore verifies, and the mismatch shows only once the tree has been extracted.
  p->settings = to::testSettings(archive, p->asset.ReceiptSHA256);
  // Looked up again from the new settings, since an asset that differs from its row is refused
  // before any download.
  p->asset = *pinnedOllamaAssetFor(p->settings, "linux", "amd64");
  auto k = server.Get();
  k.archive = archive;
  server.Set(k);
  cachePath = runtime + "/.ollama-linux-amd64.tar.zst." + p->asset.ArchiveSHA256.substr(0, 16) + ".partial";
  auto refused = run();
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "Ollama runtime receipt does not match the installer-embedded release manifest");
  EXPECT_FALSE(fs::exists(stagePath));
  EXPECT_FALSE(fs::exists(finalPath));
  // The archive itself was the pinned one, so its cache is kept; only the stage is removed.
  EXPECT_TRUE(fs::exists(cachePath));
}

// The interruption table. The child provisions and kills itself at the
// named boundary ("download" is inside the transfer).
const bool kProvisionChild = testsupport::RegisterKillChild("provision", [](std::string_view arg) {
  auto split = [](std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    for (std::string_view part : core::Split(s, sep)) out.emplace_back(part);
    return out;
  };
  auto parts = split(arg, "|");
  // The order is target, scratch folder, CA file, connection rules and label, and must match the
  // string built in the table test below. The rules are one field joined by commas, so no field
  // may contain "|" and no rule a comma.
  const std::string target = parts[0], scratch = parts[1], ca = parts[2], label = parts[4];
  const std::vector<std::string> rules = split(parts[3], ",");
  provisioner prov(scratch, ca, rules);
  std::string ignored;
  auto hook = [&](std::string_view step) {
    // SIGKILL cannot be caught, so no destructor or armed clean-up runs and the disk stays exactly
    // as it was at this step.
    if (step == label) ::kill(::getpid(), SIGKILL);
  };
  (void)provisionPinnedOllamaWith(
      core::Context::Background(), prov.settings, target, prov.asset,
      [&](std::string_view s) {
        if (label != "download" || s.find("Download 40%") == std::string_view::npos) return;
        // The stage is written beside the transfer: the kill waits until
        // some of it is on disk, so the next run has something to resume.
        const std::string partial = target + "/runtime/.ollama-linux-amd64.tar.zst." +
                                    prov.asset.ArchiveSHA256.substr(0, 16) + ".partial";
        (void)vemo::testing::WaitUntil(
            [&] {
              std::error_code ec;
              // The error_code form reports a file that is not there yet instead of throwing, so
              // the wait simply tries again.
              const auto size = fs::file_size(partial, ec);
              return !ec && size > 0;
            },
            std::chrono::seconds(30));
        ::kill(::getpid(), SIGKILL);
      },
      prov.client.get(), to::testPolicy(), hook);
});

// For each row a child is killed at the labelled step, then the same provisioning runs here
// against what it left, and the row checks the result, the requests and the output of that second
// run.
TEST_F(OllamaProvision, EachInterruptionLeavesWhatTheNextRunCanFinishOrRefuse) {
  struct row {
    std::string label;
    std::function<void(const core::Result<std::string>&, const std::vector<HTTPSReleaseStandIn::Request>&,
                       const std::string&)>
        check;
  };
  // Shared by every row that must recover: the runtime is published and neither stage nor cache is
  // left over, whatever the killed run had on disk.
  auto succeeded = [&](const core::Result<std::string>& r) {
    ASSERT_OK(r);
    EXPECT_EQ(*r, finalPath + "/bin/ollama");
    EXPECT_FALSE(fs::exists(stagePath));
    EXPECT_FALSE(fs::exists(cachePath));
  };
  const std::vector<row> rows = {
      {"download",
       [&](auto& r, auto& reqs, auto& o) {
         succeeded(r);
         // A single request with a Range header shows that the transfer went on from the bytes on
         // disk and did not start again.
         ASSERT_EQ(reqs.size(), 1u);
         EXPECT_THAT(reqs[0].headers.Get("Range"), ::testing::StartsWith("bytes="));
         EXPECT_THAT(o, HasSubstr("    Resuming at "));
       }},
      {"stage-created",
       [&](auto& r, auto& reqs, auto&) {
         // Killed before the marker was written, the stage carries no proof of whose it is. The
         // rerun refuses it and leaves it there, like the "empty" stage tested above.
         ASSERT_ERR(r);
         EXPECT_THAT(r.error().message(),
                     ::testing::StartsWith("refuse unrecognized interrupted Ollama extraction " + stagePath + ": "));
         EXPECT_TRUE(fs::exists(stagePath));
         EXPECT_TRUE(reqs.empty());
       }},
      {"marker-written",
       [&](auto& r, auto& reqs, auto&) {
         // From this step on the stage has its marker, so the rerun knows it as its own and can
         // finish the work.
         succeeded(r);
         EXPECT_TRUE(reqs.empty());  // the complete cache verifies without a request
       }},
      {"extracted", [&](auto& r, auto& reqs, auto&) { succeeded(r); EXPECT_TRUE(reqs.empty()); }},
      {"receipt-written", [&](auto& r, auto& reqs, auto&) { succeeded(r); EXPECT_TRUE(reqs.empty()); }},
      {"marker-removed",
       [&](auto& r, auto& reqs, auto& o) {
         succeeded(r);
         EXPECT_TRUE(reqs.empty());
         EXPECT_EQ(o, "");  // published by rename, no download, no extraction
       }},
      {"published",
       [&](auto& r, auto& reqs, auto& o) {
         succeeded(r);
         EXPECT_TRUE(reqs.empty());
         EXPECT_EQ(o, "");
       }},
  };
  std::string rules;
  for (const std::string& rule : server.ConnectTo()) rules += (rules.empty() ? "" : ",") + rule;
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    // Each row starts from nothing. Without this, the stage refused in the "stage-created" row
    // would make the later rows fail too.
    fs::remove_all(runtime);
    server.ClearRequests();
    auto k = server.Get();
    k.dropAfter = -1;
    server.Set(k);
    const pid_t pid = testsupport::StartKillChild(
        "provision", target + "|" + tmp.path() + "|" + server.CAFile() + "|" + rules + "|" + r.label);
    ASSERT_GT(pid, 0);
    // Also catches a label that no step reports: the child would then finish normally and the row
    // would test no interruption.
    ASSERT_TRUE(testsupport::EndedBySIGKILL(pid));
    // Drops what the child asked for, so that the row's request checks see only the rerun.
    server.ClearRequests();
    auto again = run();
    r.check(again, server.Requests(), out);
  }
}

}  // namespace
}  // namespace vemo::installer
