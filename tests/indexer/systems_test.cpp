#include "internal/indexer/systems.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/core/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/llm/llm.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "tests/support/sim_fs.h"
#include "tests/support/temp_dir.h"

namespace vemo::indexer {
namespace {

using demo::OllamaStandIn;
using vemo::testing::TempDir;

// Document vectors must be as long as the ones the registry gets from the server, because cosine
// returns 0 for vectors of different length.
constexpr size_t kSystemsDim = 1024;

// A failed read gives a marker text instead of an error, so a comparison against expected JSON
// prints what went wrong.
std::string systemsRead(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : "<missing>";
}

class SystemsTest : public ::testing::Test {
 protected:
  // The order matters: the client needs the URL of a running server, and the registry and the
  // indexer both need the client.
  void SetUp() override {
    auto o = OllamaStandIn::Start();
    ASSERT_OK(o);
    ollama_ = std::move(*o);
    llm::ClientOptions opts;
    // Tests compare request counts with exact numbers, so no warm-up traffic may be mixed in.
    opts.Warmup = false;
    llm_ = std::make_shared<llm::Client>(ollama_->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, opts);
    systems_ = LoadSystems(dir_.path(), llm_);
    ix_.LLM = llm_;
    // The indexer gets the same registry object, so a system added by classify shows up in
    // systems_->List(). A test that reloads systems_ does not change the one held here.
    ix_.Systems = systems_;
    ix_.Guideline = "keep it short";
    ix_.Progress = [this](std::string_view l) { lines_.emplace_back(l); };
    ix_.OnProgress = [this](std::string_view s, int64_t c, int64_t t) {
      progress_.push_back(fmt::format("{} {}/{}", s, c, t));
    };
  }
  std::vector<float> embed(std::string_view text) { return demo::HashEmbed(text, kSystemsDim); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const SystemDef& d : systems_->List()) out.push_back(d.Name);
    return out;
  }

  // Members are destroyed in reverse order, so the indexer, registry and client go before the
  // server they talk to and the folder holding the registry file.
  TempDir dir_;
  std::unique_ptr<OllamaStandIn> ollama_;
  std::shared_ptr<llm::Client> llm_;
  std::shared_ptr<Systems> systems_;
  Indexer ix_;
  std::vector<std::string> lines_;
  std::vector<std::string> progress_;
};

// A value counts as a placeholder when it is blank, a known filler text, or has a closed <...> or
// {{...}} pair anywhere in it. "x > y < z" fails because the closing sign comes first, and
// "{{a{b}}" because a brace sits inside the pair, while "<<a>" still contains "<a>".
TEST(TemplatePlaceholder, Table) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"<name>", true},
      {"Law <x> y", true},
      {"{{system}}", true},
      {"a {{b}} c", true},
      {"System Name", true},
      {"N/A", true},
      {"YOUR ANSWER HERE", true},
      {"string", true},
      {"Tax law", false},
      {"a < b", false},
      {"x > y < z", false},
      {"{{a{b}}", false},
      {"{single}", false},
      {"<<a>", true},
      {"<a\nb>", true},
      {"none of these", false},
  };
  for (const Case& c : cases) EXPECT_EQ(templatePlaceholder(c.value), c.want) << c.value;
}

// Unequal lengths, empty vectors and a zero vector all give 0, so no division by a zero length
// reaches the caller as NaN.
TEST(Cosine, Table) {
  EXPECT_DOUBLE_EQ(cosine({1, 2, 3}, {1, 2, 3}), 1.0);
  EXPECT_EQ(cosine({1, 2}, {1, 2, 3}), 0);
  EXPECT_EQ(cosine({}, {}), 0);
  EXPECT_EQ(cosine({0, 0}, {1, 1}), 0);
  EXPECT_DOUBLE_EQ(cosine({1, 0}, {0, 1}), 0);
  EXPECT_DOUBLE_EQ(cosine({1, 0}, {-1, 0}), -1);
}

