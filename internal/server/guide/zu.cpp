// The guide's reply record operations, the finishing step, and the server
// side of one guide question: the chat route, zuAnswer's dispatch by the
// kind of question, and the live facts of a capability entry.
#include "internal/server/guide/zu.h"

#include <algorithm>
#include <mutex>

#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/indexer/indexer.h"
#include "internal/server/chat.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_documents.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_fetch.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/guide/zu_learn.h"
#include "internal/server/guide/zu_meaning.h"
#include "internal/server/guide/zu_model.h"
#include "internal/server/guide/zu_portability.h"
#include "internal/server/guide/zu_readings.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/guide/zu_refusal.h"
#include "internal/server/guide/zu_tasks.h"
#include "internal/server/guide/zu_understand.h"
#include "internal/server/models.h"
#include "internal/server/server.h"

namespace vemo::server {

void ZUReply::Fact(std::string text, std::string source) {
  if (core::TrimSpace(text).empty() || core::TrimSpace(source).empty()) return;
  Facts.push_back(ZUFact{std::move(text), std::move(source)});
}

void ZUReply::Propose(ZUCandidate card) {
  if (card.Offerable()) Candidates.push_back(std::move(card));
}

void ZUReply::ProposeFirst(ZUCandidate card) {
  if (card.Offerable()) Candidates.insert(Candidates.begin(), std::move(card));
}

void ZUReply::Ask(ZUAskBack ask) {
  if (ask.Question.empty() || ask.Options.size() < 2) return;
  AskBack = std::move(ask);
  Candidates.clear();
}

void ZUTask::Step(std::string id, std::string name, std::string what, bool changes) {
  if (name.empty() || what.empty()) return;
  ZUTaskStep step;
  step.ID = std::move(id);
  step.Name = std::move(name);
  step.What = std::move(what);
  step.Changes = changes;
  step.State = "pending";
  Steps.push_back(std::move(step));
}

ZUReply zuListUnavailable() { return zuListUnavailableIn("en"); }

ZUReply zuListUnavailableIn(std::string_view lang) {
  ZUReply r;
  r.Answer = zuT(lang, "unavailable.answer");
  r.Route = zuRouteIn(lang, zuMissRoute);
  r.Stage = std::string(zuStage);
  if (lang != "en") r.Language = std::string(lang);
  return r;
}

void zuFinish(ZUReply& reply, const zuUnderstanding& u) {
  const std::string lang = u.lang.empty() ? "en" : u.lang;
  if (reply.Language.empty()) reply.Language = lang;
  // A reply that asks back takes those readings first, then one carrying
  // a task plan, then the kind of question.
  const std::string& kind = u.resolution.Kind;
  const bool asks = reply.AskBack.has_value();
  const bool task = reply.Task.has_value();
  if (reply.Basis.empty()) {
    // A citation that says nothing answered, in either language.
    const std::string& c = reply.Citation;
    bool reading = asks || c.empty();
    for (std::string_view lang : {"en", "mk"}) {
      for (std::string_view key : {"cite.noEntry", "cite.noReading", "cite.nothingRead"}) {
        const std::string said(core::TrimSpace(core::TrimPrefix(zuT(lang, key), " — ")));
        reading = reading || core::Contains(c, said);
      }
    }
    reply.Basis = reading ? "reading" : "cited";
  }
  if (reply.Reading.empty()) {
    if (asks) {
      reply.Reading = zuT(reply.Language, "reading.askback");
    } else if (task) {
      reply.Reading = zuT(reply.Language, "reading.task");
    } else if (kind == "action") {
      reply.Reading = zuT(reply.Language, "reading.action");
    } else if (kind == "base") {
      std::vector<std::string> words = u.resolution.Focus;
      if (words.empty() && u.resolution.Reading) words.push_back(u.resolution.Reading->ID);
      // The list's words are English: a Macedonian reading line names them
      // in Macedonian.
      if (reply.Language == "mk") {
        for (std::string& w : words) w = zuFocusMk(w);
      }
      std::string focus = core::JoinStrings(words, ", ");
      reply.Reading = zuT(reply.Language, "reading.base", focus);
    } else {
      reply.Reading = zuT(reply.Language, "reading.default");
    }
  }
  // Builders that write no Macedonian of their own (proposals, plans) still
  // say how the answer was made in the reply's language.
  if (reply.Language == "mk") reply.Route = zuRouteIn(reply.Language, reply.Route);
  if (reply.Nudge.empty()) {
    if (asks) {
      reply.Nudge = zuT(reply.Language, "nudge.askback");
    } else if (task) {
      reply.Nudge = zuT(reply.Language, "nudge.task");
    } else if (kind == "action") {
      reply.Nudge = zuT(reply.Language, "nudge.action");
    } else if (kind == "base") {
      reply.Nudge = zuT(reply.Language, "nudge.base");
    } else {
      reply.Nudge = zuT(reply.Language, "nudge.default");
    }
  }
}

appmanifest::Loaded Server::zuCapabilityList() const {
  if (zuCapabilities) return zuCapabilities();
  return appmanifest::Load();
}

core::Time Server::zuNow() const { return zuClock ? zuClock() : core::Now(); }

const httpclient::Client& Server::zuStatusHTTP() {
  std::call_once(zuStatusOnce, [this] {
    httpclient::Options o;
    o.Timeout = std::chrono::seconds(1);
    // ollamaMetadata reads at most 1 MiB of the answer; the rest is not kept.
    o.MaxResponseBytes = 1 << 20;
    o.ResponseLimit = httpclient::LimitMode::Truncate;
    zuStatusClient = std::make_shared<httpclient::Client>(o);
  });
  return *zuStatusClient;
}

zuFacts Server::zuFactsFor(const appmanifest::Entry& e) {
  zuFacts f;
  for (const std::string& item : e.Live) {
    if (item == "library") {
      if (Indexer && Indexer->Manifest) {
        LibraryActivity a = libraryActivity(Indexer->Manifest->List());
        f.librarySources = a.Sources;
        f.libraryPassages = a.Passages;
        f.libraryRead = true;
      }
    } else if (item == "local_ai") {
      if (!core::TrimSpace(Cfg.OllamaURL).empty()) {
        f.localAIRead = true;
        ollamaModelList models = ollamaMetadata(zuStatusHTTP(), Cfg.OllamaURL, "/api/ps");
        if (models.Answered) {
          f.localAIUp = true;
          f.loadedModels.clear();
          for (const ollamaModelMetadata& m : models.Models) f.loadedModels.push_back(m.Name);
        }
      }
    }
  }
  auto [value, found] = zuCurrentSetting(Cfg, e);
  if (found) {
    f.currentSetting = std::move(value);
    f.currentRead = true;
  }
  return f;
}

std::shared_ptr<zuLedger> Server::zuRecords() {
  std::lock_guard lock(zuMu);
  if (!zuLedgerStore) {
    zuLedgerFileOps ops = zuLedgerFileOpsOver(zuRecordFileOps);
    if (zuLedgerOpsWrap) zuLedgerOpsWrap(ops);
    zuLedgerStore = zuLedger::load(Cfg.DataDir, std::move(ops), [this] { return zuNow(); });
  }
  return zuLedgerStore;
}

ZUReply Server::zuAnswer(std::string_view question) {
  appmanifest::Loaded list = zuCapabilityList();
  core::Result<zuUnderstanding> understood = zuUnderstand(list, question);
  if (!understood) return zuListUnavailableIn(zuDetectLanguage(question));
  const zuUnderstanding& u = *understood;
  const std::string kind = u.Kind();
  ZUReply reply;
  if (kind == "entry" && u.resolution.Entry) {
    reply = zuEntryReplyIn(list, u.lang, *u.resolution.Entry, zuFactsFor(*u.resolution.Entry));
  } else if (kind == "intent") {
    reply = zuIntentReply(list, u.lang, u.intent);
  } else if (kind == "base" && u.resolution.Reading) {
    ZUBase base = zuReadBase();
    std::shared_ptr<zuLibrarySearch> search = zuSearch();
    reply = zuBaseReply(list, u.resolution, base, search.get(), u.lang);
    zuSession().noteCoverage(u.resolution, reply);
  } else if (kind == "action" && u.resolution.Action && zuProposes(u.resolution.Action->ID)) {
    ZUBase base = zuReadBase();
    std::shared_ptr<zuLibrarySearch> search = zuSearch();
    zuProposalReaders readers{.search = search.get(), .engine = Indexer.get(), .network = &crawlNet};
    reply = zuActionReply(list, u.resolution.Subject, readers, *u.resolution.Action, base, u.lang);
  } else if (kind == "task" && u.resolution.Task) {
    reply = zuTaskReply(*this, list, question, u.resolution);
  } else if (kind == "refuse") {
    reply = zuRefusalReplyIn(list, u.lang, u.resolution, zuReadBase());
  } else if (kind == "miss") {
    // The meaning index applies its own deadline; the request adds none.
    std::vector<appmanifest::Entry> nearest;
    for (zuNear& n : zuNearestEntries(core::Context::Background(), u.translated, zuMeaningShown)) {
      nearest.push_back(std::move(n.Entry));
    }
    reply = zuMissReplyIn(u, nearest);
  } else {
    // A base question without a reading, or an action no proposal exists
    // for, gets the miss reply and is finished as a miss, so that no reply
    // claims what it does not carry.
    zuUnderstanding asMiss = u;
    asMiss.resolution.Kind = "miss";
    reply = zuMissReplyIn(asMiss, {});
    zuFinish(reply, asMiss);
    return reply;
  }
  zuFinish(reply, u);
  return reply;
}

namespace {

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool asciiLetterOrDigit(char c) { return asciiLetter(c) || (c >= '0' && c <= '9'); }

// The runs of English in a Macedonian Cyrillic text: Latin-letter words and
// what joins them within one name or sentence (blanks, punctuation, quotes,
// arrows), ending on a letter or digit.
void addEnglishRuns(std::string_view text, std::vector<std::string>& runs) {
  // Bytes that may join two words of one run: ASCII blanks and punctuation,
  // and the multi-byte dashes, quotes and arrow of the page's sentences.
  static constexpr std::string_view joiners[] = {"–", "—", "→", "“", "”", "‘", "’"};
  auto inWord = [](char c) { return asciiLetterOrDigit(c) || c == '\'' || c == '.' || c == '/' || c == '_' || c == '-'; };
  auto joinerAt = [&](size_t i) -> size_t {
    const char c = text[i];
    if (c == ' ' || c == ',' || c == ';' || c == ':' || c == '(' || c == ')' || c == '"' || c == '\'' || c == '-' ||
        c == '\n' || c == '\t')
      return 1;
    for (std::string_view j : joiners)
      if (text.substr(i).starts_with(j)) return j.size();
    return 0;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (!asciiLetter(text[i]) || (i > 0 && asciiLetterOrDigit(text[i - 1]))) {
      ++i;
      continue;
    }
    size_t end = i;
    size_t j = i;
    while (j < text.size()) {
      while (j < text.size() && inWord(text[j])) ++j;
      end = j;
      // Strip what a word may not end on.
      while (end > i && !asciiLetterOrDigit(text[end - 1])) --end;
      size_t k = j;
      while (k < text.size()) {
        const size_t n = joinerAt(k);
        if (n == 0) break;
        k += n;
      }
      if (k == j || k >= text.size() || !asciiLetterOrDigit(text[k])) break;
      j = k;
    }
    if (end > i) {
      std::string run(text.substr(i, end - i));
      if (std::find(runs.begin(), runs.end(), run) == runs.end()) runs.push_back(std::move(run));
    }
    i = std::max(j, i + 1);
  }
}

}  // namespace

void zuWriteInLatin(ZUReply& reply, zuLatinLetters letters) {
  // What is English stays as it is; the page is told which runs those are,
  // since in Latin letters it cannot tell them from Macedonian itself.
  std::vector<std::string>& english = reply.English;
  auto latin = [&](std::string& s) {
    addEnglishRuns(s, english);
    s = zuLatinFromCyrillic(s, letters);
  };
  for (std::string* s : {&reply.Answer, &reply.Detail, &reply.Note, &reply.Current, &reply.Live, &reply.Citation,
                         &reply.Advice, &reply.Route, &reply.Reading, &reply.Nudge}) {
    latin(*s);
  }
  for (ZUFact& f : reply.Facts) {
    latin(f.Text);
    latin(f.Source);
  }
  auto card = [&](ZUCandidate& c) {
    for (std::string* s : {&c.Label, &c.Confirm, &c.Effect, &c.Why}) latin(*s);
  };
  for (ZUCandidate& c : reply.Candidates) card(c);
  for (ZUCandidate& c : reply.DidYouMean) card(c);
  if (reply.AskBack) {
    latin(reply.AskBack->Question);
    latin(reply.AskBack->Why);
    for (ZUCandidate& c : reply.AskBack->Options) card(c);
  }
  std::stable_sort(english.begin(), english.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

ZUReply Server::zuReplyForServer(std::string_view question) {
  ZUReply reply = zuAnswer(question);
  zuOfferModel(*this, reply, question);
  zuOfferTaskConfirmation(*this, reply);
  // The shaping by learned habits is always the last step.
  zuShapeByPattern(&reply);
  // Macedonian typed in Latin letters is answered in Latin letters.
  if (reply.Language == "mk" && zuMacedonianInLatin(question)) {
    zuWriteInLatin(reply, zuLatinLettersOf(question));
    reply.Language = "mk-Latn";
    // The person's own Latin-letter words a reply quotes are Macedonian.
    const std::string asked = core::ToLower(question);
    std::erase_if(reply.English, [&](const std::string& run) { return core::Contains(asked, core::ToLower(run)); });
  }
  return reply;
}

void Server::registerZURoutes(const std::function<void(std::string_view, httpserver::Handler)>& add) {
  registerZUBaseRoute(add);
  registerZUActionRoutes(*this, add);
  registerZULearningRoutes(add);
  registerZUModelRoutes(*this, add);
  registerZUFetchRoute(*this, add);
  registerZUTaskRoutes(*this, add);
  registerZUDocumentRoutes(*this, add);
  registerZUSuggestionRoutes(add);
  registerZUPortabilityRoutes(*this, add);
  add("POST /api/zu/chat", [this](auto& w, auto& r) { handleZUChat(w, r); });
}

void Server::handleZUChat(httpserver::ResponseWriter& w, httpserver::Request& r) {
  zuChatRequest in;
  if (readJSON(r, in) || core::TrimSpace(in.Message).empty()) {
    httpserver::Error(w, "message required", 400);
    return;
  }
  // The reply is built whole before anything is written.
  ZUReply reply = zuReplyForServer(in.Message);
  if (chatSingleReply) {
    writeJSON(w, reply);
    return;
  }
  httpserver::StartEventStream(w);
  if (writeChatSSEEvent(w, chatEventFrame{"reading your question", "status"})) return;
  if (r.Context().Err()) return;
  (void)writeChatSSEEvent(w, zuFinalFrame{std::move(reply)});
}

}  // namespace vemo::server
