// A list of lessons and notes waiting for a new embedding that the job
// "embed lessons and notes again" cannot use (it does not decode, or it is
// a link) is set aside, and the person reads what was set aside and what it
// means: on the terminal, in the job's outcome and on the page, whose
// attention state offers the repair that finds the entries again.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/learning/reembed_list.h"
#include "internal/server/attention.h"
#include "internal/server/jobs.h"
#include "internal/server/learning_reembed.h"
#include "tests/server/knowledge_fixture.h"
#include "tests/support/wait.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOutsideList = R"({"schema_version": 1, "entries": [{"kind": "lesson", "id": "l-out"}]})";

TEST(LearningReembedSetAside, TheSetAsideListIsSaidOnTheTerminalTheJobAndThePage) {
  struct damage {
    const char* name;
    std::function<void(const std::string& listPath, const std::string& outside)> make;
  };
  const std::vector<damage> cases{
      {"content that does not decode",
       [](const std::string& listPath, const std::string&) {
         vemo::testing::TempDir none;
         std::filesystem::copy_file(none.Write("x", "{\"entries\": [tru"), listPath);
       }},
      {"a link to a list outside the data folder",
       [](const std::string& listPath, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), listPath.c_str()), 0);
       }},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.name);
    testing::KnowledgeHarness k;
    std::mutex saidMu;
    std::string said;
    k.h.srv->announce = [&](std::string_view line) {
      std::lock_guard l(saidMu);
      said += line;
    };
    vemo::testing::TempDir elsewhere;
    const std::string outside = elsewhere.Write("list.json", kOutsideList, 0600);
    c.make(learning::ReembedListPath(k.h.dir.path()), outside);

    auto job = startLearningReembed(*k.h.srv, 60s);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return k.h.srv->jobSnapshot(*job).Status != "running"; }, 60s));
    const jobResponse ended = k.h.srv->jobSnapshot(*job);
    EXPECT_EQ(ended.Status, "failed");

    // The copy kept beside the list's name, which is free again.
    std::string aside;
    for (const auto& e : std::filesystem::directory_iterator(k.h.dir.path())) {
      if (e.path().filename().string().starts_with("learning-reembed.json.corrupt-copy-")) aside = e.path();
    }
    ASSERT_FALSE(aside.empty()) << "nothing was set aside";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(learning::ReembedListPath(k.h.dir.path()))));
    const std::string sentence = reembedListSetAsideSentence(aside);

    // The job's outcome (the line the job list shows of a finished job).
    auto listed = k.h.get("/api/jobs");
    ASSERT_OK(listed);
    const std::string quoted = core::json::Marshal(sentence).value_or("??");
    EXPECT_TRUE(core::Contains(listed->Body, quoted.substr(1))) << listed->Body;
    // The terminal.
    {
      std::lock_guard l(saidMu);
      EXPECT_EQ(said, sentence + "\n");
    }
    // The page: the attention state with the sentence, the repair offered,
    // and the stores still taking changes.
    auto status = k.h.get("/api/status");
    ASSERT_OK(status);
    core::json::Value v;
    ASSERT_OK(core::json::Unmarshal(status->Body, v));
    const core::json::Value* attention = v.Find("attention");
    ASSERT_NE(attention, nullptr) << status->Body;
    EXPECT_EQ(attention->Find("reason")->String(), sentence);
    EXPECT_FALSE(attention->Find("refuses_library_changes")->Bool());
    EXPECT_FALSE(attention->Find("refuses_teaching")->Bool());
    EXPECT_TRUE(core::Contains(sentence, "Repair the library")) << sentence;
  }
}

}  // namespace
}  // namespace vemo::server
