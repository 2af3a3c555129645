// Reading the embedded capability list: parsed and indexed once per process.
#include <memory>
#include <string_view>

#include "internal/appmanifest/appmanifest.h"
#include "internal/appmanifest/index.h"
#include "internal/core/json.h"
#include "internal/core/sync.h"

namespace vemo::appmanifest {

// The bytes of capabilities.json, written into a generated source by the build.
extern const unsigned char kCapabilitiesBytes[];
// The array above is declared without a bound, so sizeof cannot measure it and the length has to
// come as a symbol of its own.
extern const std::size_t kCapabilitiesBytesSize;

namespace {

// Parse target that holds the entries by value; parseDocument moves them into the shared,
// read-only vector that a Manifest carries.
struct document {
  int64_t SchemaVersion = 0;
  std::vector<std::string> GeneratedFrom;
  std::vector<Entry> Entries;
};

}  // namespace
}  // namespace vemo::appmanifest

namespace vemo::core::json {

// The specialization has to sit in the namespace of the primary template and be declared before
// the Unmarshal call further down that uses it, which is why appmanifest is closed and opened
// again around it.
template <>
struct Record<appmanifest::Entry> {
  static constexpr std::string_view Name = "Entry";
  static auto Fields() {
    using T = appmanifest::Entry;
    return std::tuple{Field("id", &T::ID),
                      Field("kind", &T::Kind),
                      Field("name", &T::Name),
                      Field("aliases", &T::Aliases, OmitEmpty),
                      Field("screen", &T::Screen, OmitEmpty),
                      Field("screen_label", &T::ScreenLabel, OmitEmpty),
                      Field("section", &T::Section, OmitEmpty),
                      Field("selector", &T::Selector, OmitEmpty),
                      Field("does", &T::Does, OmitEmpty),
                      Field("note", &T::Note, OmitEmpty),
                      Field("values", &T::Values, OmitEmpty),
                      Field("default", &T::Default, OmitEmpty),
                      Field("setting_key", &T::SettingKey, OmitEmpty),
                      Field("endpoint", &T::Endpoint, OmitEmpty),
                      Field("live", &T::Live, OmitEmpty),
                      Field("source", &T::Source)};
  }
};

template <>
struct Record<appmanifest::document> {
  static constexpr std::string_view Name = "Manifest";
  static auto Fields() {
    using T = appmanifest::document;
    return std::tuple{Field("schema_version", &T::SchemaVersion), Field("generated_from", &T::GeneratedFrom),
                      Field("entries", &T::Entries)};
  }
};

}  // namespace vemo::core::json

namespace vemo::appmanifest {

namespace {

// The kept result of the one load of the embedded document.
struct loadedState {
  // Guards the two fields below: both are written inside Do, so readers look at them only once
  // Done() holds.
  core::Once once;
  // Holds the error as well, so a failed load is kept and not tried again.
  Loaded result;
  // Stays null when the load failed.
  std::shared_ptr<const index> idx;
};

// A function-local static is built on first use, with thread-safe initialization, so callers don't
// depend on the order in which globals are set up.
loadedState& loaded() {
  static loadedState s;
  return s;
}

}  // namespace

std::string_view embeddedDocument() {
  return {reinterpret_cast<const char*>(kCapabilitiesBytes), kCapabilitiesBytesSize};
}

// Fills into even when parsing fails, so the returned error must be checked before the list is
// used. Entries is a non-null pointer afterwards, possibly to an empty vector.
core::Error parseDocument(std::string_view bytes, Manifest& into) {
  document doc;
  core::Error err = core::json::Unmarshal(bytes, doc);
  into.SchemaVersion = doc.SchemaVersion;
  into.GeneratedFrom = std::move(doc.GeneratedFrom);
  into.Entries = std::make_shared<const std::vector<Entry>>(std::move(doc.Entries));
  return err;
}

// Writes *builtIndex only on success; pass null to skip building an index.
Loaded loadFrom(std::string_view bytes, std::shared_ptr<const index>* builtIndex) {
  Loaded out;
  if (core::Error err = parseDocument(bytes, out.List)) {
    out.Err = core::Errorf("the generated app capability list is unreadable: {}", err);
    return out;
  }
  if (out.List.SchemaVersion != SchemaVersion) {
    out.Err = core::Errorf("the generated app capability list is version {}, this build expects {}",
                           out.List.SchemaVersion, SchemaVersion);
    return out;
  }
  if (builtIndex) *builtIndex = newIndex(out.List);
  return out;
}

Loaded Load() {
  loadedState& s = loaded();
  s.once.Do([&s] { s.result = loadFrom(embeddedDocument(), &s.idx); });
  return s.result;
}

bool sharedIndexBuilt() {
  loadedState& s = loaded();
  return s.once.Done() && s.idx != nullptr;
}

std::shared_ptr<const index> indexFor(const Manifest& manifest) {
  loadedState& s = loaded();
  // Done() is tested first because the other fields are written during the load. Comparing the
  // Entries pointers, not their contents, proves that the kept index points into this very list. A
  // list with equal entries in another vector gets its own index, built anew on each call.
  if (s.once.Done() && s.idx && manifest.Count() > 0 && manifest.Count() == s.result.List.Count() &&
      manifest.Entries == s.result.List.Entries)
    return s.idx;
  return newIndex(manifest);
}

// Scans in list order and returns a copy, so with duplicate ids the first one wins.
std::optional<Entry> Manifest::Find(std::string_view id) const {
  if (!Entries) return std::nullopt;
  for (const Entry& e : *Entries) {
    if (e.ID == id) return e;
  }
  return std::nullopt;
}

}  // namespace vemo::appmanifest
