// The document tasks: the file helpers (slug, size, name, the writer that
// never replaces a file), the passage walk, the writer hand-off, the three
// planners' refusals and plans, and whole runs over the Qdrant stand-in
// (passages at chosen scores), the Ollama stand-in (scripted drafts) and a
// real ledger in the state folder, read back with the .docx reader.
#include "internal/server/guide/zu_documents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/platform/file.h"
#include "internal/platform/walk.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/sources/docx.h"
#include "tests/server/guide/task_fixture.h"
#include "tests/support/cosine.h"
#include "tests/support/sim_fs.h"
#include "tests/support/temp_dir.h"

namespace vemo::server::testing {
namespace {

using Strings = std::vector<std::string>;

// --- The file helpers. ---

TEST(ZUDocFiles, SlugSizeAndName) {
  // The slug keeps ASCII letters, in lower case, and digits. Any run of other bytes becomes one
  // hyphen, hyphens at the ends are trimmed, and the result is held to 48 bytes. In "Ünïcode ÀND
  // rent" the space and "À" fall into one run, which gives "n-code-nd-rent". With nothing usable
  // left, the name is "document". The last literal is written in two parts because "b" is a hex
  // digit and would otherwise be read into the escape.
  struct slugCase {
    std::string subject, want;
  } slugs[] = {
      {"Q3 Budget: Plan & Review!", "q3-budget-plan-review"},
      {"Закуп и наем", "document"},
      {"  --rent caps--  ", "rent-caps"},
      {"Café 2026", "caf-2026"},
      {"", "document"},
      {"Ünïcode ÀND rent", "n-code-nd-rent"},
      {std::string(100, 'a'), std::string(48, 'a')},
      // The 48th character is a hyphen: trimmed, so 47 remain.
      {std::string(47, 'b') + " " + std::string(10, 'c'), std::string(47, 'b')},
      {"a\xff" "b", "a-b"},
  };
  // Besides the exact text, two rules are checked for every case: at most 48 bytes, and no hyphen
  // at either end. The name builder puts its own hyphens around the slug, so one at an end would
  // double up.
  for (const auto& c : slugs) {
    const std::string got = zuDocSlug(c.subject);
    EXPECT_EQ(got, c.want) << c.subject;
    EXPECT_LE(got.size(), 48u);
    EXPECT_FALSE(got.starts_with("-") || got.ends_with("-")) << got;
  }
  // Sizes below 1024 are given in bytes, larger ones in whole KB with halves rounded to the even
  // number. So 1536 is 1.5 and becomes 2, 2560 is 2.5 and also becomes 2, and 3584 is 3.5 and
  // becomes 4. The last case is about 311.6 and rounds up to 312.
  struct sizeCase {
    int64_t n;
    std::string want;
  } sizes[] = {{0, "0 bytes"},  {1, "1 byte"},      {1023, "1023 bytes"}, {1024, "1 KB"},
               {1536, "2 KB"},  {2560, "2 KB"},     {3584, "4 KB"},       {1535, "1 KB"},
               {311 * 1024 + 600, "312 KB"}};
  for (const auto& c : sizes) EXPECT_EQ(zuDocSize(c.n), c.want) << c.n;

  // Hour, minute and second are single digits, so the expected "090407" shows that each is padded
  // to two places. Without padding, names would not sort by time.
  const core::Time at = core::Date(2026, 3, 5, 9, 4, 7, 0, core::Location::Local());
  EXPECT_EQ(zuDocumentName("document_table", "Rent caps", at), "vemo-deadlines-rent-caps-20260305-090407.docx");
  EXPECT_EQ(zuDocumentName("document_comparison", "leases and loans", at),
            "vemo-comparison-leases-and-loans-20260305-090407.docx");
  // The slug falls back to "document" for a subject without ASCII letters, and a kind the name
  // builder does not know gets the "summary" prefix, as the next check shows.
  EXPECT_EQ(zuDocumentName("document_summary", "Закуп", at), "vemo-summary-document-20260305-090407.docx");
  EXPECT_EQ(zuDocumentName("anything", "x", at.UTC()), "vemo-summary-x-20260305-090407.docx")
      << "the moment is written in local time whatever its zone";
}

// The names in folder, sorted.
Strings listing(const std::string& folder) {
  Strings names;
  for (const auto& e : platform::ReadDir(folder).entries) names.push_back(e.Name());
  // A directory gives its entries in no fixed order, so they are sorted before tests compare them
  // with a written list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ZUDocFiles, WriteNeverReplacesAndLeavesNoTemporaryFile) {
  vemo::testing::TempDir d;
  // Neither "state" nor "documents" exists yet, so the first write also has to create the missing
  // parents.
  const std::string folder = d.path() + "/state/documents";
  const std::string path = folder + "/vemo-summary-rent-20260305-090407.docx";
  auto first = zuWriteDocumentFile(folder, path, "first");
  ASSERT_OK(first);
  EXPECT_EQ(*first, path);
  auto folderInfo = platform::Stat(folder);
  ASSERT_OK(folderInfo);
  // The folder is open to its owner alone, and so is the file with 0600, since the documents quote
  // the user's own sources.
  EXPECT_EQ(folderInfo->Perm(), 0700u);
  auto fileInfo = platform::Stat(path);
  ASSERT_OK(fileInfo);
  EXPECT_EQ(fileInfo->Perm(), 0600u);

  // The same name twice more in one second: numbered, nothing replaced.
  auto second = zuWriteDocumentFile(folder, path, "second");
  auto third = zuWriteDocumentFile(folder, path, "third");
  ASSERT_OK(second);
  ASSERT_OK(third);
  EXPECT_EQ(*second, folder + "/vemo-summary-rent-20260305-090407-2.docx");
  EXPECT_EQ(*third, folder + "/vemo-summary-rent-20260305-090407-3.docx");
  EXPECT_EQ(platform::ReadFile(path).value_or(""), "first");
  EXPECT_EQ(platform::ReadFile(*second).value_or(""), "second");
  EXPECT_EQ(platform::ReadFile(*third).value_or(""), "third");

  // A link left under the name is never written through.
  const std::string target = d.path() + "/elsewhere.json";
  // The link points at a file that does not exist. A plain existence check follows links and would
  // call the name free, and opening it for writing could then create the target outside the
  // folder. The writer has to treat the link itself as a taken name.
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/zu-base-1.json").c_str()), 0);
  auto linked = zuWriteDocumentFile(folder, folder + "/zu-base-1.json", "{}");
  ASSERT_OK(linked);
  EXPECT_EQ(*linked, folder + "/zu-base-1-2.json");
  EXPECT_FALSE(platform::Lstat(target).has_value()) << "the link's target was created";

  // The hyphen sorts before the full stop in ASCII, so the "-2" and "-3" files come ahead of the
  // first one. The link is still in the list, as it was neither replaced nor removed.
  EXPECT_EQ(listing(folder), (Strings{"vemo-summary-rent-20260305-090407-2.docx",
                                      "vemo-summary-rent-20260305-090407-3.docx",
                                      "vemo-summary-rent-20260305-090407.docx", "zu-base-1-2.json", "zu-base-1.json"}))
      << "a temporary file stayed behind";

  // A file where the folder should be.
  const std::string blocked = d.path() + "/state/documents/vemo-summary-rent-20260305-090407.docx/sub";
  // The path runs through a regular file, so no folder can be made below it. The message names the
  // part that is in the way, which is the file, and not the deeper folder that was asked for.
  auto refused = zuWriteDocumentFile(blocked, blocked + "/a.docx", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "I could not make the folder documents are written into: mkdir " + path + ": not a directory");
}

// --- The passage walk and the writer hand-off. ---

store::Hit hit(double score, std::vector<std::pair<std::string, core::json::Value>> payload) {
  // Builds a search hit as the store would return it. Payload values are moved out of the
  // argument, and a key given twice keeps its last value.
  store::Hit h;
  h.Score = score;
  for (auto& [k, v] : payload) h.Payload[k] = std::move(v);
  return h;
}

// The walk goes through hits in the order given and skips those with a blank or non-text title,
// blank text, or a title and section already taken. Eight hits go in and four passages come out.
TEST(ZUDocSteps, PassagesFrom) {
  using V = core::json::Value;
  // One byte for "a" and two for each of the 1200 letters make 2401 bytes. The limit of 2400
  // therefore falls in the middle of the last letter, which is the case this string exists for.
  const std::string cyr2401 = "a" + [] {
    std::string s;
    for (int i = 0; i < 1200; ++i) s += "я";
    return s;
  }();
  ASSERT_EQ(cyr2401.size(), 2401u);
  // Cutting this one at 2400 bytes leaves a space at the end, which must be trimmed before the
  // ellipsis is added.
  const std::string long2401 = std::string(2399, 'x') + " y";
  // The second "Lease" with section "Terms" is skipped, although the first one had spaces around
  // its section: the comparison uses trimmed values. "Lease" with "Pets" is a different place and
  // stays. A number as section or a boolean as link is read as empty and does not cost the passage
  // its place.
  std::vector<store::Hit> hits = {
      hit(0.9, {{"title", V("Lease")}, {"section_path", V(" Terms ")}, {"url", V(" https://x.test/l ")},
                {"text", V("  Rent is due monthly.  ")}}),
      hit(0.8, {{"title", V("   ")}, {"text", V("A passage without a title.")}}),
      hit(0.8, {{"title", V("Lease")}, {"text", V(" \n ")}}),
      hit(0.7, {{"title", V("Lease")}, {"section_path", V("Terms")}, {"text", V("Same title and section.")}}),
      hit(0.6, {{"title", V("Lease")}, {"section_path", V("Pets")}, {"text", V(long2401)}}),
      hit(0.5, {{"title", V("Loan")}, {"section_path", V(int64_t{7})}, {"url", V(true)}, {"text", V(cyr2401)}}),
      hit(0.4, {{"title", V(int64_t{3})}, {"text", V("A title that is no text.")}}),
      hit(0.3, {{"title", V("Deposit")}, {"text", V("Returned within 30 days.")}}),
  };
  auto got = zuPassagesFrom(hits, 10);
  // A fatal check, because the lines below index the four entries.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Title, "Lease");
  EXPECT_EQ(got[0].Section, "Terms");
  EXPECT_EQ(got[0].URL, "https://x.test/l");
  EXPECT_EQ(got[0].Text, "Rent is due monthly.");
  EXPECT_EQ(got[0].Score, 0.9);
  EXPECT_EQ(got[0].N, 0) << "numbers are the caller's";
  // 2401 bytes: the first 2400, trimmed again, then the ellipsis.
  EXPECT_EQ(got[1].Text, std::string(2399, 'x') + "…");
  // The cut splits the last Cyrillic letter; its first byte stays here.
  EXPECT_EQ(got[2].Text, cyr2401.substr(0, 2400) + "…");
  EXPECT_EQ(got[2].Section, "");
  EXPECT_EQ(got[2].URL, "");
  EXPECT_EQ(got[3].Title, "Deposit");

  // The limit counts passages that are kept, in the order of the hits, and the walk stops once it
  // is reached.
  EXPECT_EQ(zuPassagesFrom(hits, 2).size(), 2u);
  EXPECT_TRUE(zuPassagesFrom({}, 10).empty());
}

// Sets the number as well, because the prompt prints it in brackets and the citations in the draft
// refer to it.
agent::Source numbered(int n, std::string title, std::string section, std::string text) {
  agent::Source s;
  s.N = n;
  s.Title = std::move(title);
  s.Section = std::move(section);
  s.Text = std::move(text);
  return s;
}

// Covers the texts around the writer: the question it is asked, the prompt with the passages, and
// the sentence that reports what the citation check kept.
TEST(ZUDocSteps, QuestionPromptAndOutcome) {
  ZUTask plan;
  plan.Kind = "document_comparison";
  plan.Subject = "leases and loans";
  // A comparison subject is read as two sides joined by "and". With one side the question falls
  // back to the plain form, and a summary about "rent and deposits" keeps its subject in one
  // piece.
  EXPECT_EQ(zuDocDraftQuestion(plan), "Where do these passages about leases and loans agree, and where do they differ?");
  plan.Subject = "leases";
  EXPECT_EQ(zuDocDraftQuestion(plan), "What do these passages say about leases?");
  plan.Kind = "document_summary";
  plan.Subject = "rent and deposits";
  EXPECT_EQ(zuDocDraftQuestion(plan), "What do these passages say about rent and deposits?");

  // The prompt gives each passage a line with number, title and trimmed section, then its text and
  // an empty line. The numbers here must match those in the document, or a citation would point at
  // the wrong passage.
  EXPECT_EQ(zuDocPrompt("Q?", {numbered(1, "Lease", " Terms ", "Rent is due."), numbered(2, "Loan", "", "Pay back.")}),
            "Question: Q?\n\nPassages:\n[1] Lease — Terms\nRent is due.\n\n"
            "[2] Loan — no section named in the source\nPay back.\n\n");

  // Only the counts and the block are read; built field by field.
  auto guard = [](int kept, int dropped, bool blocked) {
    agent::CitationResult r;
    r.Kept = kept;
    r.Dropped = dropped;
    r.Blocked = blocked;
    return r;
  };
  // The outcome has three forms. A blocked draft is reported as left out whole, a draft with
  // dropped sentences names both counts, and one without any names the total. "Sentence" and
  // "sentences" follow each count separately, as the cases 2 and 1 and then 1 and 2 show.
  struct tc {
    agent::CitationResult guard;
    std::string want;
  } cases[] = {
      {guard(0, 3, true),
       "m wrote 3 sentences and not one of them cited a passage, so the whole draft is left out. The document will "
       "hold your passages and nothing written about them."},
      {guard(0, 1, true),
       "m wrote 1 sentence and not one of them cited a passage, so the whole draft is left out. The document will "
       "hold your passages and nothing written about them."},
      {guard(1, 0, false), "m wrote 1 sentence and every one of them cites a passage, so none was left out."},
      {guard(4, 0, false), "m wrote 4 sentences and every one of them cites a passage, so none was left out."},
      {guard(2, 1, false),
       "m kept 2 sentences that cite a passage; 1 sentence cited nothing and is left out of the document."},
      {guard(1, 2, false),
       "m kept 1 sentence that cite a passage; 2 sentences cited nothing and are left out of the document."},
  };
  for (const auto& c : cases) EXPECT_EQ(zuDocDraftOutcome("m", c.guard), c.want);
}

// A writer that records what it was given and answers as told.
class recordingWriter : public zuWriter {
 public:
  core::Result<std::string> answer;
  // Mutable, because the writer interface declares Write as const and the test still has to record
  // what was passed in.
  mutable std::string system, prompt;
  // Empty when the context carries no deadline, which lets the test tell a missing time limit from
  // one of the wrong length.
  mutable std::optional<core::Clock::time_point> deadline;
  core::Result<std::string> Write(const core::Context& ctx, std::string_view sys,
                                  std::string_view p) const override {
    system = sys;
    prompt = p;
    deadline = ctx.Deadline();
    return answer;
  }
};

// The hand-off trims the reply, turns a blank one into an error, and passes the writer's own error
// on unchanged. A missing writer is an error too, reported before anything is called.
TEST(ZUDocSteps, DraftOverPassages) {
  const std::vector<agent::Source> ps = {numbered(1, "Lease", "Terms", "Rent is due.")};
  auto none = zuDraftOverPassages(core::Context::Background(), nullptr, "Q?", ps);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "the writer is not available in this session, so I cannot draft anything for this document");

