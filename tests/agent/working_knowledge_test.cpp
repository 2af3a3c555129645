#include "internal/agent/working_knowledge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/working_knowledge_json.h"
#include "internal/core/json.h"
#include "internal/llm/openai.h"
#include "tests/agent/drafts_fixture.h"
#include "internal/demo/openai_standin.h"

namespace vemo::agent {
namespace {

using core::json::Value;
using testing::Doc;
using testing::DraftsTest;
using testing::Leaf;
using demo::OllamaStandIn;
using demo::QdrantStandIn;

// Takes the message alone, so that tests can compare the exact wording shown to the user.
std::string errText(const core::Error& err) { return err.message(); }

// ---------------------------------------------------------------------------
// Pure pieces.

TEST(CompactExcerpt, Cases) {
  // The three samples differ in byte length because the maximum is counted in bytes, while a cut
  // must still fall between characters.
  const std::string threeByte = "€";                // E2 82 AC
  const std::string twoByte = "é";                  // C3 A9
  const std::string fourByte = "\xF0\x9F\x98\x80";  // U+1F600
  // The maximum covers the text after collapsing and excludes the ellipsis. In "ab€cd" the euro
  // sign fills bytes 2 to 4, so a maximum of 3 lands inside it and the cut moves back to 2, giving
  // "ab…"; a maximum of 5 ends right after it and keeps it. Stray continuation bytes count as part
  // of what precedes them, so "a" followed by 1,000 of them shrinks to the bare ellipsis. Empty
  // text fits a maximum of 0 but not -1, which is why only the latter gives "…".
  struct Case {
    const char* name;
    std::string text;
    int max;
    std::string want;
  } cases[] = {
      {"collapses white space", "a  b\n c", 10, "a b c"},
      {"trims the ends", " \t a b \n", 3, "a b"},
      {"unicode white space separates", "a\u00a0\u2003b\u3000c", 10, "a b c"},
      {"exactly the maximum", "abcde", 5, "abcde"},
      {"cut with ellipsis", "abcdef", 5, "abcde…"},
      {"cut after collapsing", "ab   cd   ef", 5, "ab cd…"},
      {"zero maximum", "abc", 0, "…"},
      {"negative maximum", "abc", -3, "…"},
      {"empty text under zero maximum", "   ", 0, ""},
      {"empty text under negative maximum", "", -1, "…"},
      {"3-byte character straddles the cut", "ab" + threeByte + "cd", 3, "ab…"},
      {"3-byte character ends at the cut", "ab" + threeByte + "cd", 5, "ab" + threeByte + "…"},
      {"2-byte character straddles the cut", "abc" + twoByte, 4, "abc…"},
      {"2-byte character ends at the cut", "abc" + twoByte + "d", 5, "abc" + twoByte + "…"},
      {"4-byte character straddles the cut", "a" + fourByte + "b", 4, "a…"},
      {"4-byte character ends at the cut", "a" + fourByte + "b", 5, "a" + fourByte + "…"},
      {"invalid bytes are kept and counted", "a\xff\xfe b", 3, "a\xff\xfe…"},
      {"invalid bytes within the maximum", "\xff  \xfe", 5, "\xff \xfe"},
      {"long run of continuation bytes", "a" + std::string(1000, '\x80'), 10, "…"},
      {"continuation bytes after a space", "ab " + std::string(50, '\xbf'), 4, "ab…"},
  };
  for (const Case& c : cases) {
    // The case name goes into the failure message, since many of the compared strings look alike
    // when printed.
    EXPECT_EQ(compactExcerpt(c.text, c.max), c.want) << c.name;
  }
}

// The input is 1,400,000 bytes, with white space runs throughout, so both the cut and the uncut
// path have to cope with large text.
TEST(CompactExcerpt, HugeTextStaysBounded) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "word\t\n ";
  const std::string out = compactExcerpt(text, 700);
  // 700 bytes of text plus the 3 bytes that "…" takes in UTF-8.
  EXPECT_LE(out.size(), 703u);
  EXPECT_TRUE(out.ends_with("…"));
  // With a maximum beyond the text nothing is cut: each "word" plus one space makes 5 bytes, and
  // the trailing space is trimmed, so 200,000 * 5 - 1 = 999,999 bytes remain.
  EXPECT_EQ(compactExcerpt(text, 1 << 30).size(), 200000u * 5 - 1);
}

// The limit counts characters, not bytes, and 500 itself is still allowed. The two-byte "é" tells
// the two ways of counting apart.
TEST(CheckTopic, Lengths) {
  std::string accented;
  for (int i = 0; i < 500; ++i) accented += "é";
  EXPECT_OK(checkTopic(accented));  // 500 characters, 1,000 bytes
  EXPECT_EQ(errText(checkTopic("")), "enter a topic");
  EXPECT_EQ(errText(checkTopic(accented + "x")), "this topic is 501 characters — keep it to 500 characters or fewer");
}

// Each input goes through both functions, which have different rules. The basis is trimmed and
// compared without regard to case, and falls back to "sources". The origin is trimmed but
// case-sensitive, so "Local_Model" is not recognised and falls back to "source_derived".
TEST(WorkingVocabulary, Normalisations) {
  struct {
    const char* in;
    const char* basis;
    const char* origin;
  } cases[] = {
      {"sources_general", "sources_general", "source_derived"},
      {"  SOURCES_General ", "sources_general", "source_derived"},
      {"local_model", "sources", "local_model"},
      {" connected_model\n", "sources", "connected_model"},
      {"Local_Model", "sources", "source_derived"},
      {"", "sources", "source_derived"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeEvidenceBasis(c.in), c.basis) << c.in;
    EXPECT_EQ(normalizeWorkingOrigin(c.in), c.origin) << c.in;
  }
  // The category is trimmed and matched in any case. "connection" counts as a connection category
  // yet shares its focus sentence with the fallback, so the focus text alone can't tell whether a
  // category is a connection.
  struct {
    const char* category;
    bool connection;
    const char* focus;
  } cats[] = {
      {"agreement", true,
       "Focus on what the sources genuinely agree about, while naming limits or different definitions."},
      {" Difference ", true, "Focus on important differences in claims, definitions, assumptions, or use."},
      {"contradiction", true, "Focus on direct contradictions and state exactly which source supports each side."},
      {"connection", true, "Identify meaningful links, important differences, and uncertainty."},
      {"insight", false, "Identify meaningful links, important differences, and uncertainty."},
      {"procedure", false, "Identify meaningful links, important differences, and uncertainty."},
      {"", false, "Identify meaningful links, important differences, and uncertainty."},
      {"nonsense", false, "Identify meaningful links, important differences, and uncertainty."},
  };
  for (const auto& c : cats) {
    EXPECT_EQ(connectionCategory(c.category), c.connection) << c.category;
    EXPECT_EQ(connectionInstruction(c.category), c.focus) << c.category;
  }
}

// Builds the payload of one index point. An empty section or hash leaves its key out altogether,
// which is how the tests get passages without them. The text is a JSON value rather than a string
// so that numbers and arrays can be passed as unusable text.
store::PayloadMap leafPayload(Value text, std::string section = "", std::string hash = "", std::string level = "leaf") {
  store::PayloadMap p{{"level", Value(level)}, {"text", std::move(text)}};
  if (!section.empty()) p["section_path"] = Value(section);
  if (!hash.empty()) p["content_hash"] = Value(hash);
  return p;
}

// Covers the choice made without regard to the topic: at most four passages spread from the first
// to the last, labelled by section or else by their position in the list.
TEST(RepresentativePassages, SpreadLabelsAndHash) {
  auto numbered = [](int n) {
    std::vector<store::PayloadMap> out;
    for (int i = 1; i <= n; ++i) out.push_back(leafPayload(Value("passage " + std::to_string(i))));
    return out;
  };
  // The picks fit i * (n - 1) / 3 in whole numbers: for ten passages that gives indexes 0, 3, 6
  // and 9, hence the labels 1, 4, 7 and 10. No passage has a hash, so the fallback is used.
  passagePick ten = representativePassages(numbered(10), "fallback");
  EXPECT_EQ(ten.Text, "Passage 1\npassage 1\n\nPassage 4\npassage 4\n\nPassage 7\npassage 7\n\nPassage 10\npassage 10");
  EXPECT_EQ(ten.Section, "Representative passages (4)");
  EXPECT_EQ(ten.ContentHash, "fallback");

  // For five passages the same rounding gives indexes 0, 1, 2 and 4, so the fourth passage is
  // skipped and the last one is still included.
  passagePick five = representativePassages(numbered(5), "h");
  EXPECT_EQ(five.Text, "Passage 1\npassage 1\n\nPassage 2\npassage 2\n\nPassage 3\npassage 3\n\nPassage 5\npassage 5");

  // With fewer than four passages all of them are taken, and the count in the section says so.
  passagePick two = representativePassages(numbered(2), "h");
  EXPECT_EQ(two.Section, "Representative passages (2)");

  // A single passage keeps its own section name and hash instead of the "Representative passages"
  // label, so a reference to it can name the exact place.
  std::vector<store::PayloadMap> one{leafPayload(Value("only"), "Intro", "h1")};
  passagePick single = representativePassages(one, "fallback");
  EXPECT_EQ(single.Text, "Intro\nonly");
  EXPECT_EQ(single.Section, "Intro");
  EXPECT_EQ(single.ContentHash, "h1");

  // No passages at all leaves the section empty, unlike the case below, where passages exist but
  // none is usable.
  passagePick none = representativePassages({}, "fallback");
  EXPECT_EQ(none.Text, "");
  EXPECT_EQ(none.Section, "");
  EXPECT_EQ(none.ContentHash, "fallback");

  // Empty, non-text and blank passages give no part; the count still shows.
  std::vector<store::PayloadMap> unusable{leafPayload(Value("")), leafPayload(Value(int64_t{7})),
                                          leafPayload(Value(Value::Array{})), leafPayload(Value(" \n\t "))};
  passagePick empty = representativePassages(unusable, "fallback");
  EXPECT_EQ(empty.Text, "");
  EXPECT_EQ(empty.Section, "Representative passages (0)");

  // The hash comes from the first picked passage that has one.
  std::vector<store::PayloadMap> hashes{leafPayload(Value("a")), leafPayload(Value("b"), "", "hb"),
                                        leafPayload(Value("c"), "", "hc")};
  EXPECT_EQ(representativePassages(hashes, "fallback").ContentHash, "hb");
}

// Search hits are taken in the order given, up to four. Summaries, points of other levels and
// empty texts are dropped before counting, so they don't use up a place.
TEST(TopicPassages, OriginalSourcesOnly) {
  std::vector<store::Hit> hits{
      {0.9, leafPayload(Value("summary text"), "(document summary)", "hs", "doc_summary")},
      {0.8, leafPayload(Value("first"), "Sec A", "")},
      {0.7, leafPayload(Value("second"), "", "h2")},
      {0.6, leafPayload(Value(""), "Empty")},
      {0.5, leafPayload(Value("note"), "", "", "pattern")},
      {0.4, leafPayload(Value("third"), "Sec C")},
      {0.3, leafPayload(Value("fourth"))},
      {0.2, leafPayload(Value("fifth"))},
  };
  passagePick p = topicPassages(hits, "fallback");
  // A passage without a section is numbered by its place among the kept ones: "second" is the
  // second kept hit though third in the list, and "fourth" gets 4. "fifth" is usable but comes
  // after the limit.
  EXPECT_EQ(p.Text, "Sec A\nfirst\n\nPassage 2\nsecond\n\nSec C\nthird\n\nPassage 4\nfourth");
  EXPECT_EQ(p.Section, "Passages on this topic (4)");
  // The first kept passage has no hash, so the second one's is used. The summary's "hs" is ignored
  // because that hit was dropped.
  EXPECT_EQ(p.ContentHash, "h2");

  // Takes "first", "second" and, from index 5, "third": three usable hits, so the section shows
  // the real count and not the maximum.
  std::vector<store::Hit> three(hits.begin() + 1, hits.begin() + 3);
  three.push_back(hits[5]);
  EXPECT_EQ(topicPassages(three, "f").Section, "Passages on this topic (3)");
  // One kept hit lends its own section, as with a single representative passage.
  EXPECT_EQ(topicPassages({hits[1]}, "f").Section, "Sec A");
  EXPECT_EQ(topicPassages({hits[1]}, "f").ContentHash, "f");

  // A summary and an empty passage leave nothing. Here the section stays empty, whereas
  // representativePassages would report a count of 0.
  passagePick none = topicPassages({hits[0], hits[3]}, "fallback");
  EXPECT_EQ(none.Text, "");
  EXPECT_EQ(none.Section, "");
  EXPECT_EQ(none.ContentHash, "fallback");

  // A passage is cut to 700 bytes plus the ellipsis.
  passagePick longOne = topicPassages({{1, leafPayload(Value(std::string(5000, 'x')), "S")}}, "");
  // The section line comes on top of the 700 bytes and is not counted in them.
  EXPECT_EQ(longOne.Text, "S\n" + std::string(700, 'x') + "…");
}

// The warning has three outcomes, decided by which sources have blank text: nothing when all have
// text or there are no sources, a list of titles when some are blank, and a general sentence when
// all are.
TEST(EvidenceGapNote, Cases) {
  auto src = [](std::string title, std::string text) {
    WorkingSource s;
    s.Title = std::move(title);
    s.Text = std::move(text);
    return s;
  };
  EXPECT_EQ(evidenceGapNote({}), "");
  EXPECT_EQ(evidenceGapNote({src("A", "x"), src("B", "y")}), "");
  // Text made of white space counts as missing, so B is named along with C. The names keep the
  // order of the sources.
  EXPECT_EQ(evidenceGapNote({src("A", "x"), src("B", " \n"), src("C", ""), src("D", "z")}),
            "\u26a0\ufe0f No original passage supports this for: B, C — only an AI summary of your sources (derived) "
            "was available for those sources.\n\n");
  EXPECT_EQ(evidenceGapNote({src("B", "")}),
            "\u26a0\ufe0f No original passage supports this — VE MO found only an AI summary of your sources "
            "(derived) for this topic, so nothing below is backed by your own text.\n\n");
}

// Fixes both the key order and which keys may vanish: section, content_hash, excerpt and
// summary_hint are left out while empty, but text is written even when it is "". An empty text is
// meaningful, as it marks a source without an original passage.
TEST(WorkingSourceJSON, KeysInOrder) {
  WorkingSource s;
  s.DocID = "d1";
  s.Title = "T";
  s.Basis = "Original source";
  s.Text = "";
  auto json = core::json::Marshal(s);
  ASSERT_OK(json);
  EXPECT_EQ(*json, R"({"doc_id":"d1","title":"T","basis":"Original source","text":""})");
  s.Section = "S";
  s.ContentHash = "h";
  s.Excerpt = "e";
  s.Text = "x";
  s.SummaryHint = "hint";
  json = core::json::Marshal(s);
  ASSERT_OK(json);
  EXPECT_EQ(*json,
            R"({"doc_id":"d1","title":"T","section":"S","content_hash":"h","excerpt":"e","basis":"Original source",)"
            R"("text":"x","summary_hint":"hint"})");
}

// ---------------------------------------------------------------------------
// Preparing plans against the stand-ins.

class WorkingPlanTest : public DraftsTest {
 protected:
  // Passes the origin, provider and model with spaces around them, so that each plan made here
  // also depends on their being trimmed. The topic and ids are handed on as given.
  core::Result<WorkingDraftPlan> prepare(const std::string& topic, const std::vector<std::string>& ids,
                                         const std::string& basis = "sources") {
    return PrepareWorkingDraftWithBasis(agent_, core::Context::Background(), topic, " local_model ",
                                        " Private on this computer ", " qwen2.5:3b ", basis, ids);
  }
};

// With a working embedder and search, the passage closest to the topic comes first, even though it
// is the seventh of ten in the document.
TEST_F(WorkingPlanTest, TopicVectorPicksNearestPassages) {
  std::vector<Leaf> leaves;
  for (int i = 1; i <= 10; ++i) leaves.push_back({Value("filler passage number " + std::to_string(i)), ""});
  // The only leaf with the topic's words and the only one with a section, so its text and label
  // are easy to spot at the head of the result.
  leaves[6] = {Value("harbour tides and moorings"), "Harbour"};
  Doc d = addDoc("ten.md", "Ten", leaves, "A summary of ten.");
  auto plan = prepare("  harbour tides  ", {d.ID});
  ASSERT_OK(plan);
  EXPECT_EQ(plan->Topic, "harbour tides");
  EXPECT_EQ(plan->Origin, "local_model");
  EXPECT_EQ(plan->Provider, "Private on this computer");
  EXPECT_EQ(plan->Model, "qwen2.5:3b");
  EXPECT_EQ(plan->EvidenceBasis, "sources");
  EXPECT_EQ(plan->Category, "");
  ASSERT_EQ(plan->Sources.size(), 1u);
  const WorkingSource& s = plan->Sources[0];
  EXPECT_TRUE(s.Text.starts_with("Harbour\nharbour tides and moorings\n\n")) << s.Text;
  EXPECT_EQ(s.Section, "Passages on this topic (4)");
  EXPECT_EQ(s.Basis, "Original source");
  // The leaves carry no hash of their own in this test's data, and the source ends up with the
  // hash recorded for the document.
  EXPECT_EQ(s.ContentHash, d.Hash);
  EXPECT_EQ(s.Title, "Ten");
  EXPECT_EQ(s.SummaryHint, "A summary of ten.");
  // The excerpt is a shortened form of the very text given to the model, so a later reader sees
  // what the draft was based on.
  EXPECT_EQ(s.Excerpt, compactExcerpt(s.Text, 500));
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kEmbed), 1);
  // The search asked for the document's passages only, four of them.
  auto searches = qdrant_->Requests(QdrantStandIn::kSearch);
  ASSERT_EQ(searches.size(), 1u);
  auto body = demo::ParseJSONExact(searches[0].Body);
  ASSERT_OK(body);
  ASSERT_NE(body->Find("filter"), nullptr);
  ASSERT_NE(body->Find("limit"), nullptr);
  // Restricting the level in the query matters because the limit is applied by the index: a
  // summary among the four hits would be dropped afterwards and leave one passage too few.
  EXPECT_EQ(demo::EncodeJSON(*body->Find("filter")), R"({"must":[{"key":"doc_id","match":{"value":")" + d.ID +
                                                                R"("}},{"key":"level","match":{"value":"leaf"}}]})");
  EXPECT_EQ(body->Find("limit")->Int64(), 4);
}

