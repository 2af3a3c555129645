/*
 * Gathers evidence on a topic from chosen documents, has a language model write a draft from it,
 * and returns that draft as a candidate note without storing it. PrepareWorkingDraftWithBasis
 * checks the topic and fills a plan, using workingSource to read each document's passages and
 * summary; DraftWorkingKnowledge turns the plan into a prompt and the answer into a Pattern.
 * Original passages and summaries stay apart throughout: only passages get [n] labels, and a
 * document known by its summary alone is reported as a gap. The plan is the link between the two
 * steps.
 */
#include "internal/agent/working_knowledge.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/indexer/source_basis.h"
#include "internal/learning/patterns.h"
#include "internal/llm/llm.h"
#include "internal/store/store.h"

namespace vemo::agent {
namespace {

// Three bytes in UTF-8, added after the cut, so a shortened excerpt can be three bytes longer than
// its limit.
constexpr std::string_view kEllipsis = "…";

constexpr std::string_view kModelDraftWording =
    "Prepare a concise model draft about this topic. It is not a source and must not claim verification or cite "
    "documents. State important uncertainty plainly.\n\nTopic: ";
constexpr std::string_view kKnowledgeOpeningSources =
    "Prepare a concise Working Knowledge draft using only the selected source excerpts below. Do not invent support "
    "that is not in them. ";
constexpr std::string_view kKnowledgeOpeningGeneral =
    "Prepare a concise Working Knowledge draft that treats the selected excerpts as the only source evidence. Do not "
    "invent support that is not in them. ";
constexpr std::string_view kConnectionOpeningSources =
    "Prepare a concise connection note using only the selected source excerpts below. ";
constexpr std::string_view kConnectionOpeningGeneral =
    "Prepare a concise connection note that treats the selected excerpts as the only source evidence. ";
// Starts with a space because connectionInstruction's sentences end without one, and ends with
// "Topic: " because the topic is appended directly after it. Keep both when rewording.
constexpr std::string_view kConnectionTail =
    " Similar wording is not proof that two sources agree. This is a candidate for human review, not a fact."
    "\n\nTopic: ";
constexpr std::string_view kKnowledgeTail =
    "Name disagreements or uncertainty plainly. This is a candidate for human review, not a fact.\n\nTopic: ";
constexpr std::string_view kTwoSections =
    "\nWrite two visibly separate sections. The first, 'From the selected sources', may use only the excerpts and "
    "may cite their [n] labels. The second, 'Clearly labelled general context', may add relevant model knowledge "
    "but must not use [n] citations, must not imply it came from the sources, and must state uncertainty "
    "plainly.\n";

constexpr std::string_view kPacketHead =
    "\n\nOriginal passages from your sources (Original source) — the only material you may quote or cite:\n";
constexpr std::string_view kPacketNone = "(none — no original passage was found for this topic)\n\n";
constexpr std::string_view kPacketHints =
    "Context hints — AI summary of your sources (derived). These are model-written overviews ABOUT the sources, "
    "not the owner's text. Use them only to orient yourself: never quote them, never cite them as [n], and never "
    "present anything taken from them as source-backed.\n";
constexpr std::string_view kPacketGapHead = "No original passage supports this topic in: ";
constexpr std::string_view kPacketGapTail =
    ". State that plainly and make no claim about those sources that sounds source-backed.\n\n";

constexpr std::string_view kGapSomeHead = "⚠️ No original passage supports this for: ";
constexpr std::string_view kGapAll =
    "⚠️ No original passage supports this — VE MO found only an AI summary of your sources (derived) for this "
    "topic, so nothing below is backed by your own text.\n\n";

const core::Error errEnterTopic = core::NewError("enter a topic");
// The number is spelled out in the text and does not follow maxDraftSources; change the two
// together.
const core::Error errTooManySources = core::NewError("choose up to six sources for one draft");
const core::Error errLookupUnavailable = core::NewError("source lookup is unavailable");
const core::Error errSourceGone = core::NewError(
    "selected source no longer exists — refresh your library, choose the sources again, and prepare the draft once "
    "more");
const core::Error errNoReadableText = core::NewError("selected source has no readable text");
const core::Error errWriterUnavailable = core::NewError("draft writer is unavailable");
const core::Error errEmptyDraft = core::NewError("the model returned an empty draft");

// A payload value as text; missing or not text gives "".
std::string_view payloadText(const store::PayloadMap& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  if (it == payload.end() || !it->second.IsString()) return {};
  // The result is a view, not a copy, so the payload must outlive it.
  return it->second.String();
}

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the character at s[i] is white space; n is its length in bytes
// (an invalid byte counts as one character that is not space).
bool spaceAt(std::string_view s, size_t i, size_t& n) {
  // ASCII is settled here without decoding; only bytes from 0x80 up go through the rune decoder.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    n = 1;
    return asciiSpace(c);
  }
  const core::DecodedRune d = core::DecodeRune(s, i);
  n = d.size;
  return core::IsSpace(d.rune);
}

// The passage body and label of one payload, appended as a part; the first
// non-empty content hash is kept. Returns whether a part was added.
bool addPart(const store::PayloadMap& payload, int fallbackNumber, std::vector<std::string>& parts, std::string& label,
             std::string& hash) {
  // Each passage is cut on its own, so one long passage cannot use up the room of the next. An
  // empty body returns before label and hash are touched.
  std::string body = compactExcerpt(payloadText(payload, indexer::payload::Text), passageBytes);
  if (body.empty()) return false;
  std::string_view section = payloadText(payload, indexer::payload::SectionPath);
  // The label is overwritten by each added part, so it describes the result only when there is a
  // single part; the callers replace it with a count when there are several.
  label = section.empty() ? fmt::format("Passage {}", fallbackNumber) : std::string(section);
  if (hash.empty()) hash = std::string(payloadText(payload, indexer::payload::ContentHash));
  std::string part;
  part.reserve(label.size() + 1 + body.size());
  part.append(label).append("\n").append(body);
  parts.push_back(std::move(part));
  return true;
}

}  // namespace

