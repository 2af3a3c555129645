// The proposal replies over hand-made bases and a scripted library search:
// filing (the batch of fifty, letter case and spaces, the ask-back and its
// six options, one collection), drafting (ids, missing entries, a failing
// search, the ask-back over collections), retrieving without a subject, and
// fetching (the seed check over an injected resolver), plus the collection
// matcher.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json_value.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/sources/crawl_guard.h"
#include "tests/server/guide/base_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::server::testing {
namespace {

using Strings = std::vector<std::string>;

// Starts from a copy of the shared guide entries, optionally takes one away, adds three controls
// and wraps the result with guideList. The selectors set here come back as card targets in the
// filing and fetching tests, so changing one means changing those expectations too. Passing false
// shapes the list for the drafting case where just the ask card is left.
appmanifest::Loaded proposalList(bool withLearning = true) {
  std::vector<Entry> e = guideEntries();
  // The match is on the exact id, so a renamed fixture entry would make this remove nothing, and
  // the case without the Teach screen would then fail by still showing a draft card.
  if (!withLearning) std::erase_if(e, [](const Entry& x) { return x.ID == "screen/learning"; });
  // The filing card takes its target from this control. A plain guideList(), which is not given it
  // here, yields a card that is not offerable.
  e.push_back({.ID = "control/doccollection",
               .Kind = "control",
               .Name = "Collection",
               .Screen = "kb",
               .ScreenLabel = "Knowledge base",
               .Section = "Filter",
               .Selector = "#doc-collection"});
  // Its selector is where the cards point when an address is refused or left blank.
  e.push_back({.ID = "control/seed",
               .Kind = "control",
               .Name = "Website address",
               .Screen = "add",
               .ScreenLabel = "Add sources",
               .Section = "Website",
               .Selector = "#seed"});
  // Its selector is the target of the "open" card that stands second, after the fetch card, when
  // an address is accepted.
  e.push_back({.ID = "control/choosewebsite",
               .Kind = "control",
               .Name = "Add a website",
               .Screen = "add",
               .ScreenLabel = "Add sources",
               .Section = "Website",
               .Selector = "#choose-website"});
  return guideList(std::move(e));
}

// Hits by subject: each listed document id (title "Title <id>") once per
// passage; an unknown subject finds nothing; "broken" fails.
class proposalsScriptedSearch : public zuLibrarySearch {
 public:
  // Repeats in a list matter: an id written three times stands for three matching passages of one
  // document.
  std::map<std::string, std::vector<std::string>> hits;
  // Mutable because CoverSearch is const and still has to log its calls. The order of entries is
  // the order of the searches, which the ask-back test compares.
  mutable std::vector<std::string> asked;
  // Logs the subject, checks the limit, then either fails, returns no hits or builds one hit per
  // listed id. The limit is checked but not applied, so a longer script would be returned whole.
  core::Result<std::vector<store::Hit>> CoverSearch(const core::Context&, std::string_view subject,
                                                    int limit) const override {
    // Logged before the outcomes part ways, so failed and fruitless searches are counted as well
    // as successful ones.
    asked.emplace_back(subject);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this method
    // has to return a Result.
    EXPECT_EQ(limit, 60);
    // The drafting reply repeats this text word for word, so the expected answer there changes
    // with it.
    if (subject == "broken") return std::unexpected(core::NewError("qdrant search: connection refused"));
    std::vector<store::Hit> out;
    auto it = hits.find(std::string(subject));
    if (it == hits.end()) return out;
    for (const std::string& id : it->second) {
      store::Hit h;
      // An empty id still produces a hit whose doc_id key is present but blank. That is how the
      // tests script a passage that names no document.
      h.Payload = {{"doc_id", core::json::Value(id)}, {"title", core::json::Value("Title " + id)}};
      out.push_back(std::move(h));
    }
    return out;
  }
};

// Sets nothing but the id, so the kind of proposal in these tests is picked by that id and not by
// verbs or entries.
appmanifest::Action action(std::string id) { return appmanifest::Action{.ID = std::move(id), .Verbs = {}, .Needs = "", .Entries = {}}; }

// Builds a library with three more sources than are unfiled, so the total and the unfiled count
// can't be mistaken for each other: 120 unfiled gives 123 sources, the number expected in the
// citation.
ZUBase filingBase(int unfiled, Strings collections) {
  ZUBase b = readBase(unfiled + 3, 40);
  b.Collections = std::move(collections);
  // The index goes into the id, so a test can tell exactly where a batch was cut and that the
  // order was kept.
  for (int i = 0; i < unfiled; ++i) {
    b.UnfiledSources.push_back({.DocID = "doc-" + std::to_string(i), .Title = "T" + std::to_string(i), .Added = ""});
  }
  // The count and the list are separate fields. Keep them equal, or the figures expected in the
  // replies lose their meaning.
  b.Unfiled = unfiled;
  return b;
}

// Two numbers run through this reply: the answer, the fact and the reason speak of all 120 unfiled
// sources, while the card's label and ids cover the batch of 50.
TEST(ZUProposeFiling, FiftyNewestOntoTheCollectionAsTheLibraryWritesIt) {
  ZUBase b = filingBase(120, {"Tax papers", "Rent Contracts"});
  // The subject differs from the stored name in letter case, outer spaces and a run of inner
  // spaces. The reply must still use the stored spelling. No readers are passed, since filing
  // needs neither a search nor a network here.
  ZUReply r = zuActionReply(proposalList(), "  rent   CONTRACTS ", {}, action("file"), b);
  EXPECT_EQ(r.Route, zuProposalRoute);
  EXPECT_EQ(r.Answer, "I can propose putting 120 unfiled sources onto \"Rent Contracts\".");
  EXPECT_EQ(factTexts(r), Strings{"120 sources are on no collection yet."});
  // Fatal on purpose: the next line refers to element 0, which would not exist if no card came
  // back.
  ASSERT_EQ(r.Candidates.size(), 1u);
  const ZUCandidate& c = r.Candidates[0];
  EXPECT_EQ(c.Kind, "file");
  EXPECT_EQ(c.Label, "File 50 sources onto \"Rent Contracts\"");
  EXPECT_EQ(c.Collection, "Rent Contracts");
  // Of doc-0 to doc-119 the first fifty are taken, so the last id on the card is doc-49.
  ASSERT_EQ(c.DocIDs.size(), 50u);
  EXPECT_EQ(c.DocIDs.front(), "doc-0");
  EXPECT_EQ(c.DocIDs.back(), "doc-49");
  EXPECT_EQ(c.Target, "#doc-collection");
  // The closing sentence appears because the card covers fewer sources than are unfiled, 50
  // against 120.
  EXPECT_TRUE(c.Effect.ends_with(" You have 120 sources unfiled in all; this proposal covers the first 50."))
      << c.Effect;
  EXPECT_EQ(c.Why, "120 sources in your library are on no collection, and \"Rent Contracts\" is one of your own "
                   "collections.");
  EXPECT_EQ(r.Citation, "read from your own base on this computer — " + zuFromLibrary(123));

  // Under fifty with every id: no closing sentence. A blank id is skipped,
  // and then the card covers fewer than were given.
  ZUBase few = filingBase(2, {"Rent Contracts"});
  // Calls the card builder directly with a list of documents, so the total it reports can come
  // from that list alone and not from the base.
  ZUCandidate all = zuFileCandidate(proposalList(), "Rent Contracts", few.UnfiledSources);
  EXPECT_EQ(all.Label, "File 2 sources onto \"Rent Contracts\"");
  EXPECT_TRUE(all.Effect.ends_with("nothing is answered differently because of it.")) << all.Effect;
  // Put at the front, the blank id also shows that skipping does not stop at the first bad entry:
  // three documents go in, doc-0 and doc-1 come out, and the total stays 3.
  few.UnfiledSources.insert(few.UnfiledSources.begin(), ZUBaseDoc{.DocID = "", .Title = "gone", .Added = ""});
  ZUCandidate skipped = zuFileCandidate(proposalList(), "Rent Contracts", few.UnfiledSources);
  EXPECT_EQ(skipped.DocIDs, (Strings{"doc-0", "doc-1"}));
  EXPECT_TRUE(skipped.Effect.ends_with(" You have 3 sources unfiled in all; this proposal covers the first 2."))
      << skipped.Effect;
  EXPECT_NE(skipped.Why.find("3 sources in your library"), std::string::npos) << "all unfiled are counted";
  // A blank collection name gives a card that can't be offered, even though the sources and the
  // control are both there.
  EXPECT_FALSE(zuFileCandidate(proposalList(), "  ", few.UnfiledSources).Offerable());
  EXPECT_FALSE(zuFileCandidate(guideList(), "Rent Contracts", few.UnfiledSources).Offerable())
      << "no filing control in the list";
}

TEST(ZUProposeFiling, AskBackOverTheFirstSixCollections) {
  Strings nine = {"A", "B", "C", "D", "E", "F", "G", "H", "I"};
  // "Holidays" matches none of the nine names, so the reply asks instead of picking or making a
  // collection.
  ZUReply r = zuActionReply(proposalList(), "Holidays", {}, action("file"), filingBase(3, nine));
  ASSERT_TRUE(r.AskBack.has_value());
  EXPECT_EQ(r.Route, zuAskBackRoute);
  EXPECT_TRUE(r.Candidates.empty());
  EXPECT_EQ(r.AskBack->Question, "Which collection should these unfiled sources go onto?");
  // Two reasons are joined here: first the name that matched nothing, then the general sentence.
  // With a blank subject, as in the next case, only the general one is left at the start.
  EXPECT_TRUE(r.AskBack->Why.starts_with("\"Holidays\" is not one of the collections you have, and I will not make a "
                                         "new one on your behalf. Your request did not name"))
      << r.AskBack->Why;
  // Fatal because index 5 is read next. That option is "F", the sixth of the nine, so the options
  // are the first six in the base's order.
  ASSERT_EQ(r.AskBack->Options.size(), 6u);
  EXPECT_EQ(r.AskBack->Options[5].Collection, "F");
  EXPECT_EQ(r.Answer, "I can file the 3 unfiled sources, but not until you say where.");
  EXPECT_EQ(r.Note, "You have 9 collections; these are the first 6. The Knowledge base screen lists them all.");

  // Two collections are enough for an ask-back. One unfiled source turns the question to the
  // singular, and the note stays empty because both collections are already shown.
  ZUReply single = zuActionReply(proposalList(), "", {}, action("file"), filingBase(1, {"A", "B"}));
  ASSERT_TRUE(single.AskBack.has_value());
  EXPECT_EQ(single.AskBack->Question, "Which collection should this unfiled source go onto?");
  EXPECT_TRUE(single.AskBack->Why.starts_with("Your request did not name one of your collections"));
  EXPECT_TRUE(single.Note.empty());

  // A lone collection is not chosen by default. The reply names it and waits for the person to
  // confirm, with a card to the Knowledge base screen instead of options.
  ZUReply lone = zuActionReply(proposalList(), "", {}, action("file"), filingBase(2, {"Only"}));
  EXPECT_FALSE(lone.AskBack.has_value());
  EXPECT_EQ(lone.Answer, "You have one collection, \"Only\", and your request did not say to use it. Tell me the "
                         "collection by name and I will propose the filing.");
  EXPECT_EQ(cardTargets(lone), Strings{"#kb"});
}

TEST(ZUProposeFiling, BasesWithNothingToFile) {
  // A default base stands for a library that could not be read. It must not be answered like the
  // next one, which was read and holds zero sources: the first reply gives no number, fact or
  // card.
  ZUBase unread;
  ZUBase empty = readBase(0, 0);
  ZUBase allFiled = readBase(4, 9);
  // Holds the very collection the loop asks for, so the answer turns on there being nothing
  // unfiled and not on a name that fails to match.
  allFiled.Collections = Strings{"A"};
  // The collection list is present but empty, so the reply can say that there are none yet and
  // still count the 2 unfiled sources.
  ZUBase noCollections = filingBase(2, {});
  struct Case {
    const char* name;
    ZUBase base;
    std::string answer;
    Strings facts;
    Strings targets;
  } cases[] = {
      {"unread", unread, "I cannot read your library right now, so I will not give you a number for it.", {}, {}},
      {"empty", empty, "Your library holds no sources yet, so there is nothing to file.",
       {"Nothing has been added to this library."}, {"#nav-add"}},
      {"all filed", allFiled, "Every source in your library is already on a collection, so there is nothing to file.",
       {"4 sources, none of them unfiled."}, {"#kb"}},
      {"no collections", noCollections,
       "You have no collections yet, so there is nothing for me to file these onto. A collection is made on the "
       "Knowledge base screen, and once one exists I can propose filing them.",
       {"2 sources are on no collection yet."}, {"#kb"}},
  };
  for (const Case& c : cases) {
    ZUReply r = zuActionReply(proposalList(), "A", {}, action("file"), c.base);
    EXPECT_EQ(r.Answer, c.answer) << c.name;
    EXPECT_EQ(factTexts(r), c.facts) << c.name;
    EXPECT_EQ(cardTargets(r), c.targets) << c.name;
  }
}

// The first two names are equal once case and spacing are ignored, and the earlier one wins,
// returned with its double space as stored. Case is also ignored beyond ASCII, as the "Ü" row
// shows. Matching is on the whole name: "ren" is too short and "rent caps" too long for "Rent",
// and a blank name matches nothing.
TEST(ZUMatchCollection, CaseSpacesAndOrder) {
  Strings cols = {"Tax  Papers", "tax papers", "Ürün Listesi", "Rent"};
  struct Case {
    const char* named;
    std::optional<std::string> want;
  } cases[] = {
      {"tax papers", "Tax  Papers"},  {"  TAX \t PAPERS ", "Tax  Papers"}, {"ÜRÜN listesi", "Ürün Listesi"},
      {"rent", "Rent"},               {"ren", std::nullopt},                {"   ", std::nullopt},
      {"", std::nullopt},             {"rent caps", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(zuMatchCollection(cols, c.named), c.want) << c.named;
}

TEST(ZUProposeDraft, FoundDocumentsEntriesAndFailures) {
  proposalsScriptedSearch search;
  // Five hits: three for d1, one for d2 and one with a blank id. The blank one is dropped, which
  // leaves 4 passages in 2 documents, the figures in the fact's source.
  search.hits["rent caps"] = {"d1", "d2", "d1", "", "d1"};
  // The search succeeds with one hit, yet no document can be named, so the reply is the same as
  // for no match.
  search.hits["orphans"] = {""};
  zuProposalReaders readers{.search = &search, .engine = nullptr, .network = nullptr};
  ZUBase b = readBase(5, 50);

  ZUReply r = zuActionReply(proposalList(), "rent caps", readers, action("draft"), b);
  EXPECT_EQ(r.Answer, "I can propose a note on \"rent caps\", resting on the documents that match it.");
  EXPECT_EQ(factTexts(r), (Strings{"Title d1 — 3 matching passages", "Title d2 — 1 matching passage"}));
  EXPECT_EQ(r.Facts[0].Source, zuFromSearch(4, 2));
  EXPECT_EQ(cardKinds(r), (Strings{"draft", "ask"}));
  EXPECT_EQ(r.Candidates[0].DocIDs, (Strings{"d1", "d2"}));
  EXPECT_TRUE(r.Note.starts_with("A draft is a candidate."));

  // The facts don't depend on the entry list, so both documents are still reported when the draft
  // card is gone.
  ZUReply noEntry = zuActionReply(proposalList(false), "rent caps", readers, action("draft"), b);
  EXPECT_EQ(factTexts(noEntry).size(), 2u);
  EXPECT_EQ(cardKinds(noEntry), Strings{"ask"}) << "without the Teach screen only the ask card";

  // Hits without a document id name no document.
  ZUReply orphans = zuActionReply(proposalList(), "orphans", readers, action("draft"), b);
  EXPECT_EQ(orphans.Answer, "No passage in your library matched \"orphans\", so there is nothing for a note to rest on.");
  EXPECT_EQ(factTexts(orphans), Strings{"Nothing matched."});
  EXPECT_EQ(cardKinds(orphans), Strings{"ask"});

  // A failed search must not read as "nothing matched": the answer passes the error on, and there
  // are no facts or cards.
  ZUReply failed = zuActionReply(proposalList(), "broken", readers, action("draft"), b);
  EXPECT_EQ(failed.Answer, "I could not search your library for \"broken\" just now, so I will not propose a note "
                           "about it. The search reported: qdrant search: connection refused.");
  EXPECT_TRUE(failed.Facts.empty());
  EXPECT_TRUE(failed.Candidates.empty());

  // With no search supplied, the reply takes the same form as a failed search, with its own
  // reason.
  ZUReply noSearch = zuActionReply(proposalList(), "rent caps", {}, action("draft"), b);
  EXPECT_NE(noSearch.Answer.find("The search reported: the library search is not available in this session."),
            std::string::npos);

  // The script would find documents for this subject, but the base holds no sources, and that
  // decides the answer.
  ZUReply emptyLib = zuActionReply(proposalList(), "rent caps", readers, action("draft"), readBase(0, 0));
  EXPECT_EQ(emptyLib.Answer, "Your library holds no sources yet, so a note drafted now would rest on nothing.");
  EXPECT_EQ(cardTargets(emptyLib), Strings{"#nav-add"});
}

TEST(ZUProposeDraft, AskBackOffersOnlyCollectionsThatFindDocuments) {
  proposalsScriptedSearch search;
  search.hits["Tax"] = {"t1"};
  search.hits["Rent"] = {"r1", "r2"};
  zuProposalReaders readers{.search = &search, .engine = nullptr, .network = nullptr};
  ZUBase b = readBase(5, 50);
  // "Empty" finds nothing and "broken" fails. Both are left out of the options, and neither keeps
  // the collections after it from being tried.
  b.Collections = Strings{"Empty", "Tax", "broken", "Rent"};
  ZUReply r = zuActionReply(proposalList(), "  ", readers, action("draft"), b);
  ASSERT_TRUE(r.AskBack.has_value());
  EXPECT_EQ(r.AskBack->Question, "What should the note be about?");
  EXPECT_EQ(r.AskBack->Options.size(), 2u);
  EXPECT_EQ(r.AskBack->Options[0].Topic, "Tax");
  EXPECT_EQ(r.AskBack->Options[1].Topic, "Rent");
  EXPECT_EQ(search.asked, (Strings{"Empty", "Tax", "broken", "Rent"})) << "one search per collection, in order";
  EXPECT_EQ(r.Answer, "Tell me which one and I will propose it.");
  // The fact counts the collections in the base, 4, and not the 2 that became options.
  EXPECT_EQ(factTexts(r), Strings{"You have 4 collections to choose from."});
  EXPECT_TRUE(r.Candidates.empty());
  EXPECT_EQ(r.Route, zuAskBackRoute);

  // Just one of these two finds documents, and a single option is not enough for an ask-back, so
  // the reply falls back to asking for a subject in plain words under the ordinary proposal route.
  b.Collections = Strings{"Empty", "Tax"};
  ZUReply fallback = zuActionReply(proposalList(), "", readers, action("draft"), b);
  EXPECT_FALSE(fallback.AskBack.has_value());
  EXPECT_EQ(fallback.Answer, "What should the note be about? Your request did not say, and I have no collections of "
                             "yours to offer as a starting point, so write the subject and I will look for it.");
  EXPECT_EQ(cardTargets(fallback), Strings{"#kb"});
  EXPECT_EQ(fallback.Route, zuProposalRoute);
}

TEST(ZUProposeRetrieve, BlankSubjectAsksOverTheFirstSixCollections) {
  ZUBase b = readBase(5, 50);
  b.Collections = Strings{"A", "B", "C", "D", "E", "F", "G"};
  // No search is passed, so unlike drafting the options come straight from the collection names:
  // six of the seven, with the fact still counting 7.
  ZUReply r = zuActionReply(proposalList(), "", {}, action("retrieve"), b);
  ASSERT_TRUE(r.AskBack.has_value());
  EXPECT_EQ(r.AskBack->Question, "What should I look for?");
  ASSERT_EQ(r.AskBack->Options.size(), 6u);
  for (const ZUCandidate& c : r.AskBack->Options) EXPECT_EQ(c.Kind, "ask");
  EXPECT_EQ(r.AskBack->Options[0].Question, "What do my sources say about A?");
  EXPECT_TRUE(r.Candidates.empty());
  EXPECT_EQ(factTexts(r), Strings{"You have 7 collections to choose from."});

  // With a single collection there is no choice to offer, so the question moves into the answer
  // text.
  b.Collections = Strings{"A"};
  ZUReply one = zuActionReply(proposalList(), "", {}, action("retrieve"), b);
  EXPECT_FALSE(one.AskBack.has_value());
  EXPECT_TRUE(one.Answer.starts_with("What should I look for? Your request did not say")) << one.Answer;
  EXPECT_EQ(cardTargets(one), Strings{"#kb"});

  // A subject is answered as the coverage reading.
  proposalsScriptedSearch search;
  search.hits["rent"] = {"d1"};
  ZUReply found = zuActionReply(proposalList(), "rent", {.search = &search, .engine = nullptr, .network = nullptr},
                                action("retrieve"), b);
  EXPECT_EQ(found.Route, zuCoverRoute);
  EXPECT_EQ(factTexts(found), Strings{"Title d1 — 1 matching passage"});
}

TEST(ZUProposeFetch, SeedCheckOverTheResolver) {
  // The readers hold a pointer to this object, so it has to outlive the replies made below.
  sources::crawlNetwork net;
  // Stands in for name lookup so the check runs without a network. One host resolves to a public
  // address, one to a private one, and other names fail as unknown.
  net.resolve = [](const core::Context&, const std::string& host) -> core::Result<std::vector<net::Addr>> {
    if (host == "public.test") return std::vector<net::Addr>{net::ParseAddr("93.184.216.34").value()};
    if (host == "private.test") return std::vector<net::Addr>{net::ParseAddr("10.0.0.1").value()};
    return std::unexpected(core::NewError("lookup " + host + ": no such host"));
  };
  zuProposalReaders readers{.search = nullptr, .engine = nullptr, .network = &net};
  ZUBase b = readBase(1, 1);

  // Acceptance reads nothing. The fetch card carries the exact address in its Question, and
  // approval is asked for that address.
  ZUReply ok = zuActionReply(proposalList(), "https://public.test/page", readers, action("fetch"), b);
  EXPECT_EQ(ok.Answer, "I can show you what reading https://public.test/page would do. Nothing is read until you "
                       "approve that exact address.");
  EXPECT_EQ(cardKinds(ok), (Strings{"fetch", "open"}));
  EXPECT_EQ(ok.Candidates[0].Question, "https://public.test/page");
  EXPECT_EQ(ok.Candidates[0].Label, "Show me what reading https://public.test/page would do");
  EXPECT_EQ(ok.Candidates[1].Target, "#choose-website");
  EXPECT_TRUE(ok.Note.starts_with("I read one page, once, and I do not keep it."));

  // Three separate grounds for refusal. The first host looks ordinary but resolves to a private
  // address. The second resolves publicly, so its ftp scheme is what refuses it. The third is a
  // literal address: a lookup here would have failed with "no such host", and the expected reason
  // shows that is not what decided it.
  struct Refused {
    const char* address;
    const char* reason;
  } refused[] = {
      {"https://private.test/", "points to a private or internal network"},
      {"ftp://public.test/", "invalid seed url"},
      {"http://10.0.0.1/", "is on a private or internal network"},
  };
  for (const Refused& c : refused) {
    ZUReply r = zuActionReply(proposalList(), c.address, readers, action("fetch"), b);
    EXPECT_TRUE(r.Answer.starts_with(std::string("I will not read ") + c.address + ". ")) << r.Answer;
    EXPECT_NE(r.Answer.find(c.reason), std::string::npos) << r.Answer;
    EXPECT_EQ(cardTargets(r), Strings{"#seed"}) << c.address;
  }
  // A blank address is not refused as a bad one. The reply explains what to type and points to the
  // same field.
  ZUReply blank = zuActionReply(proposalList(), "", readers, action("fetch"), b);
  EXPECT_TRUE(blank.Answer.starts_with("Name the whole address, including https://"));
  EXPECT_EQ(cardTargets(blank), Strings{"#seed"});
}

}  // namespace
}  // namespace vemo::server::testing