  struct tc {
    core::Result<std::string> answer;
    std::string want;  // the text, or the refusal's text
    bool ok;
  } cases[] = {
      {std::string("  Rent is due [1].\n"), "Rent is due [1].", true},
      {std::string(" \n\t "),
       "the writer gave nothing back, so there is nothing for the citation check to read and no document to write",
       false},
      {std::unexpected(core::NewError("model \"x\" not found")), "model \"x\" not found", false},
  };
  for (auto& c : cases) {
    recordingWriter w;
    w.answer = c.answer;
    // Taken before the call, so the measured span is the limit itself plus the short time until
    // the limit was set. The bounds of 110 and 121 seconds allow for that around a limit of two
    // minutes.
    const auto before = core::Clock::now();
    auto got = zuDraftOverPassages(core::Context::Background(), &w, "Q?", ps);
    EXPECT_EQ(w.system, zuDocSystemText);
    EXPECT_EQ(w.prompt, zuDocPrompt("Q?", ps));
    // Fatal, since the next two lines read the value of the optional.
    ASSERT_TRUE(w.deadline.has_value());
    EXPECT_LE(*w.deadline - before, std::chrono::seconds(121));
    EXPECT_GT(*w.deadline - before, std::chrono::seconds(110));
    ASSERT_EQ(got.has_value(), c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// --- The served harness: passages at chosen scores, the state folder. ---

class DocHarness : public TaskHarness {
 public:
  // Points the server at the harness's temporary folder. The documents folder is derived from that
  // base, so folder() has to stay the base path plus "/documents" for the path checks to hold.
  explicit DocHarness(std::function<void(config::Config&)> configure = nullptr) : TaskHarness(std::move(configure)) {
    srv().BaseDir = k.h.dir.path();
  }

  std::string folder() { return k.h.dir.path() + "/documents"; }
  std::string writer() { return srv().Cfg.GenModel; }

  // A manifest record of the title (so that the library holds a source).
  void record(const std::string& title) {
    indexer::DocRecord r;
    r.Origin = "upload://" + title;
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = title;
    r.SourceType = "text";
    r.Hash = indexer::HashContent(title);
    r.Chunks = 1;
    r.IndexedAt = core::Now();
    ASSERT_OK(k.h.manifest->Record(r));
  }
  // One passage whose score against subject's embedding is score.
  void passage(const std::string& subject, double score, const std::string& title, const std::string& section,
               const std::string& text) {
    // The planner refuses when the library holds no sources, so a passage in the store needs a
    // manifest record beside it.
    record(title);
    store::Point p;
    // The counter goes up once per passage and is part of the point ID, so two passages of one
    // title get different points and the second does not overwrite the first.
    p.ID = indexer::pointID(indexer::DocIDFor("upload://" + title), ++seq);
    // The vector is built to lie at a chosen cosine to the embedding of the subject. A search for
    // that subject then ranks the passages by the scores the test wrote down, and no real
    // embedding model is needed.
    p.Vector = testsupport::VectorAtCosine(demo::HashEmbed(subject, kKnowledgeDim), score, seq);
    p.Payload = {{"doc_id", core::json::Value(indexer::DocIDFor("upload://" + title))},
                 {"title", core::json::Value(title)},
                 {"level", core::json::Value("leaf")},
                 {"text", core::json::Value(text)}};
    // The key is left out when there is no section, which tests the missing field and not an empty
    // one.
    if (!section.empty()) p.Payload["section_path"] = core::json::Value(section);
    ASSERT_OK(k.agent->Store->Upsert(std::vector<store::Point>{p}));
  }

  // Plans, confirms and waits for the run of words.
  ZUTaskRun runTask(const std::string& words) {
    // Goes the whole way through the served interface. The plan must come unlocked: a two-step
    // table does in a fresh harness, while a three-step summary or comparison does not, so tests
    // of those call acceptTasks first.
    ZUTask plan = this->plan(words);
    EXPECT_FALSE(plan.Locked) << plan.LockedWhy;
    // The token comes from the plan just made and ties the confirmation to it.
    std::string id = confirm(words, plan.ApprovalToken);
    return ended(id, std::chrono::seconds(30));
  }
  // A plan made from the words alone, as confirmation makes it.
  ZUTask planned(const std::string& words) {
    // Skips the reply, the token and the lock, for tests that call the steps one by one. If
    // planning fails, the failure is recorded and an empty task is returned.
    auto p = zuPlanFor(srv(), words);
    EXPECT_OK(p);
    return p.value_or(ZUTask{});
  }

  // Picks the ledger lines of one action and keeps their order, so a test can ask how many
  // documents were recorded whatever else the run wrote.
  std::vector<ZURecord> lines(std::string_view action) {
    std::vector<ZURecord> out;
    for (auto& r : ledger())
      if (r.Action == action) out.push_back(r);
    return out;
  }
  ZUDocumentsWritten documents() {
    auto r = k.get("/api/zu/documents");
    EXPECT_OK(r);
    if (!r) return {};
    EXPECT_EQ(r->Status, 200);
    return decode<ZUDocumentsWritten>(*r);
  }

  // Also passed to the vector builder, so passages with equal scores are still built from
  // different numbers.
  int seq = 0;
};

// The text of the .docx file at path.
std::string docText(const std::string& path) {
  // Reads the finished file from disk and not from memory, so the check covers what was really
  // written.
  auto bytes = platform::ReadFile(path);
  EXPECT_OK(bytes);
  if (!bytes) return {};
  auto text = sources::extractDocx(*bytes, 1 << 22);
  EXPECT_OK(text);
  return text.value_or("");
}

// --- Planning. ---

// The reply to words that plan nothing: the answer alone, one card to where
// it can be put right, and a 409 with that answer when the plan is made
// again at confirmation.
void expectRefusal(DocHarness& h, const std::string& words, const std::string& answer, const std::string& card) {
  SCOPED_TRACE(words);
  auto list = h.srv().zuCapabilityList();
  // The refusal is checked on both routes, the reply to the words and the plan made from them
  // alone, and the two must give the same text.
  ZUReply reply = zuTaskReply(h.srv(), list, words, list.List.Resolve(words));
  EXPECT_FALSE(reply.Task.has_value());
  EXPECT_EQ(reply.Answer, answer);
  ZUCandidate want = zuOpen(list, card);
  // Guards the comparison below: an unknown card name might give an empty candidate, and two empty
  // ones would compare equal.
  EXPECT_FALSE(want.Label.empty()) << "the capability list has no entry " << card;
  EXPECT_EQ(reply.Candidates, std::vector<ZUCandidate>{want});
  auto p = zuPlanFor(h.srv(), words);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), answer);
}

// Each refusal comes from a different missing condition, and the order of the checks is part of
// what is tested.
TEST(ZUDocPlan, Refusals) {
  DocHarness t;
  // The library is empty here, yet words without a subject get the answer that asks for one. The
  // subject is thus checked before the library, and the last case, which names "rent caps", is the
  // one that reaches the empty-library answer.
  struct tc {
    std::string words, answer, card;
  } empty[] = {
      {"make a deadline table", zuDocNeedsMaterial("document_table"), "control/docsearch"},
      {"make a comparison", zuDocNeedsMaterial("document_comparison"), "control/docsearch"},
      {"make me a summary as docx", zuDocNeedsMaterial("document_summary"), "control/docsearch"},
      {"make a deadline table for rent caps",
       "Your library holds no sources yet. A document written from nothing would be a document I invented, so there "
       "is nothing to plan.",
       "screen/add"},
  };
  for (const auto& c : empty) expectRefusal(t, c.words, c.answer, c.card);
  auto list = t.srv().zuCapabilityList();
  ZUReply r = zuTaskReply(t.srv(), list, "make me a summary as docx", list.List.Resolve("make me a summary as docx"));
  EXPECT_EQ(r.Note, "I do not choose what a document is about. Name the source, the two sources or the subject, and "
                    "I will plan it.");
  // The refusal carries its evidence with it: one fact saying that nothing was added, with the
  // library count of 0 as its source.
  r = zuTaskReply(t.srv(), list, "make a deadline table for rent caps",
                  list.List.Resolve("make a deadline table for rent caps"));
  ASSERT_EQ(r.Facts.size(), 1u);
  EXPECT_EQ(r.Facts[0].Text, "Nothing has been added to this library.");
  EXPECT_EQ(r.Facts[0].Source, zuFromLibrary(0));

  // The two hooks act at different times. The first changes the running server after the passage
  // is stored, the second changes the configuration before the server is built, as the writer's
  // name needs.
  struct later {
    std::string words, answer, card;
    std::function<void(DocHarness&)> before;
    std::function<void(config::Config&)> configure;
  } cases[] = {
      {"make a comparison brief of leases",
       "A comparison needs two things to compare, and \"leases\" names one. Write it as \"make a comparison brief of A "
       "and B\" and I will plan it.",
       "control/docsearch", nullptr, nullptr},
      {"make a summary of rent caps as docx",
       "There is no writer available in this session, and a summary needs one for the overview. I will not plan a "
       "task I cannot finish.",
       "control/settings-models", nullptr, [](config::Config& c) { c.GenModel = "  "; }},
      {"make a comparison brief of leases and loans",
       "There is no writer available in this session, and a comparison needs one to say where two sources agree. I "
       "will not plan a task I cannot finish.",
       "control/settings-models", nullptr, [](config::Config& c) { c.GenModel = ""; }},
      {"make a deadline table for rent caps",
       "I cannot plan a document: this app could not work out where it keeps the files it makes for you, so I will "
       "not write one anywhere",
       "control/settings-backup", [](DocHarness& h) { h.srv().BaseDir = " \t"; }, nullptr},
      {"make a deadline table for rent caps",
       "I cannot search your library in this session, so I will not plan a document I could not ground in a single "
       "passage.",
       "control/settings-models", [](DocHarness& h) { h.k.agent->Store = nullptr; }, nullptr},
  };
  for (const auto& c : cases) {
    // A new harness for each case, so a removed store or a blanked folder cannot reach the next
    // one.
    DocHarness h(c.configure);
    // With one source in the library, the empty-library refusal cannot answer in place of the one
    // under test.
    h.passage("rent caps", 0.9, "Lease", "", "Rent is due on 1 March 2026.");
    if (c.before) c.before(h);
    expectRefusal(h, c.words, c.answer, c.card);
  }
}

// Checks what a user is shown before agreeing: the steps, the one change to the disk, the number
// of items and whether the plan is locked.
TEST(ZUDocPlan, ThePlans) {
  DocHarness t;
  t.passage("rent caps", 0.9, "Lease", "", "Rent is due on 1 March 2026.");
  t.passage("rent caps", 0.8, "Loan", "", "Pay back within 30 days.");
  const std::string changes = "Writes one new Word document into " + t.folder() +
                              ". It adds nothing to your library, changes no source and overwrites nothing: the file "
                              "is named for this document and this moment.";

  // Without a writer a deadline table is still planned, and it is small.
  DocHarness noWriter([](config::Config& c) { c.GenModel = ""; });
  noWriter.passage("rent caps", 0.9, "Lease", "", "Rent is due on 1 March 2026.");
  ZUTask table = noWriter.planned("make a deadline table for rent caps");
  EXPECT_EQ(table.Kind, "document_table");
  EXPECT_EQ(table.Title, "Deadlines and dated facts — rent caps");
  EXPECT_EQ(table.Subject, "rent caps");
  EXPECT_EQ(table.Mode, "docx");
  // The count is the most passages the search may keep, not the number found: this library holds
  // one.
  EXPECT_EQ(table.Items, 10);
  ASSERT_EQ(table.Steps.size(), 2u);
  EXPECT_EQ(table.Steps[0].ID, "read-passages");
  EXPECT_EQ(table.Steps[0].Name, "Read what your library holds about rent caps");
  EXPECT_EQ(table.Steps[0].What, "Searches your library and keeps at most 10 passages about it, with the document and "
                                 "section each one is in. It changes nothing.");
  // Of the two steps, reading is marked as harmless and writing as a change, in line with the
  // single entry in the list of changes.
  EXPECT_FALSE(table.Steps[0].Changes);
  EXPECT_EQ(table.Steps[1].ID, "write-document");
  EXPECT_TRUE(table.Steps[1].Changes);
  EXPECT_EQ(table.Changes, Strings{"Writes one new Word document into " + noWriter.folder() +
                                    ". It adds nothing to your library, changes no source and overwrites nothing: the "
                                    "file is named for this document and this moment."});
  EXPECT_FALSE(table.Locked);
  auto list = t.srv().zuCapabilityList();
  // This reply comes from the harness with two sources, hence the count of 2 in the second fact.
  // The first fact names the folder, so the user knows where the file will go.
  ZUReply reply = zuTaskReply(t.srv(), list, "make a deadline table for rent caps",
                              list.List.Resolve("make a deadline table for rent caps"));
  ASSERT_EQ(reply.Facts.size(), 2u);
  EXPECT_EQ(reply.Facts[0].Text,
            "Documents are written into " + t.folder() + ", which is where this app keeps the files it makes for you.");
  EXPECT_EQ(reply.Facts[1].Text, "Your library holds 2 sources to search.");
  EXPECT_EQ(reply.Facts[1].Source, zuFromLibrary(2));
  EXPECT_EQ(reply.Answer, "I can put the dated facts your library holds about \"rent caps\" into a table in a Word "
                          "document. Here is the whole of what that would do, before any of it happens.");

  const std::string w = t.writer();
  // A third side is ignored; three steps make it a bigger task (20 items
  // alone would not).
  ZUTask brief = t.planned("make a comparison brief of leases and loans and deposits");
  EXPECT_EQ(brief.Kind, "document_comparison");
  EXPECT_EQ(brief.Subject, "leases and loans");
  EXPECT_EQ(brief.Title, "Comparison — leases and loans");
  // Ten passages for each of the two sides.
  EXPECT_EQ(brief.Items, 20);
  ASSERT_EQ(brief.Steps.size(), 3u);
  EXPECT_EQ(brief.Steps[0].What, "Searches your library twice — once for \"leases\" and once for \"loans\" — and keeps "
                                 "at most 10 passages from each side, with the document and section each one is in. "
                                 "It changes nothing.");
  EXPECT_EQ(brief.Steps[1].ID, "draft-cited-text");
  EXPECT_EQ(brief.Steps[1].Name, "Draft the agreements and the differences with " + w);
  EXPECT_EQ(brief.Steps[1].What, zuDocDraftSentence(w));
  EXPECT_EQ(brief.Changes, Strings{changes});
  // Three steps lock the plan in a harness that has accepted no tasks, and the reason given starts
  // with the number of steps.
  EXPECT_TRUE(brief.Locked);
  EXPECT_TRUE(brief.LockedWhy.starts_with("This is a bigger task: 3 steps. ")) << brief.LockedWhy;

  ZUTask summary = t.planned("make a summary of rent caps as docx");
  EXPECT_EQ(summary.Kind, "document_summary");
  EXPECT_EQ(summary.Title, "Summary — rent caps");
  EXPECT_EQ(summary.Items, 10);
  ASSERT_EQ(summary.Steps.size(), 3u);
  EXPECT_EQ(summary.Steps[1].Name, "Draft the overview with " + w);
  EXPECT_EQ(summary.Steps[2].Name, "Write the summary into a Word document");
  // With a writer in the plan, the reply gains a third fact that names it and says that the name
  // comes from the settings.
  ZUReply withWriter = zuTaskReply(t.srv(), list, "make a summary of rent caps as docx",
                                   list.List.Resolve("make a summary of rent caps as docx"));
  ASSERT_EQ(withWriter.Facts.size(), 3u);
  EXPECT_EQ(withWriter.Facts[2].Text, "The writer on this computer is " + w + ".");
  EXPECT_EQ(withWriter.Facts[2].Source, "from the settings this app is running with");
}

// --- Whole runs. ---

TEST(ZUDocRun, DeadlineTableEndToEndAndASecondInTheSameSecond) {
  DocHarness t;
  const std::string words = "make a deadline table for rent caps";
  // Scores choose the order; a blank title, blank text and a second hit of
  // one title and section are passed over.
  t.passage("rent caps", 0.95, "   ", "", "A passage without a title is due on 2 May 2026.");
  // Of the six passages three are kept, numbered in score order: 0.9 becomes [1], 0.8 becomes [2]
  // and 0.7 becomes [3]. The text in Lease C differs from the first rent sentence in case and
  // spacing alone, which tests that repeated sentences make one row across documents.
  t.passage("rent caps", 0.9, "Lease A", "Terms", "The rent is due on 1 March 2026. Pets are allowed.");
  t.passage("rent caps", 0.85, "Lease A", "Terms", "A second passage of Lease A, Terms, valid for a year.");
  t.passage("rent caps", 0.8, "Lease B", "", "The deposit is returned within 30 days. Keys are kept.");
  t.passage("rent caps", 0.7, "Lease C", "Rules", "the rent  is DUE on 1 March 2026.");
  t.passage("rent caps", 0.6, "Lease D", "", "  ");

  ZUTaskRun run = t.runTask(words);
  ASSERT_EQ(run.State, "done") << run.Outcome;
  ASSERT_EQ(run.Facts.size(), 3u);
  EXPECT_EQ(run.Facts[0].Text, "[1] Lease A — Terms");
  EXPECT_EQ(run.Facts[1].Text, "[2] Lease B — no section named in the source");
  EXPECT_EQ(run.Facts[2].Text, "[3] Lease C — Rules");
  EXPECT_EQ(run.Facts[0].Source, zuFromSearch(3, 3));
  EXPECT_EQ(run.Steps[0].Detail,
            "3 passages from 3 documents will be what this document rests on, listed above by the number each one "
            "carries in it.");
  ASSERT_TRUE(run.Document.has_value());
  const ZUDocument& doc = *run.Document;
  EXPECT_EQ(doc.Template, "document_table");
  EXPECT_EQ(doc.Title, "Deadlines and dated facts — rent caps");
  // The harness's own clock gives the stamp, in local time, so the name can be predicted.
  const std::string stamp = t.clock.Local().Format("20060102-150405");
  EXPECT_EQ(doc.Name, "vemo-deadlines-rent-caps-" + stamp + ".docx");
  EXPECT_EQ(doc.Path, t.folder() + "/" + doc.Name);
  EXPECT_EQ(doc.Passages, 3);
  EXPECT_EQ(doc.Sources, 3);
  // The date sentences of passages 1 and 2 make the two rows. "Pets are allowed." and "Keys are
  // kept." carry no date.
  EXPECT_EQ(doc.Rows, 2) << "the same sentence in passage 3 is no second row";
  EXPECT_EQ(doc.KeptSentences, 0);
  EXPECT_EQ(doc.DroppedSentences, 0);
  EXPECT_EQ(doc.Model, "");
  auto info = platform::Stat(doc.Path);
  ASSERT_OK(info);
  // The size reported to the user has to be that of the file on disk.
  EXPECT_EQ(info->Size, doc.Bytes);
  EXPECT_EQ(info->Perm(), 0600u);
  EXPECT_EQ(run.Route, zuDocRoute);
  // The run as the page reads it: the document after the facts, with no
  // model named.
  auto raw = t.k.get("/api/zu/task/" + run.ID);
  ASSERT_OK(raw);
  // Written as raw JSON on purpose: it fixes the field names, their order and the place after the
  // facts. An empty model name leaves no field between the dropped count and the note.
  const std::string shown = "],\"document\":{\"template\":\"document_table\",\"title\":\"" + doc.Title +
                            "\",\"name\":\"" + doc.Name + "\",\"path\":\"" + doc.Path +
                            "\",\"bytes\":" + std::to_string(doc.Bytes) +
                            ",\"passages\":3,\"sources\":3,\"rows\":2,\"kept_sentences\":0,"
                            "\"dropped_sentences\":0,\"note\":";
  EXPECT_NE(raw->Body.find(shown), std::string::npos) << raw->Body;

  const std::string text = docText(doc.Path);
  EXPECT_TRUE(text.starts_with("Deadlines and dated facts — rent caps\n")) << text;
  // The row shows "due" and not the fuller date, because the date finder takes the leftmost match.
  // The empty line at the end closes the table and shows that no third row follows.
  EXPECT_NE(text.find("When\nWhat the passage says, word for word\nWhere it is\n"
                      "due\nThe rent is due on 1 March 2026.\n[1] Lease A — Terms\n"
                      "30 days\nThe deposit is returned within 30 days.\n"
                      "[2] Lease B — no section named in the source\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("without a title"), std::string::npos);

  // The ledger: the document line, opened before the file and closed with
  // the outcome that is also the step's detail.
  auto lines = t.lines("document");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].What, doc.Title);
  EXPECT_EQ(lines[0].Request, words);
  EXPECT_EQ(lines[0].Decision, "confirmed");
  EXPECT_EQ(lines[0].Why, "built from 3 passages in 3 sources of your own documents");
  // The outcome is put together from the document's own fields, so the ledger, the step detail and
  // the run cannot tell different stories about one file.
  EXPECT_EQ(lines[0].Outcome, "Wrote " + doc.Name + " (" + zuDocSize(doc.Bytes) + ") into " + t.folder() +
                                  ", from 3 passages. " + doc.Note);
  EXPECT_EQ(run.Steps[1].Detail, lines[0].Outcome);

  // The same task again in the same second: a second file beside the first.
  ZUTaskRun again = t.runTask(words);
  ASSERT_EQ(again.State, "done") << again.Outcome;
  ASSERT_TRUE(again.Document.has_value());
  EXPECT_EQ(again.Document->Name, "vemo-deadlines-rent-caps-" + stamp + "-2.docx");
  EXPECT_TRUE(platform::Stat(doc.Path).has_value());
  EXPECT_EQ(listing(t.folder()), (Strings{again.Document->Name, doc.Name}));

  ZUDocumentsWritten listed = t.documents();
  EXPECT_EQ(listed.Folder, t.folder());
  ASSERT_EQ(listed.Documents.size(), 2u);
  // The list follows the order of writing: the later document is in second place.
  EXPECT_NE(listed.Documents[1].Outcome.find(again.Document->Name), std::string::npos);
  EXPECT_EQ(listed.Note, "2 documents ZU has written into " + t.folder() +
                             ". They are plain files: copy them, mail them or delete them yourself.");
}

TEST(ZUDocRun, SummaryKeepsOnlyCitedSentences) {
  DocHarness t;
  // A summary has three steps and its plan is locked in a fresh harness, so this has to come
  // before runTask, which expects an unlocked plan.
  t.acceptTasks(3);
  // A text cut inside a character: the writer is sent U+FFFD, the document
  // drops the broken byte.
  std::string cyr = "a";
  for (int i = 0; i < 1200; ++i) cyr += "я";
  t.passage("rent caps", 0.9, "Lease", "Terms", "Rent may rise once a year.");
  t.passage("rent caps", 0.8, "Закон", "", cyr);
  // Two of the three sentences cite a passage and the third does not, so the check has something
  // to keep and something to drop in one draft.
  t.k.h.ollama->SetGenerateText(
      "Rent may rise once a year [1].\n\nThe law is written in Cyrillic [2]. Landlords are always kind.");
  const std::string words = "make a summary of rent caps as docx";
  ZUTaskRun run = t.runTask(words);
  ASSERT_EQ(run.State, "done") << run.Outcome;
  auto calls = t.k.h.ollama->GenerateCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].System, zuDocSystemText);
  // 2399 whole bytes, then the replacement character in place of the single broken byte, then the
  // ellipsis. The request to the writer is JSON, which has to be valid UTF-8.
  const std::string cut = cyr.substr(0, 2399) + "\xEF\xBF\xBD…";
  EXPECT_EQ(calls[0].Prompt, "Question: What do these passages say about rent caps?\n\nPassages:\n"
                             "[1] Lease — Terms\nRent may rise once a year.\n\n"
                             "[2] Закон — no section named in the source\n" +
                                 cut + "\n\n");
  EXPECT_EQ(run.Steps[1].Detail, t.writer() + " kept 2 sentences that cite a passage; 1 sentence cited nothing and is "
                                               "left out of the document.");
  ASSERT_TRUE(run.Document.has_value());
  EXPECT_EQ(run.Document->KeptSentences, 2);
  EXPECT_EQ(run.Document->DroppedSentences, 1);
  EXPECT_EQ(run.Document->Model, t.writer());
  EXPECT_EQ(run.Route, zuDocRoute);
  const std::string text = docText(run.Document->Path);
  // The blank line in the draft separates paragraphs, so each cited sentence stands on its own.
  // The uncited one is gone although it shared a paragraph with a cited one.
  EXPECT_NE(text.find("# Overview\nRent may rise once a year [1].\nThe law is written in Cyrillic [2].\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Landlords"), std::string::npos);
  EXPECT_NE(text.find(cyr.substr(0, 2399) + "…\n"), std::string::npos) << "the broken byte vanishes";
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
}