// Text made of white space alone counts as no passage. The packet, its gap list and the warning on
// the note all rely on this one test.
bool WorkingSource::hasOriginalPassage() const { return !core::TrimSpace(Text).empty(); }

const std::string& WorkingSource::evidenceForEmbedding() const { return hasOriginalPassage() ? Text : SummaryHint; }

// Collapses each run of white space to one space, drops it at both ends, and cuts what exceeds
// maxBytes. With maxBytes 5, "ab  cd ef" grows to "ab cd" plus a space, six bytes, which proves
// there is more; the cut gives "ab cd" and the ellipsis. "ab cd  " stays at five bytes and comes
// back whole.
std::string compactExcerpt(std::string_view text, int maxBytes) {
  // The collapsed text is built only as far as the cut needs: one byte past
  // the maximum shows that it is exceeded and where the cut may land.
  const size_t limit = maxBytes > 0 ? static_cast<size_t>(maxBytes) + 1 : 1;
  std::string out;
  out.reserve(std::min(text.size(), limit + 4));
  size_t i = 0;
  size_t n = 0;
  while (i < text.size() && out.size() < limit) {
    while (i < text.size() && spaceAt(text, i, n)) i += n;
    // Trailing white space must end the loop before the separator is added; otherwise a text that
    // just fits would look too long and gain an ellipsis.
    if (i >= text.size()) break;
    if (!out.empty()) out.push_back(' ');
    const size_t start = i;
    // The separator may already have reached the limit; room is then 0, no character is copied and
    // the outer loop ends.
    const size_t room = limit > out.size() ? limit - out.size() : 0;
    while (i < text.size() && i - start < room) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        if (asciiSpace(c)) break;
        ++i;
        continue;
      }
      if (spaceAt(text, i, n)) break;
      // A multi-byte character is taken whole even when it passes the limit, which is why the
      // reservation above has a few bytes to spare.
      i += n;
    }
    out.append(text.substr(start, i - start));
  }
  if (static_cast<int64_t>(out.size()) <= maxBytes) return out;
  // Handled before the cast below, where a negative maximum would become a huge size.
  if (maxBytes <= 0) return std::string(kEllipsis);
  std::string cut(core::TruncateAtRuneBoundary(out, static_cast<size_t>(maxBytes)));
  cut.append(kEllipsis);
  return cut;
}

