// The job "re-import recovered documents" in a whole launcher cycle of the
// built vemo: Ctrl+C while it imports (an embedding of the listed document
// held in the Ollama stand-in) cancels it, and VE MO ends as a stop does,
// with status 0, reporting no job error; the document stays listed.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/indexer/ids.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/manifest.h"
#include "tests/launcher/app_folder.h"
#include "tests/launcher/cycle_folder.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

TEST(LauncherReimport, CtrlCWhileTheReimportImportsEndsWithZero) {
  CycleFolder f;
  std::filesystem::create_directories(f.path("app/data"));
  std::filesystem::create_directories(f.path("notes"));
  const std::string note = f.path("notes/tea.md");
  std::ofstream(note) << "# Tea\n\nGreen tea heldword is steeped at eighty degrees.\n";
  // A document whose passages a repair found missing: listed for the job.
  indexer::DocRecord doc;
  doc.DocID = indexer::DocIDFor(note);
  doc.Title = "Tea notes";
  doc.SourceType = "book";
  doc.Origin = note;
  doc.Hash = std::string(64, 'a');
  doc.Chunks = 1;
  ASSERT_OK(indexer::LoadManifest(f.path("app/data"))->Record(doc));
  ASSERT_OK(indexer::WriteRecoveryList(f.path("app/data"),
                                       {indexer::RecoveryEntry{doc.DocID, doc.Title, note, "", "lost", true}}));
  const std::string calls = f.path("ollama-calls");

  Child v = f.start({"VEMO_STANDIN_FAULTS=ollama:hold-embed=heldword,ollama:record=" + calls});
  childGuard end(v);
  ASSERT_TRUE(readUntil(v.out, "VE MO opened at ").has_value());
  ASSERT_TRUE(testing::WaitUntil([&] { return readAll(calls).find("held-embed") != std::string::npos; },
                                 std::chrono::seconds(60)))
      << "the re-import never asked for the document's embedding";
  // The page refuses a restart or turn-off while an import runs; Ctrl+C
  // does not wait.
  ASSERT_EQ(::kill(v.pid, SIGINT), 0);
  ChildRun r = finish(v);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("stopped with an error"), std::string::npos) << r.err;
  EXPECT_NE(readAll(f.path("app/data/recovery.json")).find(doc.DocID), std::string::npos)
      << "the document left the list without its passages";
}

}  // namespace
}  // namespace vemo::launchertest