// Losing the topic vector is not an error. Whether the client is missing, the embedding fails or
// the search fails, the plan falls back to passages spread over the document.
TEST_F(WorkingPlanTest, RepresentativePassagesWithoutTopicVector) {
  std::vector<Leaf> leaves;
  for (int i = 1; i <= 10; ++i) leaves.push_back({Value("passage " + std::to_string(i)), ""});
  Doc d = addDoc("ten.md", "Ten", leaves, std::nullopt);
  const std::string want =
      "Passage 1\npassage 1\n\nPassage 4\npassage 4\n\nPassage 7\npassage 7\n\nPassage 10\npassage 10";

  // The lambdas read agent_, ollama_ and qdrant_ when they are called, not when the table is
  // built, so they act on whatever the latest SetUp put there.
  struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"no model client", [&] { agent_.LLM.reset(); }},
      {"embedding fails", [&] { ollama_->FailWith(OllamaStandIn::kEmbed, 0, 500, "embedder down"); }},
      {"search fails", [&] { qdrant_->FailWith(QdrantStandIn::kSearch, 0, 500, "index busy"); }},
  };
  for (auto& c : cases) {
    // Runs the fixture's setup again for each case, so that a removed client or a planted fault
    // doesn't carry over. The document has to be added again afterwards, and its id taken from the
    // new result.
    SetUp();
    d = addDoc("ten.md", "Ten", leaves, std::nullopt);
    c.arrange();
    auto plan = prepare("unrelated words entirely", {d.ID});
    ASSERT_OK(plan) << c.name;
    ASSERT_EQ(plan->Sources.size(), 1u) << c.name;
    // The topic shares no words with the passages, and the exact text shows that the spread choice
    // was used and not a search result.
    EXPECT_EQ(plan->Sources[0].Text, want) << c.name;
    EXPECT_EQ(plan->Sources[0].Section, "Representative passages (4)") << c.name;
    EXPECT_EQ(plan->Sources[0].Basis, "Original source") << c.name;
    EXPECT_EQ(plan->Sources[0].SummaryHint, "") << c.name;
  }
}