// Expects a topic that is already trimmed, since a topic of spaces would pass the empty check. An
// empty Error means the topic is accepted.
core::Error checkTopic(std::string_view topic) {
  if (topic.empty()) return errEnterTopic;
  // The limit counts characters, not bytes, so a topic in a non-Latin script gets the same length
  // as an English one.
  const size_t runes = core::RuneCount(topic);
  if (runes > static_cast<size_t>(maxTopicRunes)) {
    return core::NewError(
        fmt::format("this topic is {} characters — keep it to {} characters or fewer", runes, maxTopicRunes));
  }
  return {};
}

std::string normalizeEvidenceBasis(std::string_view basis) {
  // Only the general choice has to be recognised, ignoring case and outer spaces. An empty or
  // unknown value falls back to the stricter sources-only basis.
  return core::EqualFold(core::TrimSpace(basis), EvidenceSourcesGeneral) ? std::string(EvidenceSourcesGeneral)
                                                                         : std::string(EvidenceSources);
}

std::string normalizeWorkingOrigin(std::string_view origin) {
  const std::string_view o = core::TrimSpace(origin);
  // Unlike the evidence basis, the origin is compared with its case; any other spelling becomes
  // source-derived.
  if (o == OriginLocalModel || o == OriginConnectedModel) return std::string(o);
  return std::string(OriginSourceDerived);
}

bool connectionCategory(std::string_view category) {
  const std::string c = learning::normalizeWorkingCategory(category, {});
  return c == "agreement" || c == "connection" || c == "difference" || c == "contradiction";
}

std::string_view connectionInstruction(std::string_view category) {
  const std::string c = learning::normalizeWorkingCategory(category, {});
  if (c == "agreement") {
    return "Focus on what the sources genuinely agree about, while naming limits or different definitions.";
  }
  if (c == "difference") return "Focus on important differences in claims, definitions, assumptions, or use.";
  if (c == "contradiction") {
    return "Focus on direct contradictions and state exactly which source supports each side.";
  }
  // Reached by "connection" and by every category without a sentence of its own above.
  return "Identify meaningful links, important differences, and uncertainty.";
}

// Joins the first usable original passages in the order of the hits. The result always has a
// content hash to offer: the first one found in a kept passage, else fallbackHash.
passagePick topicPassages(const std::vector<store::Hit>& hits, std::string_view fallbackHash) {
  std::vector<std::string> parts;
  std::string label;
  std::string hash;
  for (const store::Hit& hit : hits) {
    if (parts.size() >= static_cast<size_t>(maxPassagesPerSource)) break;
    // A hit on derived text must not pass as the owner's words, because what is collected here is
    // later offered to the model as quotable. Skipped hits do not count towards the maximum.
    if (indexer::sourceBasis(hit.Payload) != indexer::BasisOriginalSource) continue;
    addPart(hit.Payload, static_cast<int>(parts.size()) + 1, parts, label, hash);
  }
  if (parts.empty()) return {"", "", std::string(fallbackHash)};
  if (parts.size() > 1) label = fmt::format("Passages on this topic ({})", parts.size());
  return {core::JoinStrings(parts, "\n\n"), std::move(label), hash.empty() ? std::string(fallbackHash) : hash};
}

// Used when there are no passages for the topic: picks chunks spread evenly from the first to the
// last, so the draft does not rest on the opening of a document alone.
passagePick representativePassages(const std::vector<store::PayloadMap>& payloads, std::string_view fallbackHash) {
  const size_t n = payloads.size();
  if (n == 0) return {"", "", std::string(fallbackHash)};
  const size_t count = std::min(n, static_cast<size_t>(maxPassagesPerSource));
  std::vector<std::string> parts;
  std::string label;
  std::string hash;
  std::set<size_t> used;
  for (size_t i = 0; i < count; ++i) {
    // Integer division spaces the picks and always includes both ends: for 10 chunks and a count
    // of 3 the indexes are 0, 4 and 9. A count of 1 is handled apart to avoid dividing by zero.
    const size_t index = count == 1 ? 0 : i * (n - 1) / (count - 1);
    if (!used.insert(index).second) continue;
    addPart(payloads[index], static_cast<int>(index) + 1, parts, label, hash);
  }
  if (parts.size() != 1) label = fmt::format("Representative passages ({})", parts.size());
  return {core::JoinStrings(parts, "\n\n"), std::move(label), hash.empty() ? std::string(fallbackHash) : hash};
}

