/*
 * Keeps standing lessons in two places, the vector store and the saved learning state, and finds
 * those that fit a question. Adding and deleting hold mutationMu throughout: they snapshot the
 * lesson's points, arm a cross-store transaction, change the vector store, then change and save
 * the in-memory list. A write that did not take effect is compensated from the snapshot; otherwise
 * the transaction is finished. mu covers just the in-memory list and its save, so embedding and
 * vector-store calls run outside it.
 */
#include "internal/learning/lessons.h"

#include "internal/core/crypto.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/learning/transaction.h"
#include "internal/llm/llm.h"
#include "internal/store/search_kept.h"
#include "internal/store/store.h"

namespace vemo::learning {

namespace {

constexpr std::string_view kLearnCommand = "!learn";

const core::Error errLessonTextEmpty = core::NewError("lesson text is empty; nothing was stored");
const core::Error errLessonTextNotUTF8 = core::NewError("lesson text is not valid UTF-8; nothing was stored");
const core::Error errNoModelClient = core::NewError("no model client is configured");
const core::Error errNoVectorStore = core::NewError("no vector store is configured");

}  // namespace

std::string instructionText(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  // Each pass strips one command word, so "!learn !learn use tabs" gives "use tabs". The rune
  // after the word is checked first, so "!learned facts" stays whole. A text of command words
  // alone ends empty, which AddLesson refuses.
  while (t.starts_with(kLearnCommand)) {
    if (t.size() > kLearnCommand.size()) {
      char32_t next = core::DecodeRune(t, kLearnCommand.size()).rune;
      if (core::IsLetter(next) || core::IsDigit(next)) break;
    }
    t = core::TrimSpace(t.substr(kLearnCommand.size()));
  }
  return std::string(t);
}

std::string lessonID(std::string_view text) {
  std::string input(text);
  input += core::Now().FormatRFC3339Nano();
  core::Digest256 sum = core::SHA256(input);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 4, 2, 2, 2 and 6 bytes; 32 digits and 4
    // dashes fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[sum[i] >> 4];
    id += kHex[sum[i] & 0xf];
  }
  return id;
}

std::string lessonDocID(std::string_view id) { return "lesson-" + std::string(id); }

store::Point lessonPoint(const Lesson& lesson, std::span<const float> vector) {
  store::Point p;
  p.ID = lesson.ID;
  p.Vector.assign(vector.begin(), vector.end());
  // RelevantLessonsContext filters on this level and reads text and scope from the payload, not
  // from Lessons, so these keys must match on both sides.
  p.Payload["level"] = core::json::Value("lesson");
  p.Payload["text"] = core::json::Value(lesson.Text);
  p.Payload["scope"] = core::json::Value(lesson.Scope);
  p.Payload["lesson_id"] = core::json::Value(lesson.ID);
  p.Payload["doc_id"] = core::json::Value(lessonDocID(lesson.ID));
  p.Payload["title"] = core::json::Value("lesson");
  return p;
}

// Once the lesson is built, later failures return it together with the error, so a filled lesson
// does not mean a stored one; callers must look at the error.
LessonResult Learning::AddLesson(const core::Context& ctx, std::string_view text, std::string_view scope) {
  std::lock_guard write(mutationMu);
  if (core::Error err = requireHealthy()) return {{}, err};
  std::string instruction = instructionText(text);
  // A blank text would fail learning.json's own check at the next start;
  // bytes that are not UTF-8 would not be stored as given.
  if (instruction.empty()) return {{}, errLessonTextEmpty};
  if (!core::ValidUTF8(instruction)) return {{}, errLessonTextNotUTF8};
  Lesson lesson;
  lesson.ID = lessonID(instruction);
  lesson.Text = std::move(instruction);
  lesson.Scope = scope.empty() ? "global" : std::string(scope);
  lesson.Created = core::Now();

  if (!LLM) return {lesson, core::Errorf("embedding lesson: {}", errNoModelClient)};
  // Embedding comes before the transaction is armed, so a model failure leaves nothing to undo.
  auto vec = LLM->Embed(ctx, lesson.Text);
  if (!vec) return {lesson, core::Errorf("embedding lesson: {}", vec.error())};
  if (!Store) return {lesson, core::Errorf("snapshot lesson before add: {}", errNoVectorStore)};
  const std::string docID = lessonDocID(lesson.ID);
  auto snapshot = Store->DocPoints(docID);
  if (!snapshot) return {lesson, core::Errorf("snapshot lesson before add: {}", snapshot.error())};

  auto tx = armCrossStore("add lesson " + lesson.ID);
  if (!tx) return {lesson, tx.error()};
  store::Point point = lessonPoint(lesson, *vec);
  if (core::Error err = Store->Upsert(std::span(&point, 1))) {
    return {lesson, compensateCrossStore(*tx, err, restoreLearningPoints(*Store, docID, *snapshot))};
  }
  core::Error saveErr;
  {
    std::lock_guard lock(mu);
    // An absent list and an empty one are different states; the rollback below returns to
    // whichever held before.
    const bool wasAbsent = !Lessons.has_value();
    if (wasAbsent) Lessons.emplace();
    Lessons->push_back(lesson);
    saveErr = persistLocked();
    // A save error that still counts as committed keeps the lesson in memory, and the transaction
    // is then finished with that error instead of compensated.
    if (saveErr && !persistenceCommitted(saveErr)) {
      Lessons->pop_back();
      if (wasAbsent) Lessons.reset();
    }
  }
  if (!saveErr || persistenceCommitted(saveErr)) return {lesson, finishCrossStore(*tx, saveErr)};
  return {lesson, compensateCrossStore(*tx, saveErr, restoreLearningPoints(*Store, docID, *snapshot))};
}

