// The guide's reply: the record every guide answer is written in (ZUReply),
// its cards (ZUCandidate) and its figures with their sources (ZUFact), the
// fixed reply for a capability list that did not load, and the finishing
// step that fills a reply's language, basis, reading and nudge.
//
// The chat route itself (POST /api/zu/chat), zuAnswer and zuReplyForServer
// are operations of Server (guide/zu.cpp). Records here are plain values
// owned by one request; the functions are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/json.h"
#include "internal/server/guide/zu_lang.h"

namespace vemo::server {

struct zuUnderstanding;

// Every guide reply's knowledge stage.
inline constexpr std::string_view zuStage = "app and base knowledge";

// One figure with the sentence naming the store it was read from. A fact
// about one source also carries its title (the start of Text) and where it
// is, so that the page tells sources of one title apart, as it does in the
// answer's source list; both are omitted when empty.
struct ZUFact {
  std::string Text;
  std::string Source;
  std::string Title{};
  std::string Origin{};
  friend bool operator==(const ZUFact&, const ZUFact&) = default;
};

// One card. "kind", "label", "screen", "screen_label" and "confirm" are
// always written; the rest only when not empty.
struct ZUCandidate {
  std::string Kind{};
  std::string Label{};
  std::string Screen{};
  std::string ScreenLabel{};
  std::string Section{};
  std::string Target{};
  std::string Question{};
  std::string Confirm{};
  std::string Effect{};
  std::string Why{};
  std::string Topic{};
  std::string Collection{};
  std::vector<std::string> DocIDs{};

  // A card is offered only with a label and a confirm sentence.
  bool Offerable() const { return !Label.empty() && !Confirm.empty(); }
  friend bool operator==(const ZUCandidate&, const ZUCandidate&) = default;
};

// One clarifying question whose options are whole cards: choosing an option
// only shows that card; confirming it is still a separate press.
struct ZUAskBack {
  std::string Question;
  std::string Why;
  std::vector<ZUCandidate> Options;
  friend bool operator==(const ZUAskBack&, const ZUAskBack&) = default;
};

// One step of a task plan or run. "detail" and "record_id" are written
// only when not empty.
struct ZUTaskStep {
  std::string ID;
  std::string Name;
  std::string What;
  bool Changes = false;
  std::string State;
  std::string Detail;
  std::string RecordID;
  friend bool operator==(const ZUTaskStep&, const ZUTaskStep&) = default;
};

// A plan of a multi-step task, made from the request words and what was
// read when it was made. The approval token is never part of what an
// approval covers (zuTaskPacket clears it).
struct ZUTask {
  std::string Kind;
  std::string Title;
  std::string Request;
  std::string Subject;
  std::string Profile;
  std::string Mode;
  int64_t Items = 0;
  std::vector<ZUTaskStep> Steps;
  std::vector<std::string> Changes;
  std::vector<std::string> Unchanged;
  std::string Confirm;
  bool Locked = false;
  std::string LockedWhy;
  int64_t Accepted = 0;
  std::string ApprovalToken;

  // Adds a pending step when both its name and what are non-empty.
  void Step(std::string id, std::string name, std::string what, bool changes);
  friend bool operator==(const ZUTask&, const ZUTask&) = default;
};

// How a coverage reading ended. Carried by the reply in memory only (never
// written to JSON), so that the gap log notes exactly the questions nothing
// covered: the search unavailable, the search failed, or nothing matched.
enum class zuCoverOutcome { none, emptyLibrary, named, unavailable, failed, nothingMatched };

// The guide's answer. "answer", "route" and "stage" are always written; the
// rest only when not empty.
struct ZUReply {
  std::string Answer;
  std::string Detail;
  std::string Note;
  std::vector<std::string> Values;
  std::string Default;
  std::string Current;
  std::string Live;
  std::vector<ZUFact> Facts;
  std::string Citation;
  std::string Advice;
  std::vector<ZUCandidate> Candidates;
  std::optional<ZUTask> Task;
  std::optional<ZUAskBack> AskBack;
  std::string Route;
  std::string Stage;
  std::string Basis;
  std::string Reading;
  std::string Nudge;
  std::vector<ZUCandidate> DidYouMean;
  std::string Language;
  // In a reply written in Latin-letter Macedonian ("mk-Latn"), the runs of
  // English among its texts, so that the page can mark them as English.
  std::vector<std::string> English;
  // Not part of the JSON: the outcome of a coverage reading.
  zuCoverOutcome Outcome = zuCoverOutcome::none;