// Separates two outcomes that look alike. A draft without valid citations is still a success, and
// the document is written with the passages alone. A blank reply fails the step, and there is
// nothing to write.
TEST(ZUDocRun, DraftEdgeCases) {
  struct tc {
    std::string name, answer;
    std::string draftDetail;  // "" when the step fails with failText
    std::string failText;
  } cases[] = {
      {"no sentence cites", "Landlords are kind. Tenants are happy.",
       " wrote 2 sentences and not one of them cited a passage, so the whole draft is left out. The document will "
       "hold your passages and nothing written about them.",
       ""},
      {"[9] with no passage 9", "Rent rises yearly [9].",
       " wrote 1 sentence and not one of them cited a passage, so the whole draft is left out. The document will "
       "hold your passages and nothing written about them.",
       ""},
      {"a blank answer", " \n\t ", "",
       "the writer gave nothing back, so there is nothing for the citation check to read and no document to write"},
  };
  // The steps are called directly on a local run, which needs no confirmation. The order matters:
  // reading fills the passages that the other two steps work from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocHarness t;
    t.passage("rent caps", 0.9, "Lease", "Terms", "Rent may rise once a year.");
    t.k.h.ollama->SetGenerateText(c.answer);
    ZUTask plan = t.planned("make a summary of rent caps as docx");
    zuTaskRun run;
    ASSERT_OK(zuStepReadDocPassages(t.srv(), core::Context::Background(), run, plan));
    auto draft = zuStepDraftDocText(t.srv(), core::Context::Background(), run, plan);
    if (c.draftDetail.empty()) {
      ASSERT_FALSE(draft.has_value());
      EXPECT_EQ(draft.error().message(), c.failText);
      // A failed draft ends the case here, as a real run would not go on to the writing step.
      continue;
    }
    ASSERT_OK(draft);
    // For "[9]" the library holds a single passage, so the number points at nothing and the
    // sentence counts as uncited.
    EXPECT_EQ(*draft, t.writer() + c.draftDetail);
    auto written = zuStepWriteDocument(t.srv(), run, plan);
    ASSERT_OK(written);
    auto doc = run.snapshot().Document;
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->KeptSentences, 0);
    const std::string text = docText(doc->Path);
    // The rejected sentences must not reach the file in any form, while the passage they were
    // drafted from has to be there.
    EXPECT_NE(text.find("# Overview\nNo sentence of the draft cited a passage, so no overview was written."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Rent may rise once a year.\n"), std::string::npos) << "the passage is still there";
    EXPECT_EQ(text.find("yearly"), std::string::npos);
    EXPECT_EQ(text.find("Landlords"), std::string::npos);
  }

  // No writer when the draft step runs, and steps without a read step.
  DocHarness t([](config::Config& c) { c.GenModel = " "; });
  t.passage("rent caps", 0.9, "Lease", "Terms", "Rent may rise once a year.");
  ZUTask plan;
  plan.Kind = "document_summary";
  plan.Title = "Summary — rent caps";
  plan.Subject = "rent caps";
  // A run on which no read step was made. Both later steps have to notice the missing passages and
  // return an error of their own.
  zuTaskRun empty;
  auto noState = zuStepDraftDocText(t.srv(), core::Context::Background(), empty, plan);
  ASSERT_FALSE(noState.has_value());
  EXPECT_EQ(noState.error().message(), "there are no passages to draft from, so I am drafting nothing");
  auto noWrite = zuStepWriteDocument(t.srv(), empty, plan);
  ASSERT_FALSE(noWrite.has_value());
  EXPECT_EQ(noWrite.error().message(), "there are no passages to write, so I am writing no document");
  zuTaskRun run;
  // Reading needs the store and not the writer, so it succeeds here and the next step fails for
  // the reason under test.
  ASSERT_OK(zuStepReadDocPassages(t.srv(), core::Context::Background(), run, plan));
  auto noWriter = zuStepDraftDocText(t.srv(), core::Context::Background(), run, plan);
  ASSERT_FALSE(noWriter.has_value());
  EXPECT_EQ(noWriter.error().message(), "the writer on this computer is not available, so there is no draft to check");
  // The steps that failed above must leave no document line in the ledger, which would claim work
  // that was not done.
  EXPECT_TRUE(t.lines("document").empty());
}

