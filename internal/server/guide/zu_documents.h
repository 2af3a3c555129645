// The guide's document tasks: planning a deadline table, a summary or a
// comparison brief from the request words (zuPlanDocument), the three steps a
// confirmed plan runs (read the passages, draft cited text with the local
// writer and put it through the strict citation check, write the .docx), the
// folder, name and writing of the files the guide makes for the person, and
// GET /api/zu/documents, which lists the ledger's "document" lines.
//
// Planning reads and counts; it searches, drafts and writes nothing. The
// steps run one after another on their task's own thread and change the run
// only through its accessors, holding no lock while searching, while the
// writer runs or while the file is written. The pure helpers are safe from
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/agent/citation_integrity.h"
#include "internal/agent/source.h"
#include "internal/appmanifest/appmanifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/httpserver/server.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_doc_contents.h"
#include "internal/server/guide/zu_record.h"
#include "internal/store/point.h"

namespace vemo::server {

class Server;
class zuTaskRun;
class zuWriter;

inline constexpr size_t zuDocPassages = 10;     // passages kept per search (per side of a comparison)
inline constexpr int zuDocSearchDepth = 40;     // hits asked of the library search per side
inline constexpr size_t zuDocQuoteLimit = 2400; // bytes of a passage's text kept
inline constexpr std::chrono::seconds zuDocWriterTimeout{120};

// What the writer is told before the numbered passages.
inline constexpr std::string_view zuDocSystemText =
    "Below are numbered passages, word for word, from a private library on this computer. Write at most five short "
    "sentences saying what those passages say. End every sentence with the number of the passage it rests on, in "
    "square brackets, like this: <your own sentence about the passage> [1]. Add no fact that is not in the passages, "
    "and write no sentence you cannot mark with a passage number: an unmarked sentence is removed before the "
    "document is written.";

// The route of a run whose document was drafted or written.
inline constexpr std::string_view zuDocRoute =
    "written on this computer from the passages your own library holds; every sentence in the file either is one of "
    "those passages word for word or cites one, nothing was sent anywhere and nothing in your library was changed";

// What a written document reports: the run's "document".
struct ZUDocument {
  std::string Template;
  std::string Title;
  std::string Name;
  std::string Path;
  int64_t Bytes = 0;
  int64_t Passages = 0;
  int64_t Sources = 0;
  int64_t Rows = 0;  // omitted when 0
  int64_t KeptSentences = 0;
  int64_t DroppedSentences = 0;
  std::string Model;  // omitted when empty
  std::string Note;
  friend bool operator==(const ZUDocument&, const ZUDocument&) = default;
};

// The reply of GET /api/zu/documents.
struct ZUDocumentsWritten {
  std::string Folder;
  std::vector<ZURecord> Documents;
  std::string Note;
};

// --- Planning. ---

// The plan of a document task for a question the capability list resolved
// to "document_table", "document_comparison" or (any other id) a summary.
// Fills reply in every case; none when it will not plan, the reply then
// saying why.
std::optional<ZUTask> zuPlanDocument(Server& s, const appmanifest::Loaded& list, ZUReply& reply,
                                     const appmanifest::Resolution& res);
// The answer to a document request that names nothing to write about.
std::string zuDocNeedsMaterial(std::string_view kind);
// What the draft step of a plan says it does with writer.
std::string zuDocDraftSentence(std::string_view writer);

// --- The steps. ---

// Searches the library for the subject (or each of a comparison's two
// sides), keeps at most zuDocPassages passages per search numbered across
// the searches, lists them as the run's facts and hangs the working state on
// the run.
core::Result<std::string> zuStepReadDocPassages(Server& s, const core::Context& ctx, zuTaskRun& run,
                                                const ZUTask& plan);
// Has the local writer draft over the passages and keeps what the strict
// citation check leaves of it.
core::Result<std::string> zuStepDraftDocText(Server& s, const core::Context& ctx, zuTaskRun& run,
                                             const ZUTask& plan);
// Builds the document, records it in the ledger first, then writes the file.
core::Result<std::string> zuStepWriteDocument(Server& s, zuTaskRun& run, const ZUTask& plan);

// The passages of the hits in order: title, section_path, url and text from
// the payload; hits with a blank title or text skipped, and a second hit of
// one title and section; text trimmed and cut to zuDocQuoteLimit bytes
// ("…" appended); at most limit. Numbers are left to the caller.
std::vector<agent::Source> zuPassagesFrom(const std::vector<store::Hit>& hits, size_t limit);
// The question the writer is asked for plan.
std::string zuDocDraftQuestion(const ZUTask& plan);
// "Question: …\n\nPassages:\n" and one numbered block per passage.
std::string zuDocPrompt(std::string_view question, const std::vector<agent::Source>& passages);
// One request to writer (null: a 503 refusal) under timeout from ctx; the
// writer's error or an empty answer are 503 refusals; else the trimmed text.
core::Result<std::string> zuDraftOverPassages(const core::Context& ctx, const zuWriter* writer,
                                              std::string_view question, const std::vector<agent::Source>& passages,
                                              std::chrono::nanoseconds timeout = zuDocWriterTimeout);
// The draft step's detail for the citation check's result.
std::string zuDocDraftOutcome(std::string_view writer, const agent::CitationResult& guard);

// --- The files the guide makes. ---

// "vemo-<deadlines|comparison|summary>-<slug>-<YYYYMMDD-HHMMSS>.docx", the
// moment in local time.
std::string zuDocumentName(std::string_view kind, std::string_view subject, const core::Time& at);
// The subject lower-cased, a-z and 0-9 kept, every run of anything else one
// hyphen, at most 48 characters, no hyphen at either end; "document" when
// nothing is left.
std::string zuDocSlug(std::string_view subject);
// "1 byte", "1023 bytes", then whole KB rounded half to even.
std::string zuDocSize(int64_t n);
// Writes body as a new file named path in folder (made 0700 with its
// parents when missing), never replacing anything: the bytes go into an
// exclusively created temporary file (0600) which is flushed and then
// linked to path; when path is taken, "-2", "-3", … are tried before the
// extension. The folder is flushed afterwards. Returns the path actually
// written; on an error nothing is left behind but, at worst, a temporary
// file whose removal failed.
core::Result<std::string> zuWriteDocumentFile(const std::string& folder, const std::string& path,
                                              std::string_view body);

// Every "document" line of the ledger, oldest first, with the folder; the
// folder's error as the note when it has none.
ZUDocumentsWritten zuDocumentsWritten(Server& s);
// GET /api/zu/documents.
void registerZUDocumentRoutes(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add);

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ZUDocument> {
  static constexpr std::string_view Name = "ZUDocument";
  static auto Fields() {
    using T = server::ZUDocument;
    return std::tuple{Field("template", &T::Template),
                      Field("title", &T::Title),
                      Field("name", &T::Name),
                      Field("path", &T::Path),
                      Field("bytes", &T::Bytes),
                      Field("passages", &T::Passages),
                      Field("sources", &T::Sources),
                      Field("rows", &T::Rows, OmitEmpty),
                      Field("kept_sentences", &T::KeptSentences),
                      Field("dropped_sentences", &T::DroppedSentences),
                      Field("model", &T::Model, OmitEmpty),
                      Field("note", &T::Note)};
  }
};
template <>
struct Record<server::ZUDocumentsWritten> {
  static constexpr std::string_view Name = "ZUDocumentsWritten";
  static auto Fields() {
    using T = server::ZUDocumentsWritten;
    return std::tuple{Field("folder", &T::Folder), Field("documents", &T::Documents), Field("note", &T::Note)};
  }
};
}  // namespace vemo::core::json