core::Error Learning::DeleteLesson(std::string_view id) {
  // The id is written into the safety marker and read back; bytes that are
  // not UTF-8 come back changed, the read-back would fail and leave a marker
  // that stops the next start.
  if (!core::ValidUTF8(id)) {
    return core::Errorf("delete lesson {}: the id is not valid UTF-8; nothing was changed", core::Quote(id));
  }
  std::lock_guard write(mutationMu);
  if (core::Error err = requireHealthy()) return err;
  if (!Store) return core::Errorf("snapshot lesson before removal: {}", errNoVectorStore);
  const std::string docID = lessonDocID(id);
  auto snapshot = Store->DocPoints(docID);
  if (!snapshot) return core::Errorf("snapshot lesson before removal: {}", snapshot.error());

  auto tx = armCrossStore(std::string(kOpDeleteLesson) + std::string(id));
  if (!tx) return tx.error();
  if (core::Error err = Store->DeleteByDoc(docID)) {
    return compensateCrossStore(*tx, err, restoreLearningPoints(*Store, docID, *snapshot));
  }
  core::Error saveErr;
  {
    std::lock_guard lock(mu);
    // The whole list is copied because removal rebuilds it; putting the copy back restores the
    // order, and also the absent state.
    std::optional<std::vector<Lesson>> previous = Lessons;
    removeLessonLocked(id);
    saveErr = persistLocked();
    if (saveErr && !persistenceCommitted(saveErr)) Lessons = std::move(previous);
  }
  if (!saveErr || persistenceCommitted(saveErr)) return finishCrossStore(*tx, saveErr);
  return compensateCrossStore(*tx, saveErr, restoreLearningPoints(*Store, docID, *snapshot));
}

// The caller holds mu. An unknown id leaves the list as it was, and removing the last lesson
// leaves an empty list, not an absent one.
void Learning::removeLessonLocked(std::string_view id) {
  if (!Lessons) return;
  std::vector<Lesson> kept;
  kept.reserve(Lessons->size());
  for (const Lesson& l : *Lessons) {
    if (l.ID != id) kept.push_back(l);
  }
  Lessons = std::move(kept);
}

size_t Learning::LessonCount() const {
  std::lock_guard lock(mu);
  return Lessons ? Lessons->size() : 0;
}

std::vector<Lesson> Learning::List() const {
  std::vector<Lesson> out;
  {
    std::lock_guard lock(mu);
    if (Lessons) out = *Lessons;
  }
  // The command words are stripped from the copy, after mu is released; the stored texts stay as
  // they are.
  for (Lesson& l : out) l.Text = instructionText(l.Text);
  return out;
}

std::vector<std::string> Learning::RelevantLessonsContext(const core::Context& ctx, std::span<const float> queryVec,
                                                          std::string_view query, int topK) {
  // A topK of zero or less, a refused read, no lessons, no store and a failed search all give an
  // empty list, never an error.
  if (topK <= 0) return {};
  influenceRead read = beginInfluenceReadContext(ctx);
  if (!read.granted()) return {};
  if (LessonCount() == 0 || !Store) return {};
  std::unique_ptr<store::HitJudge> current = CurrentLearnedJudge();
  // Twice topK is requested because the scope check below drops hits: topK 3 asks for 6 and stops
  // at the third that passes. Fewer may remain.
  auto hits = store::SearchKept(*Store, queryVec, store::EqualsFilter({{"level", core::json::Value("lesson")}}),
                                2 * topK, *current);
  if (!hits) return {};
  const std::string lowerQuery = core::ToLower(query);
  // A missing key or a value that is not a string reads as empty, so a hit without text is skipped
  // and one without a scope counts as global.
  auto text = [](const store::PayloadMap& payload, const char* key) -> std::string_view {
    auto it = payload.find(key);
    if (it == payload.end() || !it->second.IsString()) return {};
    return it->second.String();
  };
  std::vector<std::string> out;
  for (const store::Hit& hit : *hits) {
    std::string_view body = text(hit.Payload, "text");
    if (body.empty()) continue;
    std::string_view scope = text(hit.Payload, "scope");
    if (!scope.empty() && scope != "global") {
      // With scope "system:Billing" the lesson passes only if the query contains "billing" in some
      // letter case. A scope without a colon is not checked against the query.
      core::CutResult cut = core::Cut(scope, ":");
      if (cut.found && !core::Contains(lowerQuery, core::ToLower(cut.after))) continue;
    }
    out.emplace_back(body);
    if (out.size() >= static_cast<size_t>(topK)) break;
  }
  return out;
}

}  // namespace vemo::learning