  // Appends a fact when both texts are non-blank after trimming; the texts
  // are stored as given.
  void Fact(std::string text, std::string source);
  // Appends the card when it is offerable; otherwise nothing.
  void Propose(ZUCandidate card);
  // Puts the card before every card already there when it is offerable.
  void ProposeFirst(ZUCandidate card);
  // Attaches the ask-back when its question is not empty and it has at
  // least two options, and then empties the card list; otherwise nothing.
  void Ask(ZUAskBack ask);
};

// The reply when the capability list cannot be loaded: answer, route and
// stage only (no language, basis, reading or nudge). zuListUnavailableIn
// writes it in lang, and a reply in another language than English names it.
ZUReply zuListUnavailable();
ZUReply zuListUnavailableIn(std::string_view lang);

// Fills what the reply's builder left empty of "language", "basis",
// "reading" and "nudge", from the understanding (its language, or "en").
void zuFinish(ZUReply& reply, const zuUnderstanding& u);
// Every text of the reply a person reads (answer, notes, facts and their
// sources, lines, cards, the ask-back) with its Macedonian Cyrillic written
// in Latin letters (zuLatinFromCyrillic, in the given letters): the reply to
// Macedonian typed in Latin letters, whose language is then "mk-Latn". The
// runs of English those texts held (names, quoted labels) are listed in
// English, longest first.
void zuWriteInLatin(ZUReply& reply, zuLatinLetters letters = zuLatinLetters::digraphs);

// The body of POST /api/zu/chat.
struct zuChatRequest {
  std::string Message;
};

// The chat stream's final frame carrying a guide reply: {"reply","type"}.
struct zuFinalFrame {
  ZUReply Reply;
  std::string Type = "final";
};

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ZUFact> {
  static constexpr std::string_view Name = "ZUFact";
  static auto Fields() {
    using T = server::ZUFact;
    return std::tuple{Field("text", &T::Text), Field("source", &T::Source), Field("title", &T::Title, OmitEmpty),
                      Field("origin", &T::Origin, OmitEmpty)};
  }
};
template <>
struct Record<server::ZUCandidate> {
  static constexpr std::string_view Name = "ZUCandidate";
  static auto Fields() {
    using T = server::ZUCandidate;
    return std::tuple{Field("kind", &T::Kind),
                      Field("label", &T::Label),
                      Field("screen", &T::Screen),
                      Field("screen_label", &T::ScreenLabel),
                      Field("section", &T::Section, OmitEmpty),
                      Field("target", &T::Target, OmitEmpty),
                      Field("question", &T::Question, OmitEmpty),
                      Field("confirm", &T::Confirm),
                      Field("effect", &T::Effect, OmitEmpty),
                      Field("why", &T::Why, OmitEmpty),
                      Field("topic", &T::Topic, OmitEmpty),
                      Field("collection", &T::Collection, OmitEmpty),
                      Field("doc_ids", &T::DocIDs, OmitEmpty)};
  }
};
template <>
struct Record<server::ZUTaskStep> {
  static constexpr std::string_view Name = "ZUTaskStep";
  static auto Fields() {
    using T = server::ZUTaskStep;
    return std::tuple{Field("id", &T::ID),           Field("name", &T::Name),
                      Field("what", &T::What),       Field("changes", &T::Changes),
                      Field("state", &T::State),     Field("detail", &T::Detail, OmitEmpty),
                      Field("record_id", &T::RecordID, OmitEmpty)};
  }
};
template <>
struct Record<server::ZUTask> {
  static constexpr std::string_view Name = "ZUTask";
  static auto Fields() {
    using T = server::ZUTask;
    return std::tuple{Field("kind", &T::Kind),
                      Field("title", &T::Title),
                      Field("request", &T::Request),
                      Field("subject", &T::Subject, OmitEmpty),
                      Field("profile", &T::Profile, OmitEmpty),
                      Field("mode", &T::Mode, OmitEmpty),
                      Field("items", &T::Items),
                      Field("steps", &T::Steps),
                      Field("changes", &T::Changes),
                      Field("unchanged", &T::Unchanged),
                      Field("confirm", &T::Confirm),
                      Field("locked", &T::Locked, OmitEmpty),
                      Field("locked_why", &T::LockedWhy, OmitEmpty),
                      Field("accepted", &T::Accepted),
                      Field("approval_token", &T::ApprovalToken, OmitEmpty)};
  }
};
template <>
struct Record<server::ZUAskBack> {
  static constexpr std::string_view Name = "ZUAskBack";
  static auto Fields() {
    using T = server::ZUAskBack;
    return std::tuple{Field("question", &T::Question), Field("why", &T::Why), Field("options", &T::Options)};
  }
};
template <>
struct Record<server::ZUReply> {
  static constexpr std::string_view Name = "ZUReply";
  static auto Fields() {
    using T = server::ZUReply;
    return std::tuple{Field("answer", &T::Answer),
                      Field("detail", &T::Detail, OmitEmpty),
                      Field("note", &T::Note, OmitEmpty),
                      Field("values", &T::Values, OmitEmpty),
                      Field("default", &T::Default, OmitEmpty),
                      Field("current", &T::Current, OmitEmpty),
                      Field("live", &T::Live, OmitEmpty),
                      Field("facts", &T::Facts, OmitEmpty),
                      Field("citation", &T::Citation, OmitEmpty),
                      Field("advice", &T::Advice, OmitEmpty),
                      Field("candidates", &T::Candidates, OmitEmpty),
                      Field("task", &T::Task, OmitEmpty),
                      Field("ask_back", &T::AskBack, OmitEmpty),
                      Field("route", &T::Route),
                      Field("stage", &T::Stage),
                      Field("basis", &T::Basis, OmitEmpty),
                      Field("reading", &T::Reading, OmitEmpty),
                      Field("nudge", &T::Nudge, OmitEmpty),
                      Field("did_you_mean", &T::DidYouMean, OmitEmpty),
                      Field("language", &T::Language, OmitEmpty),
                      Field("english", &T::English, OmitEmpty)};
  }
};
template <>
struct Record<server::zuChatRequest> {
  static constexpr std::string_view Name = "zuChatRequest";
  static auto Fields() { return std::tuple{Field("message", &server::zuChatRequest::Message)}; }
};
template <>
struct Record<server::zuFinalFrame> {
  static constexpr std::string_view Name = "zuFinalFrame";
  static auto Fields() {
    return std::tuple{Field("reply", &server::zuFinalFrame::Reply), Field("type", &server::zuFinalFrame::Type)};
  }
};
}  // namespace vemo::core::json
