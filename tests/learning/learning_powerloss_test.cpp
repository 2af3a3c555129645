// Power loss at every file step of loading, adding and removing a lesson
// (saving, arming and clearing the marker included): from the cut on, every
// file step fails and the vector store refuses every call; then the disk
// keeps only what was flushed, the service comes back, and the store is
// loaded again. Either a marker or a detached marker remains and the load
// is refused with the safety check's message, or learning.json and the
// stand-in's lesson points agree.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/learning/learning.h"
#include "tests/learning/learning_fixture.h"
#include "tests/support/sim_fs.h"

namespace vemo::learning {
namespace {

using testing::Services;
using Q = demo::QdrantStandIn;

constexpr const char* kDir = "/sim/data";

struct Outcomes {
  int refused = 0;  // a marker stopped the reload
  int agreed = 0;   // the reload is healthy and both stores agree
};

// Runs op with the cut after `cut` file steps; false when op finished
// before the cut (every later cut would be the same).
bool runWithCut(int cut, const std::function<void(Services&, testsupport::SimFS&)>& seed,
                const std::function<void(Services&, learningHooks)>& op, Outcomes& out) {
  Services s;
  EXPECT_OK(s.Start());
  testsupport::SimFS fs;
  learningHooks hooks;
  hooks.ops = fs.Ops();
  seed(s, fs);
  fs.FlushDir(kDir);
  fs.ResetSteps();
  fs.failFrom = cut + 1;
  fs.onCrash = [&s] {
    for (const char* route : {Q::kUpsert, Q::kScroll, Q::kDeletePoints, Q::kSearch}) {
      s.qdrant_->FailWith(route, 0, 500, "power cut");
    }
  };
  op(s, hooks);
  const bool crashed = fs.Steps() >= *fs.failFrom;

  fs.PowerLoss();
  fs.failFrom.reset();
  for (const char* route : {Q::kUpsert, Q::kScroll, Q::kDeletePoints, Q::kSearch}) s.qdrant_->ClearFaults(route);
  auto reloaded = s.load(kDir, hooks);
  bool markerLeft = false;
  for (const std::string& name : fs.List(kDir)) {
    if (name == "learning_unhealthy.json" || name.starts_with("learning_unhealthy.json.clearing-")) markerLeft = true;
  }
  core::Error err = reloaded->PersistenceError();
  if (markerLeft) {
    EXPECT_ERR(err);
    EXPECT_TRUE(err.message().starts_with("learning consistency is unsafe")) << err.message();
    ++out.refused;
  } else {
    EXPECT_OK(err);
    EXPECT_EQ(Services::lessonIDs(reloaded->List()), s.pointLessonIDs());
    ++out.agreed;
  }
  return crashed;
}

void cutEverywhere(const char* name, const std::function<void(Services&, testsupport::SimFS&)>& seed,
                   const std::function<void(Services&, learningHooks)>& op) {
  Outcomes out;
  int cut = 0;
  for (; cut < 200; ++cut) {
    SCOPED_TRACE(fmt::format("{}: cut after {} file steps", name, cut));
    if (!runWithCut(cut, seed, op, out)) break;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_LT(cut, 200) << name << " never finished";
  EXPECT_GT(out.agreed, 0) << name;
  std::printf("%s: %d cuts, %d refused, %d agreed\n", name, cut + 1, out.refused, out.agreed);
}

// One lesson in both stores, durable.
void seedOneLesson(Services& s, testsupport::SimFS& fs) {
  learningHooks hooks;
  hooks.ops = fs.Ops();
  auto l = s.load(kDir, hooks);
  EXPECT_OK(l->AddLesson(core::Context::Background(), "Use metric units", "").err);
}

TEST(PowerLoss, AddingALesson) {
  cutEverywhere("add", seedOneLesson, [](Services& s, learningHooks hooks) {
    auto l = s.load(kDir, hooks);
    (void)l->AddLesson(core::Context::Background(), "Prefer primary sources", "topic:law");
  });
}

TEST(PowerLoss, RemovingALesson) {
  cutEverywhere("delete", seedOneLesson, [](Services& s, learningHooks hooks) {
    auto ids = s.pointLessonIDs();
    ASSERT_EQ(ids.size(), 1u);
    auto l = s.load(kDir, hooks);
    (void)l->DeleteLesson(*ids.begin());
  });
}

TEST(PowerLoss, LoadingWithMigration) {
  auto seedV1 = [](Services& s, testsupport::SimFS& fs) {
    seedOneLesson(s, fs);
    std::string raw = *fs.Read(std::string(kDir) + "/learning.json");
    raw.replace(raw.find("\"schema_version\": 2"), 19, "\"schema_version\": 1");
    fs.Seed(std::string(kDir) + "/learning.json", raw);
  };
  cutEverywhere("load", seedV1, [](Services& s, learningHooks hooks) {
    auto l = s.load(kDir, hooks);
    // A change right after the load runs into the same cut.
    (void)l->AddLesson(core::Context::Background(), "Prefer primary sources", "");
  });
}

// The marker is flushed with its folder before the vector store is touched:
// a cut right after the upsert, when neither the save nor the restore can
// run, leaves a marker that survives the power loss.
TEST(PowerLoss, MarkerSurvivesACutAfterTheVectorStoreStep) {
  Services s;
  ASSERT_OK(s.Start());
  testsupport::SimFS fs;
  learningHooks hooks;
  hooks.ops = fs.Ops();
  auto l = s.load(kDir, hooks);
  l->hooks.writeJSON = [&](const std::string&, const learningDisk&, mode_t) {
    fs.failFrom = fs.Steps() + 1;
    s.qdrant_->FailWith(Q::kDeletePoints, 0, 500, "power cut");
    return core::NewError("power cut");
  };
  ASSERT_ERR(l->AddLesson(core::Context::Background(), "Prefer primary sources", "").err);
  EXPECT_EQ(s.pointLessonIDs().size(), 1u);
  fs.PowerLoss();
  fs.failFrom.reset();
  EXPECT_TRUE(fs.Read(std::string(kDir) + "/learning_unhealthy.json").has_value());
  EXPECT_ERR(s.load(kDir, hooks)->PersistenceError());
}

}  // namespace
}  // namespace vemo::learning
