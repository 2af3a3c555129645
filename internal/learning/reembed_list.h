// The lessons and notes that wait for a new embedding: the durable list
// data/learning-reembed.json. The library repair runs before the local AI
// is started, so it never embeds: an entry whose point is missing, or whose
// point holds another text, is listed here (before the safety marker goes)
// and embedded by a job once the local AI answers (Learning::ReembedListed),
// each entry dropped from the list once its point is stored. The list is a
// list of ids, never of texts: an entry is embedded from what learning.json
// holds when its turn comes, and one removed meanwhile is only dropped.
//
// Thread-safe: the list's changes (read, change, write) are serialised
// within the process, so the repair and the job never lose each other's
// entries.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/persist/persist.h"

namespace vemo::learning {

class Learning;

inline constexpr std::string_view kReembedListFile = "learning-reembed.json";
inline constexpr std::string_view kReembedLesson = "lesson";
inline constexpr std::string_view kReembedNote = "note";

// How long one embedding of a listed entry may take before the local AI
// counts as not answering (the caller's context may end it sooner).
inline constexpr std::chrono::seconds kReembedBound{30};

// One listed entry: a lesson or a working-knowledge note, by id.
struct ReembedEntry {
  std::string Kind;  // kReembedLesson or kReembedNote
  std::string ID;
  friend bool operator==(const ReembedEntry&, const ReembedEntry&) = default;
};

// The list's content does not decode (or names an entry of no known kind).
inline const core::Error ErrReembedListDamaged =
    core::NewError("the list of lessons and notes waiting for a new embedding is damaged");

// The local AI did not answer an entry's embedding (Learning::ReembedListed).
inline const core::Error ErrReembedNotEmbedded = core::NewError("the local AI did not answer");

// dataDir joined with kReembedListFile.
std::string ReembedListPath(const std::string& dataDir);

// The listed entries in order; none when the file does not exist. The file
// is opened without following a link: a link is refused unread as damaged,
// and anything else but a regular file cannot be read. A read failure is
// returned as it is;
// content that does not decode is an error that Is ErrReembedListDamaged
// and names the file and the cause.
core::Result<std::vector<ReembedEntry>> ReadReembedList(const std::string& dataDir,
                                                        const persist::fileOps& ops = persist::osFileOps());

// Adds the entries not yet listed (the list keeps its order, new ones go
// last) and writes the list durably, mode 0600; nothing is written when all
// are listed and the file is already private to its owner (one others may
// read is written again, 0600). A damaged list is refused
// (ErrReembedListDamaged): set it aside first.
core::Error AddToReembedList(const std::string& dataDir, const std::vector<ReembedEntry>& entries,
                             const persist::fileOps& ops = persist::osFileOps());

// Drops the entry from the list; the last one's drop removes the file. An
// entry not listed changes nothing (but a file others may read is written
// again, 0600). A damaged list is refused.
core::Error DropFromReembedList(const std::string& dataDir, const ReembedEntry& entry,
                                const persist::fileOps& ops = persist::osFileOps());

// Keeps a copy of a list that does not decode ("<file>.corrupt-copy-<n>",
// flushed) and then removes the list; returns the copy's path. A link in
// the list's place is moved aside under such a name as it is, never read.
// A list that decodes, or none, is left
// alone and gives an empty path; a list that cannot be read is an error.
core::Result<std::string> SetAsideReembedList(const std::string& dataDir,
                                              const persist::fileOps& ops = persist::osFileOps());

// What a run over the list reports while it goes.
struct ReembedRunHooks {
  // true while the run waits for the local AI (nothing is being changed),
  // false once it works again.
  std::function<void(bool waiting)> waiting;
  std::function<void(std::string_view line)> log;
  // Entries done (stored or gone) of those listed when the run started.
  std::function<void(int64_t done, int64_t total)> progress;
  // How long to wait before asking the local AI again.
  std::chrono::milliseconds poll{500};
};

// What a run over the list did.
struct ReembedRun {
  size_t stored = 0;     // embedded again, their points written
  size_t gone = 0;       // removed from learning.json meanwhile: only dropped
  size_t left = 0;       // still listed
  std::string setAside;  // the copy of a damaged list, when one was set aside
  core::Error err;
};

// Embeds every listed entry of store's data folder in turn
// (Learning::ReembedListed) and drops each from the list once its point is
// stored, or once it is gone. While the local AI does not answer it waits,
// asking again every poll, at most modelWait since the run started or since
// the last entry it embedded; then it stops, and what is left stays listed
// for the next run. Any other failure stops the run the same way. A damaged
// list is set aside (its copy kept) and the run ends with an error that
// says so and asks for the library repair, which finds the entries again.
ReembedRun EmbedListedEntries(const core::Context& ctx, Learning& store, std::chrono::milliseconds modelWait,
                              const ReembedRunHooks& hooks = {});

}  // namespace vemo::learning