TEST_F(SystemsTest, AddRulesAndTheFile) {
  systems_->Add("<name>", "x");
  systems_->Add("{{ system }}", "x");
  systems_->Add("System Name", "x");
  EXPECT_TRUE(systems_->List().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "systems.json"));
  systems_->Add("  Tax law ", "one sentence");
  ASSERT_EQ(systems_->List().size(), 1u);
  // The description "one sentence" echoes the wording of the prompt's template, so it is dropped
  // while the name is kept.
  EXPECT_EQ(systems_->List()[0].Description, "");
  EXPECT_EQ(systemsRead(dir_ / "systems.json"),
            "{\n  \"systems\": [\n    {\n      \"name\": \"Tax law\",\n      \"description\": \"\"\n    }\n  ]\n}");
  // With the file deleted, any save would bring it back, so its absence after the next Add proves
  // that nothing was written.
  std::filesystem::remove(dir_ / "systems.json");
  systems_->Add("Tax law", "other");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "systems.json")) << "an existing name changes nothing";
  // Add compares names exactly, so another letter case makes a second entry. Mapping case variants
  // to a known system happens in classify.
  systems_->Add("tax law", "Lower case.");
  EXPECT_EQ(names(), (std::vector<std::string>{"Tax law", "tax law"}));
  auto reloaded = LoadSystems(dir_.path(), llm_);
  EXPECT_EQ(reloaded->List().size(), 2u);
}

TEST_F(SystemsTest, LoadIgnoresBrokenFiles) {
  TempDir a;
  a.Write("systems.json", "{not json");
  EXPECT_TRUE(LoadSystems(a.path(), llm_)->List().empty());
  TempDir b;
  // The second entry has a number for a name. It still takes a place in the list and does not cost
  // the valid first entry.
  b.Write("systems.json", R"({"systems":[{"name":"A","description":"d"},{"name":7}]})");
  auto partial = LoadSystems(b.path(), llm_)->List();
  ASSERT_EQ(partial.size(), 2u) << "whatever could be decoded is kept";
  EXPECT_EQ(partial[0].Name, "A");
  TempDir c;
  EXPECT_TRUE(LoadSystems(c.path() + "/missing", llm_)->List().empty());
}

// systems.json is replaced only by a rename: a write failing at any step,
// or a power loss after it, leaves the previous file whole.
TEST_F(SystemsTest, FailedWritesNeverTearTheFile) {
  const char* steps[] = {"createTmp", "chmod", "write", "sync", "close", "rename", "openDir", "dirSync"};
  for (const char* step : steps) {
    // Each step gets a fresh simulated disk. The real folder stays empty, so LoadSystems starts
    // from no systems every time.
    testsupport::SimFS fs;
    const std::string path = dir_ / "systems.json";
    systems_ = LoadSystems(dir_.path(), llm_);
    systems_->SetFileOps(fs.Ops());
    systems_->Add("Law", "Rules.");
    const std::string before = fs.Read(path).value_or("");
    // Without a first saved version, the later comparison with before could succeed on two empty
    // strings.
    ASSERT_NE(before, "");
    fs.failOp = step;
    systems_->Add("Tax", "Taxes.");
    fs.failOp.clear();
    EXPECT_EQ(systems_->List().size(), 2u) << step << ": the addition stays in memory";
    fs.PowerLoss();
    const std::string after = fs.Read(path).value_or("");
    // Either version is accepted, because a failure in the directory steps comes after the rename,
    // when the new file may already be in place.
    EXPECT_TRUE(after == before || core::Contains(after, "\"Tax\"")) << step << ": " << after;
    EXPECT_TRUE(core::HasSuffix(after, "}")) << step;
  }
}

