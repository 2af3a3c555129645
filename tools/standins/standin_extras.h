// What the stand-ins do as local services beyond the test stand-ins: the
// Qdrant stand-in keeps its collections in its storage folder across runs,
// and the Ollama stand-in answers a writer prompt of numbered passages with
// a cited sentence of the first passage (and judges retrieval by shared
// words), so simulated answers cite and pass the citation check.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/core/error.h"
#include "tests/support/ollama_standin.h"
#include "tests/support/qdrant_standin.h"

namespace vemo::standins {

// The Qdrant stand-in program's storage folder: its collections kept as a
// checkpoint (gen-N/<collection>.snapshot, written whole, flushed and put in
// place by one rename) and a change log (journal-N) of every change made
// since, appended before the change is answered (Options::OnChange). A kill
// therefore loses nothing that was answered; a power cut may lose the last
// changes the system had not written out. Checkpoint writes a new
// checkpoint and starts an empty log; a checkpoint cut short leaves the
// previous one and its log whole. A folder of an earlier version
// (<collection>.snapshot files directly in it) is read as the first
// checkpoint. The folder is locked while a program uses it: a second
// program on the same folder is refused.
//
// Thread-safe as the stand-in is: the log is written under the stand-in's
// own lock that orders changes.
class QdrantStorage {
 public:
  // Opens (creating it when missing) and locks storage, and removes what an
  // earlier run cut short left there (an unfinished checkpoint, older
  // checkpoints and logs, staged files of earlier versions).
  static core::Result<std::unique_ptr<QdrantStorage>> Open(const std::string& storage);
  ~QdrantStorage();
  QdrantStorage(const QdrantStorage&) = delete;
  QdrantStorage& operator=(const QdrantStorage&) = delete;

  // The hook to pass as the stand-in's Options::OnChange; it writes to the
  // log only after Load.
  std::function<void(const testsupport::QdrantStandIn::Change&, const std::function<core::Error(const std::string&)>&)>
  ChangeHook();

  // Loads the checkpoint into q and makes the logged changes again, over
  // q's own routes (with apiKey when q requires one), then logs every later
  // change. A change cut off at the log's end (the process died while
  // writing it: it was never answered) is dropped.
  core::Error Load(testsupport::QdrantStandIn& q, const std::string& apiKey = "");

  // Writes every collection of q as a new checkpoint, with no change in
  // between, and starts an empty log. Changes wait while it writes.
  core::Error Checkpoint(const testsupport::QdrantStandIn& q);

  // The size of the log as Load left it: a long one (stops whose
  // checkpoint a kill cut short) is worth a checkpoint soon.
  int64_t LoadedLogBytes() const;

 private:
  QdrantStorage() = default;
  struct State;
  std::unique_ptr<State> s_;
};

// The answer to a writer prompt ("Passages:" with "[1] (…) text" entries,
// ending "Answer:"): the first sentence of passage [1] with " [1]" before
// its closing mark.
// The retrieval judge ("Question: …", the passages, "Can these passages
// answer the question?") finds them sufficient when one passage shares two
// words of four letters or more with the question. Any other call gets the
// stand-in's default answer.
testsupport::OllamaStandIn::GenerateReply citingWriterAnswer(const testsupport::OllamaStandIn::GenerateCall& call);

}  // namespace vemo::standins