// What the index kept of an older version of a recorded document (a third
// passage, the summary) is never drafted from, whether the passages are
// the nearest the topic or spread over the document.
TEST_F(WorkingPlanTest, PointsOfAnotherVersionAreLeftOut) {
  // The topic's words occur only in the third, older passage, so finding them in the plan would
  // prove that a stale point was used.
  const std::vector<Leaf> current = {{Value("filler one"), ""}, {Value("filler two"), ""}};
  std::vector<Leaf> older = current;
  older.push_back({Value("harbour tides and moorings"), "Harbour"});
  struct {
    const char* name;
    bool topicVector;
  } cases[] = {{"nearest passages", true}, {"spread passages", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Doc d = addDoc("two.md", "Two", current, std::nullopt);
    // The older set goes in first, under another hash, and the current two passages follow under
    // the document's own hash. The best match for the topic is thus present in the index, but only
    // under "older-version".
    storePoints(d.ID, "Two", older, "An older summary of harbour tides.", "older-version");
    storePoints(d.ID, "Two", current, std::nullopt, d.Hash);
    // Without a client there is no topic vector, which sends this case down the path that spreads
    // passages over the document.
    if (!c.topicVector) agent_.LLM.reset();
    auto plan = prepare("harbour tides", {d.ID});
    ASSERT_OK(plan);
    ASSERT_EQ(plan->Sources.size(), 1u);
    const WorkingSource& s = plan->Sources[0];
    EXPECT_EQ(s.Text.find("harbour"), std::string::npos) << s.Text;
    // Guards against passing for the wrong reason: an empty text would also lack the word
    // "harbour".
    EXPECT_NE(s.Text.find("filler one"), std::string::npos) << s.Text;
    EXPECT_EQ(s.ContentHash, d.Hash);
    // The current version has no summary, so the hint stays empty instead of falling back to the
    // older one.
    EXPECT_EQ(s.SummaryHint, "");
  }
}

// Ids are cleaned before they are counted, and the sources follow the order in which each id first
// appears.
TEST_F(WorkingPlanTest, IdsTrimmedDedupedAndCapped) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(addDoc("d" + std::to_string(i), "Doc " + std::to_string(i), {{Value("text"), ""}}, "sum").ID);
  }
  // Four entries give two sources: the padded copy of the first id is a duplicate once trimmed,
  // and the blank entry is skipped.
  auto two = prepare("topic", {ids[0], " " + ids[0] + " ", "  ", ids[1]});
  ASSERT_OK(two);
  ASSERT_EQ(two->Sources.size(), 2u);
  EXPECT_EQ(two->Sources[0].DocID, ids[0]);
  EXPECT_EQ(two->Sources[1].DocID, ids[1]);

  // A seventh distinct id fails on the count, even though it is unknown.
  auto seven = ids;
  seven.push_back("not-in-the-library");
  auto r = prepare("topic", seven);
  ASSERT_ERR(r);
  EXPECT_EQ(errText(r.error()), "choose up to six sources for one draft");
  // The list now has eight entries but still seven distinct ids, so the refusal is the same.
  seven.insert(seven.begin() + 3, ids[2]);  // a repeat does not count
  EXPECT_EQ(errText(prepare("topic", seven).error()), "choose up to six sources for one draft");
  // Exactly six is allowed.
  EXPECT_OK(prepare("topic", ids));
}