// Collects the evidence of one document in falling order of preference: passages near the topic,
// passages spread over the document, then only its summary. It fails when the document is not in
// the manifest or none of these gives any text.
core::Result<WorkingSource> workingSource(const Agent& agent, std::string_view docID,
                                          std::span<const float> topicVector) {
  if (!agent.Manifest || !agent.Store) return std::unexpected(errLookupUnavailable);
  const std::optional<indexer::DocRecord> record = agent.Manifest->Get(docID);
  if (!record) return std::unexpected(errSourceGone);

  passagePick pick;
  if (!topicVector.empty()) {
    // Limits the search to this document's leaf entries, so neither other documents nor its own
    // higher-level entries take up the few places.
    const store::Filter filter = store::EqualsFilter(
        {{std::string(indexer::payload::DocID), core::json::Value(std::string(docID))},
         {std::string(indexer::payload::Level), core::json::Value(std::string(indexer::LevelLeaf))}});
    auto hits = agent.searchRecordedPassages(topicVector, filter, maxPassagesPerSource);
    // A failed search is not an error here; pick stays empty and the spread-out passages below are
    // used instead.
    if (hits) pick = topicPassages(*hits, record->Hash);
  }
  // Points of another version than the record's (what the index kept of an
  // older one) are never drafted from.
  auto recordedVersion = [&](const store::PayloadMap& payload) {
    const std::string_view h = payloadText(payload, indexer::payload::ContentHash);
    // An entry without a content hash is accepted, as it cannot be shown to belong to another
    // version.
    return h.empty() || h == record->Hash;
  };
  if (pick.Text.empty()) {
    auto payloads = agent.Store->DocChunks(docID);
    if (!payloads) return std::unexpected(payloads.error());
    // Outdated chunks go before the picking, so the spread is computed over the recorded version
    // alone.
    std::erase_if(*payloads, [&](const store::PayloadMap& p) { return !recordedVersion(p); });
    pick = representativePassages(*payloads, record->Hash);
  }

  std::string hint;
  auto summary = agent.Store->DocSummaryPayload(docID);
  // A summary of another version is treated like a missing one, so it gives neither a hint nor a
  // section.
  if (summary && *summary && !recordedVersion(**summary)) summary->reset();
  if (summary && *summary) {
    const store::PayloadMap& payload = **summary;
    hint = compactExcerpt(payloadText(payload, indexer::payload::Text), summaryHintBytes);
    // The summary's section and hash describe the source only when there is no passage; otherwise
    // they would replace those of the passages actually used.
    if (pick.Text.empty()) {
      if (std::string_view s = payloadText(payload, indexer::payload::SectionPath); !s.empty()) pick.Section = s;
      if (std::string_view h = payloadText(payload, indexer::payload::ContentHash); !h.empty()) pick.ContentHash = h;
    }
  }
  if (pick.Text.empty()) {
    // A failed summary lookup matters only now: with passages in hand the source is still usable,
    // without them the lookup's own error says more than "no readable text".
    if (!summary) return std::unexpected(summary.error());
    if (hint.empty()) return std::unexpected(errNoReadableText);
  }
  if (pick.ContentHash.empty()) pick.ContentHash = record->Hash;

  WorkingSource src;
  src.DocID = std::string(docID);
  src.Title = record->Title;
  src.Section = std::move(pick.Section);
  src.ContentHash = std::move(pick.ContentHash);
  // Decided before pick.Text is moved away below; testing it afterwards could give the wrong
  // basis.
  const bool passages = !pick.Text.empty();
  src.Excerpt = passages ? compactExcerpt(pick.Text, excerptBytes) : hint;
  src.Basis = std::string(passages ? indexer::BasisOriginalSource : indexer::BasisDocSummary);
  src.Text = std::move(pick.Text);
  src.SummaryHint = std::move(hint);
  return src;
}