TEST(ZUDocRun, ComparisonTakesAPassageForEachSide) {
  DocHarness t;
  // A comparison has three steps, and its plan would otherwise be locked.
  t.acceptTasks(3);
  t.passage("leases", 0.9, "Leases", "Term", "A lease runs a year.");
  t.passage("loans", 0.9, "Loans", "", "A loan ends early.");
  // Cites one number from each side, [1] from the search for leases and [4] from the one for
  // loans, though both stand for the same passage.
  t.k.h.ollama->SetGenerateText("Both run for a set time [1] [4].");
  ZUTaskRun run = t.runTask("make a comparison brief of leases and loans");
  ASSERT_EQ(run.State, "done") << run.Outcome;
  // Every passage is near enough to both sides: each is taken twice, under
  // two numbers, the nearer first within a side.
  ASSERT_EQ(run.Facts.size(), 4u);
  EXPECT_EQ(run.Facts[0].Text, "[1] Leases — Term");
  EXPECT_EQ(run.Facts[1].Text, "[2] Loans — no section named in the source");
  EXPECT_EQ(run.Facts[2].Text, "[3] Loans — no section named in the source");
  EXPECT_EQ(run.Facts[3].Text, "[4] Leases — Term");
  auto calls = t.k.h.ollama->GenerateCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].Prompt.starts_with(
      "Question: Where do these passages about leases and loans agree, and where do they differ?\n\n"));
  ASSERT_TRUE(run.Document.has_value());
  // Passages are counted by number and sources by title, so two stored passages taken once for
  // each side give 4 and 2.
  EXPECT_EQ(run.Document->Passages, 4);
  EXPECT_EQ(run.Document->Sources, 2);
  EXPECT_TRUE(run.Document->Name.starts_with("vemo-comparison-leases-and-loans-")) << run.Document->Name;
  const std::string text = docText(run.Document->Path);
  // The second column shows the side a passage was read for and not what it is about, so the loan
  // passage appears once under "leases" and once under "loans".
  EXPECT_NE(text.find("[1]\nleases\nLeases — Term\nA lease runs a year.\n"
                      "[2]\nleases\nLoans — no section named in the source\nA loan ends early.\n"
                      "[3]\nloans\nLoans — no section named in the source\nA loan ends early.\n"
                      "[4]\nloans\nLeases — Term\nA lease runs a year.\n"),
            std::string::npos)
      << text;
}