// Checks the exact wording of each refusal, then that an empty list of ids is not one of them.
TEST_F(WorkingPlanTest, Refusals) {
  Doc d = addDoc("a.md", "A", {{Value("alpha"), ""}}, "sum");
  std::string long501(501, 'x');
  struct {
    const char* name;
    std::string topic;
    std::vector<std::string> ids;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"blank topic", " \n ", {d.ID}, [] {}, "enter a topic"},
      {"long topic", long501, {d.ID}, [] {}, "this topic is 501 characters — keep it to 500 characters or fewer"},
      {"unknown document",
       "t",
       {"0123"},
       [] {},
       "selected source no longer exists — refresh your library, choose the sources again, and prepare the draft "
       "once more"},
      {"no manifest", "t", {d.ID}, [&] { agent_.Manifest.reset(); }, "source lookup is unavailable"},
      {"no store", "t", {d.ID}, [&] { agent_.Store.reset(); }, "source lookup is unavailable"},
  };
  for (auto& c : cases) {
    // The agent is copied before a case removes its manifest or store, and put back afterwards. A
    // new SetUp would not do here, because the table already holds the id of the document added
    // above.
    const Agent saved = agent_;
    c.arrange();
    auto r = prepare(c.topic, c.ids);
    ASSERT_ERR(r) << c.name;
    EXPECT_EQ(errText(r.error()), c.want) << c.name;
    agent_ = saved;
  }
  // No documents: a plan without sources and no embedding call.
  const int embeds = ollama_->Calls(OllamaStandIn::kEmbed);
  auto empty = prepare("a topic", {});
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->Sources.empty());
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kEmbed), embeds);
}