// Builds the plan in full or not at all: the first document that fails ends the call with its
// error. Category is not set here, so it keeps its default until the caller fills it in.
core::Result<WorkingDraftPlan> PrepareWorkingDraftWithBasis(const Agent& agent, const core::Context& ctx,
                                                            std::string_view topic, std::string_view origin,
                                                            std::string_view provider, std::string_view model,
                                                            std::string_view evidenceBasis,
                                                            const std::vector<std::string>& docIDs) {
  const std::string_view trimmed = core::TrimSpace(topic);
  if (core::Error err = checkTopic(trimmed)) return std::unexpected(err);
  WorkingDraftPlan plan;
  plan.Topic = std::string(trimmed);
  plan.Origin = normalizeWorkingOrigin(origin);
  plan.Provider = std::string(core::TrimSpace(provider));
  plan.Model = std::string(core::TrimSpace(model));
  plan.EvidenceBasis = normalizeEvidenceBasis(evidenceBasis);

  // A failed embedding leaves no topic vector: the sources then take
  // passages spread over each document.
  std::vector<float> topicVector;
  // Without documents there is nothing to search, so the model is not called for an embedding.
  if (agent.LLM && !docIDs.empty()) {
    if (auto v = agent.LLM->Embed(ctx, plan.Topic)) topicVector = std::move(*v);
  }
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : docIDs) {
    const std::string_view id = core::TrimSpace(raw);
    if (id.empty() || seen.contains(id)) continue;
    seen.emplace(id);
    // Checked after blanks and repeats are skipped, so the same id sent twice takes one place, and
    // before the lookup, so a surplus document costs no reads.
    if (plan.Sources.size() >= static_cast<size_t>(maxDraftSources)) return std::unexpected(errTooManySources);
    auto src = workingSource(agent, id, topicVector);
    if (!src) return std::unexpected(src.error());
    plan.Sources.push_back(std::move(*src));
  }
  return plan;
}

// Writes three parts: numbered passages, unnumbered summary hints, and the titles without any
// passage. A source can appear in both of the first two.
void writeSourcePacket(std::string& prompt, const std::vector<WorkingSource>& sources) {
  prompt.append(kPacketHead);
  int n = 0;
  for (const WorkingSource& src : sources) {
    if (!src.hasOriginalPassage()) continue;
    // The number counts only sources with a passage. If the second of three has none, the first is
    // [1] and the third is [2], so a label is not a position in the source list.
    prompt.append(fmt::format("[{}] {} — {}\n{}\n\n", ++n, src.Title, src.Section, src.Text));
  }
  if (n == 0) prompt.append(kPacketNone);

  std::vector<std::string> hints;
  std::vector<std::string> missing;
  for (const WorkingSource& src : sources) {
    if (!core::TrimSpace(src.SummaryHint).empty()) hints.push_back("- " + src.Title + ": " + src.SummaryHint);
    if (!src.hasOriginalPassage()) missing.push_back(src.Title);
  }
  if (!hints.empty()) {
    prompt.append(kPacketHints).append(core::JoinStrings(hints, "\n")).append("\n\n");
  }
  if (!missing.empty()) {
    prompt.append(kPacketGapHead).append(core::JoinStrings(missing, ", ")).append(kPacketGapTail);
  }
}

// Gives the warning placed above the draft, or an empty string when no source lacks a passage.
std::string evidenceGapNote(const std::vector<WorkingSource>& sources) {
  std::vector<std::string> missing;
  for (const WorkingSource& src : sources) {
    if (!src.hasOriginalPassage()) missing.push_back(src.Title);
  }
  // Must come before the size comparison: with no sources both sizes are 0, and a plain model
  // draft would carry the warning meant for summary-only sources.
  if (missing.empty()) return {};
  if (missing.size() == sources.size()) return std::string(kGapAll);
  return std::string(kGapSomeHead) + core::JoinStrings(missing, ", ") + " — only an " +
         std::string(indexer::BasisDocSummary) + " was available for those sources.\n\n";
}

