// What the stand-ins do as the demo program's services beyond what the tests
// start in process: the Qdrant stand-in keeps its collections in its storage
// folder across runs, and the Ollama stand-in answers a writer prompt of
// numbered passages with a cited sentence of the first passage (and judges
// retrieval by shared words), so simulated answers cite and pass the
// citation check.
//
// QdrantStorage is safe from any thread as the stand-in it serves is (below);
// citingWriterAnswer is a pure function.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "internal/persist/persist.h"

namespace vemo::demo {

// The Qdrant stand-in program's storage folder: its collections kept as a
// checkpoint (gen-N/<collection>.points, written whole, flushed and put in
// place by one rename) and a change log (journal-N) of every change made
// since, appended before the change is answered (Options::OnChange). A kill
// therefore loses nothing that was answered; a power cut may lose the last
// changes the system had not written out. Checkpoint writes a new
// checkpoint and starts an empty log; a checkpoint cut short at any step
// leaves the previous one and its log whole. While serving, a checkpoint is
// written whenever the log has grown long or has waited idle
// (KeepLogShort), so a start after a kill replays a short log. A folder of
// an earlier version (<collection>.snapshot files directly in it) is read
// as the first checkpoint. The folder is locked while a program uses it: a
// second program on the same folder is refused.
//
// A checkpoint's collection file is read front to back once and loaded into the
// stand-in directly, its vectors as the bytes they are in memory (10,000
// points of 1024 numbers load in a fraction of a second; a snapshot
// archive's JSON took seconds). Its head (the vector config, the next
// operation, the number of points) and each point's record carry their own
// CRC-32C. A point record that fails its check, or a file cut short, loses
// those points alone: the load says how many (LoadNotes), makes the log
// again over the rest, and a checkpoint follows soon. The length a record
// claims is checked against what the file holds before any of it is read.
// A point whose record the file holds twice (a block written twice) keeps
// its later record, and the earlier copy is dropped as damage and said. A
// head that fails its check, is cut short or names a version this build
// does not know is not trusted: the points are read from their records
// (each by its own check), the vector size is the one those records have
// (the size most of them have; the others are dropped as damage), the
// distance is what the head still names of it, the points are counted as
// read, and a whole checkpoint follows at once. When nothing of a
// collection can be read (no whole record, or no size or distance to tell),
// its file is moved, unchanged, into set-aside/ in the storage folder
// (never removed) and the load goes on without the collection, or with it
// empty when its head is sound; LoadNotes says so in a person's words. A
// checkpoint of an earlier version
// (gen-N/<collection>.snapshot, a snapshot archive) is loaded as before
// and written again in the current form at once (KeepLogShort).
//
// Each log record carries its own check: "#vq <length> <crc32>\n", then
// length bytes of the change, then "\n" (crc32: zlib's CRC-32 of those
// bytes, 8 lower-case hex digits). The change is "R <method> <target>\n"
// and the request body, or "L <collection> <file>" for a collection replaced
// whole. A record whose check fails is dropped alone: the next record is
// found by its "#vq " at the start of a line, and what was dropped is told
// (LoadNotes); so is a whole change under a garbled length at the log's
// end, unlike a change cut off there. Logs of earlier versions hold records without a check
// ("R <method> <target> <size>\n<body>\n", "L <collection> <file>\n"):
// they are read as before, up to the first one that does not parse.
//
// Thread-safe as the stand-in is: the log is written under the stand-in's
// own lock that orders changes.
class QdrantStorage {
 public:
  // Opens (creating it when missing) and locks storage, and removes what an
  // earlier run cut short left there (an unfinished checkpoint, older
  // checkpoints and logs, staged files of earlier versions). ops carries
  // the checkpoint's durable steps (folders, flushes, renames, removals).
  static core::Result<std::unique_ptr<QdrantStorage>> Open(const std::string& storage,
                                                           const persist::fileOps& ops = persist::osFileOps());
  ~QdrantStorage();
  QdrantStorage(const QdrantStorage&) = delete;
  QdrantStorage& operator=(const QdrantStorage&) = delete;

  // The hook to pass as the stand-in's Options::OnChange; it writes to the
  // log only after Load.
  std::function<void(const QdrantStandIn::Change&, const std::function<core::Error(const std::string&)>&)>
  ChangeHook();

  // Loads the checkpoint into q and makes the logged changes again, over
  // q's own routes (with apiKey when q requires one), then logs every later
  // change. A change cut off at the log's end (the process died while
  // writing it: it was never answered) is dropped quietly; a damaged record
  // is dropped and told in LoadNotes, and the records after it are made.
  core::Error Load(QdrantStandIn& q, const std::string& apiKey = "");

  // What Load found worth telling: each damaged record it dropped (where,
  // how long, what it could still read of it), each logged change q refused
  // when it was made again, and a summary when either happened. One line
  // each, without a line feed.
  const std::vector<std::string>& LoadNotes() const;

  // Writes every collection of q as a new checkpoint, with no change in
  // between, and starts an empty log. Changes wait while it writes.
  core::Error Checkpoint(const QdrantStandIn& q);

  // When the log is to be folded into a checkpoint while serving: once it
  // holds LongLogBytes, or once it holds any change and none came for Idle.
  struct CheckpointPolicy {
    int64_t LongLogBytes = 16 << 20;
    std::chrono::milliseconds Idle{30000};
  };
  // Starts the thread that writes those checkpoints for q (at once when
  // Load left a log past the limit, dropped damage, or read a checkpoint of
  // an earlier version), telling a failed
  // one through report. q must outlive it: StopCheckpoints (or the
  // destructor) ends it, waiting for a checkpoint being written.
  void KeepLogShort(const QdrantStandIn& q, CheckpointPolicy policy,
                    std::function<void(const core::Error&)> report);
  void StopCheckpoints();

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
OllamaStandIn::GenerateReply citingWriterAnswer(const OllamaStandIn::GenerateCall& call);

}  // namespace vemo::demo