// Follows what happens when passages are missing or unusable: the summary stands in if it has
// text, otherwise the document is refused.
TEST_F(WorkingPlanTest, SummaryOnlyAndUnreadableSources) {
  // The untidy spacing and line break show that the summary is collapsed in the same way as
  // passages.
  Doc summaryOnly = addDoc("s.md", "Summary only", {}, "  The   derived\nsummary. ");
  Doc emptyLeaves = addDoc("e.md", "Empty leaves", {{Value(""), "S1"}, {Value(int64_t{3}), "S2"}}, "Hint here.");
  Doc nothing = addDoc("n.md", "Nothing", {{Value("  "), ""}}, std::nullopt);
  Doc blankSummary = addDoc("b.md", "Blank summary", {}, " \n ");
  // Neither string is valid UTF-8, and both are longer than the limits for a passage and a
  // summary, so the cut is made among broken bytes.
  Doc bad = addDoc("x.md", "Bad bytes", {{Value(std::string("ab\xff\xfe") + std::string(3000, '\x80')), ""}},
                   std::string(2000, '\xc3'));

  auto plan = prepare("derived summary", {summaryOnly.ID});
  ASSERT_OK(plan);
  const WorkingSource& s = plan->Sources[0];
  EXPECT_EQ(s.Basis, "AI summary of your sources (derived)");
  // The text stays empty although a summary exists. That is what keeps derived wording apart from
  // original passages: the drafting step treats a source with blank text as unsupported, and the
  // summary travels in SummaryHint and Excerpt instead.
  EXPECT_EQ(s.Text, "");
  EXPECT_EQ(s.SummaryHint, "The derived summary.");
  EXPECT_EQ(s.Excerpt, "The derived summary.");
  EXPECT_EQ(s.Section, "(document summary)");
  EXPECT_EQ(s.ContentHash, summaryOnly.Hash);
  // With no text to embed, the hint is used in its place.
  EXPECT_EQ(s.evidenceForEmbedding(), "The derived summary.");

  // Passages that are all unusable: the summary stands in.
  plan = prepare("t", {emptyLeaves.ID});
  ASSERT_OK(plan);
  EXPECT_EQ(plan->Sources[0].Basis, "AI summary of your sources (derived)");
  EXPECT_EQ(plan->Sources[0].Section, "(document summary)");

  // One has a blank passage and no summary, the other no passages and a blank summary; either way
  // nothing readable is left.
  for (const Doc& d : {nothing, blankSummary}) {
    auto r = prepare("t", {d.ID});
    ASSERT_ERR(r) << d.Title;
    EXPECT_EQ(errText(r.error()), "selected source has no readable text") << d.Title;
  }
  // Invalid UTF-8 in passage and summary neither crashes nor splits a
  // character the text did not have.
  plan = prepare("t", {bad.ID});
  ASSERT_OK(plan);
  // 600 bytes of summary plus 3 for the ellipsis.
  EXPECT_LE(plan->Sources[0].SummaryHint.size(), 603u);
  EXPECT_TRUE(plan->Sources[0].Text.starts_with("Passage 1\nab")) << plan->Sources[0].Text.substr(0, 40);
  // The label line, then at most 700 bytes of passage and 3 for the ellipsis.
  EXPECT_LE(plan->Sources[0].Text.size(), std::string("Passage 1\n").size() + 703);
}