// Lists the distinct perspectives in the order their sources first appear. Documents that have
// left the manifest since the plan was made are passed over.
std::vector<std::string> planPerspectives(const Agent& agent, const std::vector<WorkingSource>& sources) {
  std::vector<std::string> names;
  if (!agent.Manifest) return names;
  for (const WorkingSource& src : sources) {
    const std::optional<indexer::DocRecord> record = agent.Manifest->Get(src.DocID);
    if (!record) continue;
    std::string name = record->PerspectiveName();
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::string workingDraftPrompt(const WorkingDraftPlan& plan, bool connection) {
  std::string prompt;
  // With no sources the evidence basis and the connection wording play no part; the model is asked
  // for a plain draft that claims no sources.
  if (plan.Sources.empty()) {
    prompt.append(kModelDraftWording).append(plan.Topic);
    return prompt;
  }
  const bool general = normalizeEvidenceBasis(plan.EvidenceBasis) == EvidenceSourcesGeneral;
  size_t size = 2048 + plan.Topic.size();
  for (const WorkingSource& src : plan.Sources) {
    // The title counts twice because it can be printed twice: in the passage heading and the hint,
    // or in the hint and the gap list. This only reserves memory; a longer prompt still fits.
    size += 2 * src.Title.size() + src.Section.size() + src.Text.size() + src.SummaryHint.size() + 32;
  }
  prompt.reserve(size);
  if (connection) {
    prompt.append(general ? kConnectionOpeningGeneral : kConnectionOpeningSources)
        .append(connectionInstruction(plan.Category))
        .append(kConnectionTail);
  } else {
    prompt.append(general ? kKnowledgeOpeningGeneral : kKnowledgeOpeningSources).append(kKnowledgeTail);
  }
  prompt.append(plan.Topic);
  writeSourcePacket(prompt, plan.Sources);
  if (general) prompt.append(kTwoSections);
  return prompt;
}

// Runs one generation and fills the note from the plan. A null writer means the agent's own model;
// the note is returned to the caller, and nothing is stored here.
core::Result<learning::Pattern> draftWorkingKnowledge(const Agent& agent, const core::Context& ctx,
                                                      const WorkingDraftPlan& plan, const llm::Writer* writer,
                                                      const std::vector<std::string>& tags, bool connection) {
  if (writer == nullptr) writer = agent.LLM.get();
  if (writer == nullptr) return std::unexpected(errWriterUnavailable);
  const std::string prompt = workingDraftPrompt(plan, connection);
  llm::Generation gen = writer->GenerateStream(ctx, workingDraftSystem, prompt, {});
  if (gen.Err) return std::unexpected(gen.Err);
  const std::string_view answer = core::TrimSpace(gen.Text);
  if (answer.empty()) return std::unexpected(errEmptyDraft);

  learning::Pattern note;
  note.Topic = plan.Topic;
  // The warning is put in front by code, so it appears whatever the model wrote about missing
  // evidence.
  note.Text = evidenceGapNote(plan.Sources) + std::string(answer);
  if (std::vector<std::string> systems = planPerspectives(agent, plan.Sources); !systems.empty()) {
    note.Systems = std::move(systems);
  }
  if (!plan.Sources.empty()) {
    std::vector<std::string> ids;
    ids.reserve(plan.Sources.size());
    for (const WorkingSource& src : plan.Sources) {
      ids.push_back(src.DocID);
      // Copies only the SourceRef part of the source; what WorkingSource adds to it stays out of
      // the note. The references keep the same order as the ids.
      note.SourceRefs.push_back(static_cast<const learning::SourceRef&>(src));
    }
    note.DocIDs = std::move(ids);
  }
  note.Origin = plan.Origin;
  note.Provider = plan.Provider;
  note.Model = plan.Model;
  note.EvidenceBasis = normalizeEvidenceBasis(plan.EvidenceBasis);
  // The tags are passed in here, whereas the choice between the connection and knowledge prompts
  // looked at the category alone.
  note.Category = learning::normalizeWorkingCategory(plan.Category, tags);
  note.OwnerConfidence = 20;
  note.Tags = learning::cleanTags(tags);
  note.Status = "candidate";
  return note;
}

core::Result<learning::Pattern> DraftWorkingKnowledge(const Agent& agent, const core::Context& ctx,
                                                      const WorkingDraftPlan& plan, const llm::Writer* writer,
                                                      const std::vector<std::string>& tags) {
  return draftWorkingKnowledge(agent, ctx, plan, writer, tags, connectionCategory(plan.Category));
}

}  // namespace vemo::agent
