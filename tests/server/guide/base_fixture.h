// What the tests of the base readings, coverage and refusals share: the
// hand-made capability list with the entries those replies open, readings
// of a base built by hand, and resolutions of a given kind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_base.h"
#include "tests/server/guide/fixture.h"

namespace vemo::server::testing {

// Copies the shared entries from guideEntries and appends four more, so tests that use guideList
// directly don't see the additions. The new entries come last, after "model_role/nowhere".
inline appmanifest::Loaded baseList() {
  std::vector<Entry> e = guideEntries();
  e.push_back({.ID = "setting/ollama-url",
               .Kind = "setting",
               .Name = "Local AI address",
               .Screen = "settings",
               .ScreenLabel = "Settings",
               .Section = "Advanced",
               .Selector = "#ollama-url",
               .SettingKey = "ollama_url"});
  e.push_back({.ID = "control/settings-models",
               .Kind = "control",
               .Name = "Models",
               .Screen = "settings",
               .ScreenLabel = "Settings",
               .Section = "Models",
               .Selector = "#settings-models"});
  // This entry and the next carry no Section, unlike the two settings entries above, so a reply
  // that builds a path from the section has to cope with an empty one.
  e.push_back({.ID = "control/jobstoggle",
               .Kind = "control",
               .Name = "Jobs",
               .Screen = "add",
               .ScreenLabel = "Add sources",
               .Selector = "#jobs-toggle"});
  e.push_back({.ID = "control/answerconnected",
               .Kind = "control",
               .Name = "Answer with Connected AI",
               .Screen = "chat",
               .ScreenLabel = "Work",
               .Selector = "#answer-connected"});
  // guideList takes the vector over, so e must not be used after this.
  return guideList(std::move(e));
}

// Makes a resolution of kind "base" without running the resolver. With only an id given, the focus
// list and the subject stay empty, which stands for a question that named neither.
inline appmanifest::Resolution readingOf(std::string id, std::vector<std::string> focus = {},
                                         std::string subject = "") {
  appmanifest::Resolution r;
  r.Kind = "base";
  // Reading starts out empty and has to be created before its ID can be set.
  r.Reading.emplace();
  r.Reading->ID = std::move(id);
  r.Focus = std::move(focus);
  r.Subject = std::move(subject);
  return r;
}

// A read library of n sources with the given passages and filing, and read
// notes with nothing in them.
inline ZUBase readBase(int64_t sources, int64_t passages) {
  ZUBase b;
  b.LibraryRead = true;
  b.Sources = sources;
  b.Passages = passages;
  b.Collections.emplace();
  b.Perspectives.emplace();
  b.Newest.emplace();
  b.NotesRead = true;
  b.ApprovalsRead = true;
  return b;
}

// Keeps the reply's own order and any duplicates, so a test can compare the whole list at once. A
// reply without facts gives an empty list.
inline std::vector<std::string> factTexts(const ZUReply& r) {
  std::vector<std::string> out;
  for (const ZUFact& f : r.Facts) out.push_back(f.Text);
  return out;
}

// One label per candidate, in reply order. Position i here is the same card as position i in
// cardTargets and cardKinds.
inline std::vector<std::string> cardLabels(const ZUReply& r) {
  std::vector<std::string> out;
  for (const ZUCandidate& c : r.Candidates) out.push_back(c.Label);
  return out;
}

// A card without a target still adds an empty string, which keeps the positions in step with
// cardLabels.
inline std::vector<std::string> cardTargets(const ZUReply& r) {
  std::vector<std::string> out;
  for (const ZUCandidate& c : r.Candidates) out.push_back(c.Target);
  return out;
}

// Gives the kinds in card order, so a test can check which kinds are offered and which comes
// first.
inline std::vector<std::string> cardKinds(const ZUReply& r) {
  std::vector<std::string> out;
  for (const ZUCandidate& c : r.Candidates) out.push_back(c.Kind);
  return out;
}

}  // namespace vemo::server::testing
