// The guide's reply record operations, the finishing step, and the server
// side of one guide question: the chat route, zuAnswer's dispatch by the
// kind of question, and the live facts of a capability entry.
#include "internal/server/guide/zu.h"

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

void zuWriteInLatin(ZUReply& reply) {
  auto latin = [](std::string& s) { s = zuLatinFromCyrillic(s); };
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
}

ZUReply Server::zuReplyForServer(std::string_view question) {
  ZUReply reply = zuAnswer(question);
  zuOfferModel(*this, reply, question);
  zuOfferTaskConfirmation(*this, reply);
  // The shaping by learned habits is always the last step.
  zuShapeByPattern(&reply);
  // Macedonian typed in Latin letters is answered in Latin letters.
  if (reply.Language == "mk" && zuMacedonianInLatin(question)) {
    zuWriteInLatin(reply);
    reply.Language = "mk-Latn";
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