// Passages and summary are read by two scroll requests, in that order, so the number given to
// FailWith decides which of the two breaks.
TEST_F(WorkingPlanTest, ReadFailures) {
  Doc withPassages = addDoc("p.md", "P", {{Value("alpha beta"), "S"}}, "sum");
  Doc summaryOnly = addDoc("s.md", "S", {}, "sum");

  // The passage read fails: its error comes back unchanged.
  agent_.LLM.reset();
  qdrant_->FailWith(QdrantStandIn::kScroll, 1, 500, "scroll broke");
  auto r = prepare("t", {withPassages.ID});
  ASSERT_ERR(r);
  EXPECT_EQ(errText(r.error()), "qdrant scroll: status 500: {\"status\":{\"error\":\"scroll broke\"},\"time\":0.0}")
      << errText(r.error());
  // The typed error survives as well as the message, so callers can still tell a status failure
  // from others.
  EXPECT_NE(r.error().As<store::StatusError>(), nullptr);
  qdrant_->ClearFaults(QdrantStandIn::kScroll);

  // The summary read fails: only the hint goes when there are passages...
  int base = qdrant_->Calls(QdrantStandIn::kScroll);
  qdrant_->FailWith(QdrantStandIn::kScroll, base + 2, 500, "summary gone");
  auto plan = prepare("t", {withPassages.ID});
  ASSERT_OK(plan);
  EXPECT_EQ(plan->Sources[0].SummaryHint, "");
  EXPECT_EQ(plan->Sources[0].Basis, "Original source");
  qdrant_->ClearFaults(QdrantStandIn::kScroll);

  // ... and its error comes back when there are none.
  base = qdrant_->Calls(QdrantStandIn::kScroll);
  qdrant_->FailWith(QdrantStandIn::kScroll, base + 2, 500, "summary gone");
  // The first scroll succeeds but finds no passages, so the summary is the only possible evidence
  // and its failure has to be reported.
  r = prepare("t", {summaryOnly.ID});
  ASSERT_ERR(r);
  EXPECT_NE(r.error().As<store::StatusError>(), nullptr) << errText(r.error());
  EXPECT_NE(errText(r.error()).find("summary gone"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Drafting: golden prompts and the note.

constexpr std::string_view kSystem =
    "You help an owner prepare a short, careful draft for a private knowledge base. Never represent model "
    "knowledge as an original source.";

// Sets up one document for each kind of evidence: a_ has a passage and a summary, b_ only a
// summary, c_ only a passage. The tests combine them to decide which parts of the prompt and note
// appear.
class WorkingDraftTest : public DraftsTest {
 protected:
  void SetUp() override {
    DraftsTest::SetUp();
    if (HasFatalFailure()) return;
    a_ = addDoc("a.md", "Doc A", {{Value("Rent rises with demand."), "Prices"}}, "A short note on rent.", "Economy");
    b_ = addDoc("b.md", "Doc B", {}, "B covers tenant rights.", "Law", "Tenancy");
    c_ = addDoc("c.md", "Doc C", {{Value("Rent control limits increases."), ""}}, std::nullopt, "Economy");
    // The padding shows up in no expected note, which proves that the model's answer is trimmed.
    ollama_->SetGenerateText("  The draft answer.  \n");
  }

  // Uses EXPECT_OK because a fatal assertion can't be used in a function that returns a value. On
  // failure the test is marked as failed and goes on with an empty plan.
  WorkingDraftPlan plan(const std::vector<std::string>& ids, const std::string& basis = "sources") {
    auto p = PrepareWorkingDraftWithBasis(agent_, core::Context::Background(), "rent", "local_model",
                                          "Private on this computer", "qwen2.5:3b", basis, ids);
    EXPECT_OK(p);
    return p ? *p : WorkingDraftPlan{};
  }

  Doc a_, b_, c_;
};

// Uses all three kinds of source at once, so every block of the prompt appears, and compares the
// whole prompt rather than parts of it.
TEST_F(WorkingDraftTest, GoldenPacketWithGapNote) {
  WorkingDraftPlan p = plan({a_.ID, b_.ID, c_.ID});
  auto note = DraftWorkingKnowledge(agent_, core::Context::Background(), p, nullptr, {});
  ASSERT_OK(note);
  const auto call = lastGenerate();
  EXPECT_EQ(call.System, kSystem);
  // The [n] labels count only sources that have passages: Doc C is [2] although it is third in the
  // plan, and Doc B gets no number, so it can't be cited. Doc C has no summary and is therefore
  // absent from the hints.
  EXPECT_EQ(call.Prompt,
            "Prepare a concise Working Knowledge draft using only the selected source excerpts below. Do not invent "
            "support that is not in them. Name disagreements or uncertainty plainly. This is a candidate for human "
            "review, not a fact.\n\nTopic: rent"
            "\n\nOriginal passages from your sources (Original source) — the only material you may quote or cite:\n"
            "[1] Doc A — Prices\nPrices\nRent rises with demand.\n\n"
            "[2] Doc C — Passage 1\nPassage 1\nRent control limits increases.\n\n"
            "Context hints — AI summary of your sources (derived). These are model-written overviews ABOUT the "
            "sources, not the owner's text. Use them only to orient yourself: never quote them, never cite them as "
            "[n], and never present anything taken from them as source-backed.\n"
            "- Doc A: A short note on rent.\n- Doc B: B covers tenant rights.\n\n"
            "No original passage supports this topic in: Doc B. State that plainly and make no claim about those "
            "sources that sounds source-backed.\n\n");
  // The warning is put before the answer by the drafting code and does not depend on what the
  // model wrote.
  EXPECT_EQ(note->Text,
            "\u26a0\ufe0f No original passage supports this for: Doc B — only an AI summary of your sources (derived) "
            "was available for those sources.\n\nThe draft answer.");
  EXPECT_EQ(note->Topic, "rent");
  ASSERT_TRUE(note->DocIDs.has_value());
  // Doc B is recorded too, though it gave no passage; its reference below carries the derived
  // basis that tells it apart.
  EXPECT_EQ(*note->DocIDs, (std::vector<std::string>{a_.ID, b_.ID, c_.ID}));
  ASSERT_EQ(note->SourceRefs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const WorkingSource& s = p.Sources[i];
    const learning::SourceRef& ref = note->SourceRefs[i];
    EXPECT_EQ(ref.DocID, s.DocID);
    EXPECT_EQ(ref.Title, s.Title);
    EXPECT_EQ(ref.Section, s.Section);
    EXPECT_EQ(ref.ContentHash, s.ContentHash);
    EXPECT_EQ(ref.Excerpt, s.Excerpt);
    EXPECT_EQ(ref.Basis, s.Basis);
  }
  EXPECT_EQ(note->SourceRefs[1].Basis, "AI summary of your sources (derived)");
  ASSERT_TRUE(note->Systems.has_value());
  // Doc A and Doc C both belong to "Economy", which is listed once. Doc B contributes "Tenancy",
  // the last value it was added with, and not "Law".
  EXPECT_EQ(*note->Systems, (std::vector<std::string>{"Economy", "Tenancy"}));
  EXPECT_EQ(note->Origin, "local_model");
  EXPECT_EQ(note->Provider, "Private on this computer");
  EXPECT_EQ(note->Model, "qwen2.5:3b");
  EXPECT_EQ(note->EvidenceBasis, "sources");
  // The plan has no category and no tag was passed, so the note falls back to "insight".
  EXPECT_EQ(note->Category, "insight");
  EXPECT_EQ(note->OwnerConfidence, 20);
  EXPECT_TRUE(note->Tags.empty());
  EXPECT_EQ(note->Status, "candidate");
  EXPECT_EQ(note->ID, "");
}

// Both bases send the same source packet. They differ in the opening sentence and in the closing
// request for two separate sections, which only "sources_general" adds.
TEST_F(WorkingDraftTest, GoldenBases) {
  WorkingDraftPlan p = plan({a_.ID});
  const std::string packet =
      "\n\nOriginal passages from your sources (Original source) — the only material you may quote or cite:\n"
      "[1] Doc A — Prices\nPrices\nRent rises with demand.\n\n"
      "Context hints — AI summary of your sources (derived). These are model-written overviews ABOUT the "
      "sources, not the owner's text. Use them only to orient yourself: never quote them, never cite them as "
      "[n], and never present anything taken from them as source-backed.\n"
      "- Doc A: A short note on rent.\n\n";
  ASSERT_OK(DraftWorkingKnowledge(agent_, core::Context::Background(), p, nullptr, {}));
  EXPECT_EQ(lastGenerate().Prompt,
            "Prepare a concise Working Knowledge draft using only the selected source excerpts below. Do not invent "
            "support that is not in them. Name disagreements or uncertainty plainly. This is a candidate for human "
            "review, not a fact.\n\nTopic: rent" +
                packet);

  // The mixed case shows that the basis is normalised on the way to both the prompt and the note.
  p = plan({a_.ID}, "Sources_General");
  auto note = DraftWorkingKnowledge(agent_, core::Context::Background(), p, nullptr, {});
  ASSERT_OK(note);
  EXPECT_EQ(note->EvidenceBasis, "sources_general");
  // Doc A has an original passage, so no warning precedes the answer.
  EXPECT_EQ(note->Text, "The draft answer.");
  EXPECT_EQ(lastGenerate().Prompt,
            "Prepare a concise Working Knowledge draft that treats the selected excerpts as the only source "
            "evidence. Do not invent support that is not in them. Name disagreements or uncertainty plainly. This "
            "is a candidate for human review, not a fact.\n\nTopic: rent" +
                packet +
                "\nWrite two visibly separate sections. The first, 'From the selected sources', may use only the "
                "excerpts and may cite their [n] labels. The second, 'Clearly labelled general context', may add "
                "relevant model knowledge but must not use [n] citations, must not imply it came from the sources, "
                "and must state uncertainty plainly.\n");
}

// With no sources the basis makes no difference: both values must give the same short prompt, with
// no packet, citations or section rules.
TEST_F(WorkingDraftTest, GoldenWithoutSources) {
  for (const char* basis : {"sources", "sources_general"}) {
    WorkingDraftPlan p = plan({}, basis);
    p.Category = "agreement";  // no sources: no connection wording either
    auto note = draftWorkingKnowledge(agent_, core::Context::Background(), p, nullptr, {}, true);
    ASSERT_OK(note);
    EXPECT_EQ(lastGenerate().Prompt,
              "Prepare a concise model draft about this topic. It is not a source and must not claim verification "
              "or cite documents. State important uncertainty plainly.\n\nTopic: rent")
        << basis;
    EXPECT_EQ(note->Text, "The draft answer.");
    // The ids and systems are absent rather than present as empty lists, a difference that callers
    // of the note can see.
    EXPECT_FALSE(note->DocIDs.has_value());
    EXPECT_FALSE(note->Systems.has_value());
    EXPECT_TRUE(note->SourceRefs.empty());
  }
}

// A connection category in the plan changes the opening and adds its focus sentence, for either
// basis.
TEST_F(WorkingDraftTest, GoldenConnectionFocus) {
  struct {
    const char* category;
    const char* focus;
  } cases[] = {
      {"agreement", "Focus on what the sources genuinely agree about, while naming limits or different definitions."},
      {"difference", "Focus on important differences in claims, definitions, assumptions, or use."},
      {"contradiction", "Focus on direct contradictions and state exactly which source supports each side."},
      {"connection", "Identify meaningful links, important differences, and uncertainty."},
  };
  const std::string packetHead =
      "\n\nOriginal passages from your sources (Original source) — the only material you may quote or cite:\n";
  for (const auto& c : cases) {
    for (const char* basis : {"sources", "sources_general"}) {
      WorkingDraftPlan p = plan({c_.ID}, basis);
      // Set by hand, because preparing a plan leaves the category empty.
      p.Category = c.category;
      auto note = DraftWorkingKnowledge(agent_, core::Context::Background(), p, nullptr, {});
      ASSERT_OK(note);
      EXPECT_EQ(note->Category, c.category);
      const std::string opening =
          std::string_view(basis) == "sources"
              ? "Prepare a concise connection note using only the selected source excerpts below. "
              : "Prepare a concise connection note that treats the selected excerpts as the only source evidence. ";
      // Compares only what comes before the source packet. If the packet heading were missing,
      // find would return npos, the whole prompt would be compared, and the check would fail
      // rather than pass unnoticed.
      EXPECT_EQ(lastGenerate().Prompt.substr(0, lastGenerate().Prompt.find(packetHead)),
                opening + c.focus +
                    " Similar wording is not proof that two sources agree. This is a candidate for human review, not "
                    "a fact.\n\nTopic: rent")
          << c.category << " " << basis;
    }
  }
  // "connection" only as a tag: working-knowledge wording, connection category.
  WorkingDraftPlan p = plan({c_.ID});
  // The prompt's wording follows the plan's category, while the note's category can also come from
  // a tag. Tags are trimmed and repeats dropped regardless of case, keeping the first spelling:
  // "law" stays and "LAW" goes.
  auto note = DraftWorkingKnowledge(agent_, core::Context::Background(), p, nullptr, {" Connection ", "law", "LAW"});
  ASSERT_OK(note);
  EXPECT_TRUE(lastGenerate().Prompt.starts_with("Prepare a concise Working Knowledge draft using only"));
  EXPECT_EQ(note->Category, "connection");
  EXPECT_EQ(note->Tags, (std::vector<std::string>{"Connection", "law"}));
}

// When no source has a passage, the passage block holds a "none" line instead of disappearing, and
// no citation label may appear that the model could copy.
TEST_F(WorkingDraftTest, SummaryOnlyPlan) {
  WorkingDraftPlan p = plan({b_.ID});
  auto note = DraftWorkingKnowledge(agent_, core::Context::Background(), p, nullptr, {});
  ASSERT_OK(note);
  EXPECT_TRUE(note->Text.starts_with("\u26a0\ufe0f No original passage supports this — VE MO found only"));
  const std::string prompt = lastGenerate().Prompt;
  EXPECT_NE(prompt.find("(none — no original passage was found for this topic)\n\n"), std::string::npos);
  EXPECT_NE(prompt.find("- Doc B: B covers tenant rights.\n\n"), std::string::npos);
  EXPECT_NE(prompt.find("No original passage supports this topic in: Doc B."), std::string::npos);
  EXPECT_EQ(prompt.find("[1]"), std::string::npos);
}

TEST_F(WorkingDraftTest, WriterFailures) {
  WorkingDraftPlan p = plan({a_.ID});
  // A writer error comes back unchanged.
  ollama_->SetGenerate(
      [](const OllamaStandIn::GenerateCall&) { return OllamaStandIn::GenerateReply::Failure(500, "writer crashed"); });
  auto r = DraftWorkingKnowledge(agent_, core::Context::Background(), p, nullptr, {});
  ASSERT_ERR(r);
  EXPECT_EQ(errText(r.error()), "ollama generate: writer crashed");

  // An answer of nothing but white space is empty once trimmed, and is reported as an error
  // instead of becoming a blank note.
  ollama_->SetGenerateText(" \n\t ");
  r = DraftWorkingKnowledge(agent_, core::Context::Background(), p, nullptr, {});
  ASSERT_ERR(r);
  EXPECT_EQ(errText(r.error()), "the model returned an empty draft");

  // A null writer means the agent's own client. With that gone too, the draft is refused before
  // any request is made, as the unchanged count shows.
  const int calls = ollama_->Calls(OllamaStandIn::kGenerate);
  agent_.LLM.reset();
  r = DraftWorkingKnowledge(agent_, core::Context::Background(), p, nullptr, {});
  ASSERT_ERR(r);
  EXPECT_EQ(errText(r.error()), "draft writer is unavailable");
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kGenerate), calls);

  // Without a manifest the note has no perspectives.
  agent_.Manifest.reset();
  llm::ClientOptions lo;
  lo.Warmup = false;
  llm::Client writer(ollama_->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
  ollama_->SetGenerateText("ok");
  auto note = DraftWorkingKnowledge(agent_, core::Context::Background(), p, &writer, {});
  ASSERT_OK(note);
  EXPECT_FALSE(note->Systems.has_value());
}

// A writer passed in takes the place of the agent's own model, and gets the same prompt and system
// text that the local one would.
TEST_F(WorkingDraftTest, ConnectedAIWriter) {
  auto openai = demo::OpenAIStandIn::Start();
  ASSERT_OK(openai);
  (*openai)->SetResponseText("Remote draft.");
  auto writer = llm::NewOpenAIAt(demo::OpenAIStandIn::Options{}.APIKey, "gpt-4.1-mini",
                                 (*openai)->URL() + "/v1/responses");
  auto p = PrepareWorkingDraftWithBasis(agent_, core::Context::Background(), "rent", "connected_model", "OpenAI",
                                        "gpt-4.1-mini", "sources_general", {a_.ID, b_.ID});
  ASSERT_OK(p);
  // Counted after the plan is made, so the comparison below covers the drafting step alone.
  const int localCalls = ollama_->Calls(OllamaStandIn::kGenerate);
  auto note = DraftWorkingKnowledge(agent_, core::Context::Background(), *p, writer.get(), {});
  ASSERT_OK(note);
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kGenerate), localCalls);
  auto calls = (*openai)->ResponsesCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Input, workingDraftPrompt(*p, false));
  EXPECT_EQ(calls[0].Instructions, kSystem);
  EXPECT_EQ(calls[0].Model, "gpt-4.1-mini");
  EXPECT_NE(calls[0].Input.find("[1] Doc A — Prices\nPrices\nRent rises with demand."), std::string::npos);
  // Only the end is compared, because Doc B has no passage and the warning about it comes first.
  EXPECT_TRUE(note->Text.ends_with("Remote draft."));
  EXPECT_EQ(note->Origin, "connected_model");
  EXPECT_EQ(note->Provider, "OpenAI");
  EXPECT_EQ(note->Model, "gpt-4.1-mini");
  EXPECT_EQ(note->EvidenceBasis, "sources_general");
  // Nothing else of the exchange is recorded on the note.
  EXPECT_EQ(note->ReviewNote, "");
  EXPECT_FALSE(note->ReviewedAt.has_value());

  (*openai)->QueueResponses({demo::OpenAIStandIn::ResponsesReply::Failing(
      demo::OpenAIStandIn::ErrorFor(demo::OpenAIStandIn::Failure::RateLimit))});
  // The same plan is drafted a second time, now against a rate-limit reply. The failure must come
  // back as an error with some message; its wording is left open.
  auto failed = DraftWorkingKnowledge(agent_, core::Context::Background(), *p, writer.get(), {});
  ASSERT_ERR(failed);
  EXPECT_NE(errText(failed.error()), "");
}

}  // namespace
}  // namespace vemo::agent
