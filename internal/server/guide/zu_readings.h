// The readings of the person's base: the answers to a question that the
// capability list resolved to one of its base readings ("library",
// "recent", "attention", "citations", "status"; "coverage" is answered by
// the library search, zu_gap.h). Each reading writes facts with the place
// each was read, at times a note, and open cards. No model is used and no
// document text is read. A Macedonian question is answered by the
// Macedonian readings (zu_readings_mk.cpp): the same facts in Macedonian,
// with their sources, citation and route lines and cards in Macedonian too.
//
// The dispatch (Server::zuBaseReply) and the status reading with its
// runtime reading (Server::zuAnswerStatus, Server::zuReadRuntime) are
// operations of Server (guide/zu_readings.cpp). The functions here are pure
// over the values they are given and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_base.h"

namespace vemo::server {

// The route sentence of every base reading but coverage.
inline constexpr std::string_view zuBaseRoute =
    "answered on this computer by counting what is in your own library and notes; no model was used and no document "
    "text was read";

// What the status reading asks of the running system.
struct zuRuntime {
  bool localAIRead = false;  // a local-AI address is configured
  bool localAIUp = false;    // the model server answered with a readable list
  std::vector<std::string> loaded;
  std::string writer;   // gen_model, trimmed
  std::string reader;   // embed_model, trimmed
  std::string address;  // ollama_url, trimmed
  std::string version;  // the program's version, trimmed
  int64_t jobsRunning = 0;
};

// The four readings that need nothing but the base and the question's focus.
void zuAnswerLibrary(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                     const appmanifest::Resolution& res);
void zuAnswerRecent(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base);
void zuAnswerAttention(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                       const appmanifest::Resolution& res);
void zuAnswerCitations(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base);
// The sentence on the person's Working Knowledge notes in a library reading:
// who drafted them (VE MO, or Connected AI for some) and how many the person
// approved; the person never writes a note. zuNotesDraftedMk says it in
// Macedonian.
std::string zuNotesDrafted(const ZUBase& base);
std::string zuNotesDraftedMk(const ZUBase& base);
// The library and recent readings in Macedonian, and their citation line
// (zuBaseCitation's rule with the Macedonian texts).
void zuAnswerLibraryMk(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                       const appmanifest::Resolution& res);
void zuAnswerRecentMk(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base);
std::string zuBaseCitationMk(const std::vector<ZUFact>& facts);
// What waits, what the notes rest on and what is running, in Macedonian.
void zuAnswerAttentionMk(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                         const appmanifest::Resolution& res);
void zuAnswerCitationsMk(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base);
void zuAnswerStatusWithMk(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                          const appmanifest::Resolution& res, const zuRuntime& rt);
// The facts of the notes waiting for review and of the other approvals
// waiting (the latter only when read and more than none), in Macedonian.
void zuWaitingFactsMk(ZUReply& reply, const ZUBase& base);
// A zuDate day ("7 March 2026") with the Macedonian month name.
std::string zuDateMk(std::string date);
// zuFromLibrary and zuFromSearch in Macedonian.
std::string zuFromLibraryMk(int64_t sources);
std::string zuFromSearchMk(int64_t passages, int64_t sources);
// A focus word or reading id of a base question in Macedonian; a word the
// table does not know comes back unchanged.
std::string zuFocusMk(std::string_view word);

// The status reading over a runtime reading already taken.
void zuAnswerStatusWith(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                        const appmanifest::Resolution& res, const zuRuntime& rt);

}  // namespace vemo::server