TEST_F(SystemsTest, ClassifyNearestAndCachedMatch) {
  systems_->Add("Tax law", "Rules about taxes and tax returns");
  systems_->Add("Cooking", "Recipes, kitchens and baking bread");
  // CachedMatchOf only reads vectors that already exist; it reports ok as false instead of
  // requesting them.
  auto before = systems_->CachedMatchOf(embed("tax returns"));
  EXPECT_FALSE(before.ok) << "no vectors yet";
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kEmbed), 0);

  // A system is embedded as "name: description", so a document vector built from that same text
  // scores 1.
  auto [name, score] =
      systems_->Classify(core::Context::Background(), embed("Tax law: Rules about taxes and tax returns"));
  EXPECT_EQ(name, "Tax law");
  EXPECT_NEAR(score, 1.0, 1e-6);
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kEmbed), 2);
  (void)systems_->Classify(core::Context::Background(), embed("bread"));
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kEmbed), 2) << "vectors are computed once";
  auto cached = systems_->CachedMatchOf(embed("Cooking: Recipes, kitchens and baking bread"));
  EXPECT_TRUE(cached.ok);
  EXPECT_EQ(cached.name, "Cooking");

  // A failed embedding leaves that definition out until it succeeds.
  systems_->Add("Music", "Songs");
  ollama_->FailWith(OllamaStandIn::kEmbed, 0, 500, "model crashed");
  auto [n2, s2] = systems_->Classify(core::Context::Background(), embed("Music: Songs"));
  EXPECT_NE(n2, "Music");
  // One definition without a vector makes the whole cached answer unusable, even though the other
  // two have theirs.
  EXPECT_FALSE(systems_->CachedMatchOf(embed("x")).ok);
  ollama_->ClearFaults(OllamaStandIn::kEmbed);
  EXPECT_EQ(systems_->Classify(core::Context::Background(), embed("Music: Songs")).first, "Music");
}

TEST_F(SystemsTest, ClassifyAsksTheRoutingModelAndAddsItsSystem) {
  ollama_->SetGenerateText(R"(  {"system":"  Cooking ","description":" Recipes and kitchens. "} )");
  std::string text = std::string(1199, 'a') + "\u20ac tail";  // byte 1,200 falls inside the euro sign
  // At most 1,200 bytes of text are sent. The euro sign takes three bytes and starts after 1,199
  // letters, so the cut drops it whole and the prompt keeps 1,199.
  const std::string got = ix_.classify(core::Context::Background(), "Bread \"basics\"", text, embed("flour water"));
  EXPECT_EQ(got, "Cooking");
  EXPECT_EQ(names(), std::vector<std::string>{"Cooking"});
  EXPECT_EQ(systems_->List()[0].Description, "Recipes and kitchens.");
  auto calls = ollama_->GenerateCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].System,
            "You classify documents into knowledge systems. Reply with JSON only: "
            R"({"system":"<name>","description":"<one sentence — only when inventing a new system>"})");
  EXPECT_EQ(calls[0].Prompt,
            "Known systems: \nUser guideline: keep it short\nDocument \"Bread \\\"basics\\\"\" begins:\n" +
                std::string(1199, 'a') +
                "\n\nWhich knowledge system does this document belong to? Prefer an existing system; "
                "invent a short new name only if none fits.");
  EXPECT_EQ(calls[0].Format, "json");
  EXPECT_EQ(progress_, (std::vector<std::string>{"suggesting_perspective 0/1", "suggesting_perspective 1/1"}));
  EXPECT_EQ(lines_, std::vector<std::string>{"new system detected: Cooking — Recipes and kitchens."});

  // A reply naming a known system in other letter case maps to it.
  ollama_->SetGenerateText(R"({"system":"COOKING"})");
  EXPECT_EQ(ix_.classify(core::Context::Background(), "T", std::string(1200, 'b'), embed("zzz qqq")), "Cooking");
  EXPECT_EQ(names(), std::vector<std::string>{"Cooking"});
  EXPECT_NE(ollama_->GenerateCalls().back().Prompt.find("Known systems: Cooking\n"), std::string::npos);
  EXPECT_NE(ollama_->GenerateCalls().back().Prompt.find(std::string(1200, 'b') + "\n\n"), std::string::npos)
      << "exactly 1,200 bytes are sent whole";
}

