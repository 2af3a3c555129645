// A small hand-made capability list for the guide's tests: screens, the
// Work question box, a control heading nine others, settings, an answering
// preference, a walkthrough step, a route, and the entries of the built-in
// "language" and "add-knowledge" intents.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/error.h"

namespace vemo::server::testing {

using appmanifest::Entry;

// Builds a new vector on each call, so a test may change its copy freely. The list is put together
// in three parts: five leading entries, nine generated controls and eleven mixed ones, 25 in all.
// A test that relies on positions or totals is affected by any entry added here.
inline std::vector<Entry> guideEntries() {
  std::vector<Entry> e = {
      {.ID = "screen/settings",
       .Kind = "screen",
       .Name = "Settings",
       .Screen = "settings",
       .ScreenLabel = "Settings",
       .Section = "Main navigation",
       .Selector = "#nav-settings",
       .Does = "Everything you can set."},
      {.ID = "screen/kb",
       .Kind = "screen",
       .Name = "Knowledge base",
       .Screen = "kb",
       .ScreenLabel = "Knowledge base",
       .Selector = "#kb",
       .Does = "Every document in your library.",
       .Live = {"library"}},
      {.ID = "screen/learning",
       .Kind = "screen",
       .Name = "Teach VE MO",
       .Screen = "learning",
       .ScreenLabel = "Teach VE MO",
       .Section = "Main navigation",
       .Selector = "#nav-learning"},
      {.ID = "control/vemo-question",
       .Kind = "control",
       .Name = "Ask a question about your sources",
       .Screen = "chat",
       .ScreenLabel = "Work",
       .Selector = "#vemo-question",
       .Does = "Write a question."},
      {.ID = "control/appearance",
       .Kind = "control",
       .Name = "Appearance",
       .Screen = "settings",
       .ScreenLabel = "Settings",
       .Selector = "#appearance",
       .Does = "How the app looks."},
  };
  // Each name becomes a control whose Section is "Appearance", the Name of the heading control
  // above; that shared text is what ties them together. The walkthrough step and the route further
  // down use the same Section but other kinds, so counting by section alone gives 11, while
  // counting controls gives these 9.
  const char* held[] = {"Theme",   "Interface size", "Contrast", "Font",  "Motion",
                        "Density", "Accent",         "Icons",    "Sounds"};
  int i = 0;
  for (const char* name : held) {
    // The counter goes up here and is read again for the Selector. Braced initializers run in
    // order, so both get the same number: "Theme" becomes control/appearance-1 with #appearance-1,
    // and "Sounds" ends at 9.
    e.push_back({.ID = "control/appearance-" + std::to_string(++i),
                 .Kind = "control",
                 .Name = name,
                 .Screen = "settings",
                 .ScreenLabel = "Settings",
                 .Section = "Appearance",
                 .Selector = "#appearance-" + std::to_string(i)});
  }
  // These entries differ on purpose-relevant fields: the answer-writing model has no Screen, the
  // import pace has a Screen but no Selector, the route has no ScreenLabel, and the unplaced role
  // has no place at all. Filling in a blank field takes that situation away from the tests.
  std::vector<Entry> more = {
      {.ID = "tour_step/settings/appearance",
       .Kind = "tour_step",
       .Name = "Appearance step",
       .Screen = "settings",
       .ScreenLabel = "Settings",
       .Section = "Appearance"},
      {.ID = "route/get-api-status",
       .Kind = "route",
       .Name = "GET /api/status",
       .Screen = "settings",
       .Section = "Appearance"},
      {.ID = "setting/gen-model",
       .Kind = "setting",
       .Name = "Answer-writing model",
       .Section = "settings file (config.json)",
       .Default = "qwen2.5:3b",
       .SettingKey = "gen_model",
       .Live = {"local_ai"}},
      {.ID = "setting/import-pace",
       .Kind = "setting",
       .Name = "Import pace",
       .Screen = "settings",
       .ScreenLabel = "Settings",
       .Section = "Advanced",
       .SettingKey = "import_pace_factor"},
      {.ID = "policy_setting/evidence-mode",
       .Kind = "policy_setting",
       .Name = "Evidence mode",
       .Screen = "learning",
       .ScreenLabel = "Teach VE MO",
       .Section = "Answering",
       .Values = {"guided", "open"},
       .Default = "guided",
       .SettingKey = "evidence_mode"},
      {.ID = "tour_step/learning/your-review-inbox",
       .Kind = "tour_step",
       .Name = "Your review inbox",
       .Screen = "learning",
       .ScreenLabel = "Teach VE MO",
       .Section = "Walkthrough",
       .Selector = "#reviewPatterns"},
      {.ID = "quick_action/add-instruction",
       .Kind = "quick_action",
       .Name = "Add instruction",
       .Screen = "chat",
       .ScreenLabel = "Work",
       .Section = "Quick actions",
       .Selector = "#add-instruction"},
      {.ID = "control/thoughtglyph",
       .Kind = "control",
       .Name = "Show ready instructions",
       .Screen = "chat",
       .ScreenLabel = "Work",
       .Section = "Ready instructions",
       .Selector = "#thoughtGlyph"},
      {.ID = "control/workingknowledgebuilder",
       .Kind = "control",
       .Name = "Working Knowledge builder",
       .Screen = "learning",
       .ScreenLabel = "Teach VE MO",
       .Section = "Build",
       .Selector = "#wkb"},
      {.ID = "screen/add",
       .Kind = "screen",
       .Name = "Add sources",
       .Screen = "add",
       .ScreenLabel = "Add sources",
       .Section = "Main navigation",
       .Selector = "#nav-add"},
      {.ID = "model_role/nowhere", .Kind = "model_role", .Name = "Unplaced role"},
  };
  // Appending keeps the order, so "screen/settings" stays first and "model_role/nowhere" stays
  // last.
  e.insert(e.end(), more.begin(), more.end());
  return e;
}

// Wraps the entries as a successful load: a schema version, the list and no error. The default
// argument is evaluated per call, so two calls never share a vector. The entries end up behind a
// pointer to const, so a test that wants a different list must change the vector before passing it
// in.
inline appmanifest::Loaded guideList(std::vector<Entry> entries = guideEntries()) {
  appmanifest::Loaded l;
  l.List.SchemaVersion = 1;
  l.List.Entries = std::make_shared<const std::vector<Entry>>(std::move(entries));
  return l;
}

// Stands for a load that failed: only Err is set and List stays as constructed. Code under test
// has to look at Err before it reads the entries.
inline appmanifest::Loaded failedList() {
  appmanifest::Loaded l;
  l.Err = core::NewError("the generated app capability list is unreadable: broken");
  return l;
}

}  // namespace vemo::server::testing