TEST(ZUDocRun, TableRowsAndFailures) {
  // 10 passages of 5 dated sentences each: 40 rows, in passage order.
  {
    DocHarness t;
    // Twelve passages are stored, with scores falling by 0.01 so that their order is fixed. The
    // read step keeps ten, numbered 1 to 10, and those hold 50 dated sentences for 40 rows. The
    // last row is therefore the fifth sentence of the eighth passage, which is "Doc 7" because the
    // titles count from 0.
    for (int p = 0; p < 12; ++p) {
      std::string text;
      for (int s = 1; s <= 5; ++s) {
        text += "Item " + std::to_string(p) + "-" + std::to_string(s) + " is due on " + std::to_string(s) +
                " March 2026. ";
      }
      t.passage("rent caps", 0.9 - p * 0.01, "Doc " + std::to_string(p), "", text);
    }
    ZUTask plan = t.planned("make a deadline table for rent caps");
    zuTaskRun run;
    auto read = zuStepReadDocPassages(t.srv(), core::Context::Background(), run, plan);
    ASSERT_OK(read);
    EXPECT_TRUE(read->starts_with("10 passages from 10 documents ")) << *read;
    ASSERT_OK(zuStepWriteDocument(t.srv(), run, plan));
    auto doc = run.snapshot().Document;
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->Rows, 40);
    // Reads the state that the steps share, which has the full rows, while the snapshot gives the
    // user the count.
    auto state = run.document();
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(state->rows.size(), 40u);
    EXPECT_EQ(state->rows.back().what, "Item 7-5 is due on 5 March 2026.");
    const std::string text = docText(doc->Path);
    EXPECT_NE(text.find("due\nItem 7-5 is due on 5 March 2026.\n[8] Doc 7 — no section named in the source\n\n"),
              std::string::npos);
    // Searched with "due" in front, because the bare text "Item 8-1" still stands in the passages
    // listed below the table. What must be absent is the row.
    EXPECT_EQ(text.find("due\nItem 8-1"), std::string::npos);
  }
  // No dated sentence: no file, no document line.
  {
    DocHarness t;
    // Here "may" is a verb, so the sentence carries no date and the table would have no rows.
    t.passage("rent caps", 0.9, "Lease", "", "You may apply at any time.");
    ZUTaskRun run = t.runTask("make a deadline table for rent caps");
    EXPECT_EQ(run.State, "failed");
    EXPECT_EQ(run.Steps[1].Detail,
              "not one of the 1 passage I read about \"rent caps\" carries a date, a period or a deadline. A fact with "
              "no passage behind it is not a row, so there is no table to write and I wrote no document");
    EXPECT_FALSE(run.Document.has_value());
    // The check for rows comes before the ledger line and before the folder is made, so a refusal
    // at this point leaves no trace of a document.
    EXPECT_TRUE(t.lines("document").empty());
    EXPECT_FALSE(platform::Stat(t.folder()).has_value());
    EXPECT_EQ(run.Outcome, "The task stopped at Write the table into a Word document: " + run.Steps[1].Detail);
  }
  // A source in the library with no passage in the store: the read fails.
  {
    DocHarness t;
    // Records the title in the manifest without storing a passage. The planner sees a source and
    // agrees, and the read step is then the one to find nothing.
    t.record("Lease");
    ZUTaskRun run = t.runTask("make a deadline table for rent caps");
    EXPECT_EQ(run.State, "failed");
    EXPECT_EQ(run.Steps[0].Detail, "no passage in your library matched \"rent caps\", so there is nothing a document "
                                   "could rest on and I am writing none");
    EXPECT_TRUE(t.lines("document").empty());
  }
  // A file where the documents folder should be: the line says nothing was
  // written, and the list still shows it.
  {
    DocHarness t;
    t.passage("rent caps", 0.9, "Lease", "", "Rent is due on 1 March 2026.");
    // Puts a regular file at the path of the folder, so making the folder fails after the plan was
    // accepted.
    TaskHarness::writeFile(t.folder(), "in the way");
    ZUTaskRun run = t.runTask("make a deadline table for rent caps");
    EXPECT_EQ(run.State, "failed");
    const std::string why = "I could not make the folder documents are written into: mkdir " + t.folder() +
                            ": not a directory";
    EXPECT_EQ(run.Steps[1].Detail, why);
    auto lines = t.lines("document");
    // The line exists although there is no file: it is opened before the write and closed with the
    // reason for the failure.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Outcome, "Nothing was written: " + why);
    EXPECT_EQ(t.documents().Documents.size(), 1u);
  }
}