TEST_F(SystemsTest, UnusableRepliesFallBackToTheNearestSystem) {
  systems_->Add("Tax law", "Rules about taxes");
  const std::vector<float> vec = embed("taxes and something else entirely different words here");
  const std::string nearest = systems_->Classify(core::Context::Background(), vec).first;
  ASSERT_EQ(nearest, "Tax law");
  // The score has to be below 0.5, otherwise classify would take the nearest system without asking
  // and the scripted replies would go untested.
  ASSERT_LT(systems_->Classify(core::Context::Background(), vec).second, 0.5);
  struct Case {
    const char* name;
    std::function<void()> script;
  } cases[] = {
      {"not JSON", [&] { ollama_->SetGenerateText("Cooking"); }},
      {"empty system", [&] { ollama_->SetGenerateText(R"({"system":""})"); }},
      {"placeholder system", [&] { ollama_->SetGenerateText(R"({"system":"<name>"})"); }},
      {"wrong type", [&] { ollama_->SetGenerateText(R"({"system":7})"); }},
      {"model error", [&] { ollama_->QueueGenerate({OllamaStandIn::GenerateReply::Failure(500, "boom")}); }},
  };
  for (const Case& c : cases) {
    c.script();
    EXPECT_EQ(ix_.classify(core::Context::Background(), "T", "text", vec), "Tax law") << c.name;
    EXPECT_EQ(names(), std::vector<std::string>{"Tax law"}) << c.name;
  }
  // With an empty registry the fallback is no system.
  TempDir empty;
  ix_.Systems = LoadSystems(empty.path(), llm_);
  ollama_->SetGenerateText("not json");
  EXPECT_EQ(ix_.classify(core::Context::Background(), "T", "text", vec), "");
  // A cancelled import asks nothing that can change the registry.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The scripted reply is valid, so if the model were asked after the cancel, "New" would appear
  // in the registry.
  cancel();
  ollama_->SetGenerateText(R"({"system":"New"})");
  EXPECT_EQ(ix_.classify(ctx, "T", "text", vec), "");
  EXPECT_TRUE(ix_.Systems->List().empty());
  // No registry or no vector: nothing.
  EXPECT_EQ(ix_.classify(core::Context::Background(), "T", "text", {}), "");
  Indexer bare;
  EXPECT_EQ(bare.classify(core::Context::Background(), "T", "text", vec), "");
}

TEST_F(SystemsTest, QuickProfileNeverEmbedsOrAsks) {
  systems_->Add("Tax law", "Rules about taxes");
  ix_.Profile = "quick";
  const auto vec = embed("Tax law: Rules about taxes");
  EXPECT_EQ(ix_.classify(core::Context::Background(), "T", "x", vec), "") << "no vector computed yet";
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kEmbed), 0);
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kGenerate), 0);
  // One balanced run computes the missing vector; the quick runs that follow can then match
  // against it without any request.
  ix_.Profile = "balanced";
  EXPECT_EQ(ix_.classify(core::Context::Background(), "T", "x", vec), "Tax law");
  ix_.Profile = "quick";
  EXPECT_EQ(ix_.classify(core::Context::Background(), "T", "x", vec), "Tax law");
  EXPECT_EQ(ix_.classify(core::Context::Background(), "T", "x", embed("bread flour")), "") << "below 0.5";
  // Even a perfect match for "Tax law" is withheld here, since the uncached newcomer might have
  // been nearer.
  systems_->Add("Cooking", "Bread");
  EXPECT_EQ(ix_.classify(core::Context::Background(), "T", "x", vec), "") << "a new system has no vector yet";
  EXPECT_EQ(ollama_->Calls(OllamaStandIn::kGenerate), 0);
}

}  // namespace
}  // namespace vemo::indexer