// Stop while the writer drafts: the run ends stopped, and nothing is
// recorded as a document or written. A document line that cannot be
// written first: no file either.
TEST(ZUDocRun, StopDuringTheDraftAndARecordThatCannotBeWritten) {
  {
    DocHarness t;
    t.acceptTasks(3);
    t.passage("rent caps", 0.9, "Lease", "Terms", "Rent may rise once a year.");
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    t.k.h.ollama->SetGenerate([&](const demo::OllamaStandIn::GenerateCall&) {
      ++started;
      // Holds the reply for up to 1000 waits of 10 ms, about ten seconds, and then goes on by
      // itself, so a failing test does not hang for good.
      for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return demo::OllamaStandIn::GenerateReply::WithText("Rent may rise once a year [1].");
    });
    const std::string words = "make a summary of rent caps as docx";
    // Confirms without waiting for the end, as runTask would, because the stop has to arrive while
    // the task is running.
    std::string id = t.confirm(words, t.plan(words).ApprovalToken);
    // Waits until the writer has really been called. An earlier stop could end the run before the
    // draft step and would test something else.
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return started.load() > 0; }));
    ASSERT_OK(t.k.send("POST", "/api/zu/task/" + id + "/stop"));
    // The limit of five seconds is shorter than the ten the reply may be held. The run thus has to
    // end through the stop and not because the writer answered.
    ZUTaskRun run = t.ended(id, std::chrono::seconds(5));
    // Set after the run has ended. Released sooner, the draft might complete and the run might
    // finish as done.
    release = true;
    EXPECT_EQ(run.State, "stopped");
    EXPECT_EQ(run.Steps[0].State, "done");
    EXPECT_EQ(run.Steps[1].State, "stopped");
    // The step that had not begun is marked as stopped too, so nothing is left looking as if it
    // were still to come.
    EXPECT_EQ(run.Steps[2].State, "stopped");
    EXPECT_FALSE(run.Document.has_value());
    EXPECT_TRUE(t.lines("document").empty());
    EXPECT_FALSE(platform::Stat(t.folder()).has_value());
  }
  {
    DocHarness t;
    testsupport::SimFS sim;
    // The ledger's file operations go through the simulated file system from here on, while the
    // documents folder is still looked up on the real one.
    t.srv().zuRecordFileOps = sim.Ops();
    t.passage("rent caps", 0.9, "Lease", "", "Rent is due on 1 March 2026.");
    ZUTask plan = t.planned("make a deadline table for rent caps");
    zuTaskRun run;
    ASSERT_OK(zuStepReadDocPassages(t.srv(), core::Context::Background(), run, plan));
    // Set after planning and reading have succeeded, so the failure hits the ledger write that
    // belongs to the document step.
    sim.failOp = "createTmp";
    auto written = zuStepWriteDocument(t.srv(), run, plan);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().message().starts_with(
        "I did not do it, because I could not write it into my own record first, and I will not do anything I "
        "cannot show you afterwards. "))
        << written.error().message();
    EXPECT_FALSE(run.snapshot().Document.has_value());
    // The record comes before the work: when the line cannot be written, not even the folder is
    // created.
    EXPECT_FALSE(platform::Stat(t.folder()).has_value());
  }
}

TEST(ZUDocRoute, ListsLedgerLinesNotTheFolder) {
  DocHarness t;
  ZUDocumentsWritten none = t.documents();
  EXPECT_EQ(none.Folder, t.folder());
  EXPECT_TRUE(none.Documents.empty());
  EXPECT_EQ(none.Note, "0 documents ZU has written into " + t.folder() +
                           ". They are plain files: copy them, mail them or delete them yourself.");
  // A file in the folder that no ledger line names is not listed; the
  // reply's list is [] when empty, never null.
  ASSERT_OK(platform::MkdirAll(t.folder(), 0700));
  TaskHarness::writeFile(t.folder() + "/vemo-summary-x-20260101-000000.docx", "x");
  auto raw = t.k.get("/api/zu/documents");
  ASSERT_OK(raw);
  EXPECT_NE(raw->Body.find("\"documents\":[]"), std::string::npos) << raw->Body;

  // Two lines are written straight to the ledger, one for a document and one for a task. The list
  // must show the first and pass over the second, and it does so without a file of that name
  // existing.
  ZURecord line;
  line.Action = "document";
  line.What = "Summary — rent";
  line.Decision = "confirmed";
  ASSERT_OK(t.srv().zuRecords()->Open(line));
  line.Action = "task";
  ASSERT_OK(t.srv().zuRecords()->Open(line));
  ZUDocumentsWritten one = t.documents();
  ASSERT_EQ(one.Documents.size(), 1u);
  EXPECT_EQ(one.Documents[0].What, "Summary — rent");
  // The count of one takes the singular "document".
  EXPECT_TRUE(one.Note.starts_with("1 document ZU has written into ")) << one.Note;

  // With a blank base folder the route still answers, but with an empty folder name, an empty list
  // and the reason as its note. The document line written above is in the ledger all the same and
  // is not shown.
  t.srv().BaseDir = "  ";
  ZUDocumentsWritten blank = t.documents();
  EXPECT_EQ(blank.Folder, "");
  EXPECT_TRUE(blank.Documents.empty());
  EXPECT_EQ(blank.Note, "this app could not work out where it keeps the files it makes for you, so I will not write "
                        "one anywhere");
}

}  // namespace
}  // namespace vemo::server::testing
