#include "tools/standins/standin_extras.h"

#include <cctype>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/platform/walk.h"
#include "tests/support/standin.h"

namespace vemo::standins {
namespace {

constexpr std::string_view kSnapshotSuffix = ".snapshot";

httpclient::Client localClient() {
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  o.Timeout = std::chrono::seconds(60);
  return httpclient::Client(o);
}

// The collections q holds, by its own listing route.
core::Result<std::vector<std::string>> collectionNames(const testsupport::QdrantStandIn& q, const std::string& apiKey) {
  httpclient::Request req;
  req.URL = q.URL() + "/collections";
  if (!apiKey.empty()) req.Headers.Set("api-key", apiKey);
  auto resp = localClient().Do(core::Context::Background(), req);
  if (!resp) return std::unexpected(resp.error());
  auto v = testsupport::ParseJSONExact(resp->Body);
  if (!v) return std::unexpected(v.error());
  std::vector<std::string> names;
  const core::json::Value* result = v->Find("result");
  const core::json::Value* list = result ? result->Find("collections") : nullptr;
  if (list == nullptr || !list->IsArray()) return names;
  for (const core::json::Value& c : list->Items()) {
    if (const core::json::Value* n = c.Find("name"); n && n->IsString()) names.push_back(n->String());
  }
  return names;
}

}  // namespace

core::Error restoreQdrantStorage(testsupport::QdrantStandIn& q, const std::string& storage, const std::string& apiKey) {
  platform::DirEntries dir = platform::ReadDir(storage);
  // A missing folder means nothing has been saved yet and counts as success; any other listing
  // error is returned.
  if (dir.err) return dir.err.Is(core::ErrNotExist) ? core::Error{} : dir.err;
  const httpclient::Client client = localClient();
  for (const platform::DirEntry& e : dir.entries) {
    const std::string& file = e.Name();
    // A file named just ".snapshot" would give an empty collection name, so it is passed over.
    // From "docs.snapshot" the 9 characters of the suffix are cut, which leaves "docs".
    if (e.IsDir() || !file.ends_with(kSnapshotSuffix) || file.size() == kSnapshotSuffix.size()) continue;
    const std::string name = file.substr(0, file.size() - kSnapshotSuffix.size());
    httpclient::Request req;
    req.Method = "PUT";
    req.URL = q.URL() + "/collections/" + name + "/snapshots/recover";
    req.Headers.Set("Content-Type", "application/json");
    if (!apiKey.empty()) req.Headers.Set("api-key", apiKey);
    core::json::Value body = core::json::Value::NewRecord();
    body.Set("location", "file://" + core::filepath::Join(storage, file));
    req.Body = testsupport::EncodeJSON(body);
    auto resp = client.Do(core::Context::Background(), req);
    if (!resp) return core::Errorf("load collection {}: {}", name, resp.error());
    if (resp->StatusCode >= 300) {
      return core::Errorf("load collection {}: status {}: {}", name, resp->StatusCode, core::TrimSpace(resp->Body));
    }
  }
  return {};
}

core::Error persistQdrantStorage(const testsupport::QdrantStandIn& q, const std::string& storage,
                                 const std::string& apiKey) {
  // The names are fetched before the folder is touched, so a failed listing leaves the earlier
  // snapshots as they were.
  auto names = collectionNames(q, apiKey);
  if (!names) return core::Errorf("list collections: {}", names.error());
  if (core::Error err = platform::MkdirAll(storage, 0755)) return err;
  std::set<std::string> kept;
  for (const std::string& name : *names) {
    const std::string file = name + std::string(kSnapshotSuffix);
    const std::string staged = core::filepath::Join(storage, ".staged-" + file);
    // The snapshot first goes to a staged name, so a failed save does not touch the collection's
    // existing file.
    if (core::Error err = q.SaveSnapshot(name, staged, 0)) return core::Errorf("save collection {}: {}", name, err);
    // The staged file is removed before the result of the read is checked, so that a failed read
    // does not leave it behind.
    auto bytes = platform::ReadFile(staged);
    (void)platform::Remove(staged);
    if (!bytes) return core::Errorf("save collection {}: {}", name, bytes.error());
    if (core::Error err =
            persist::writeFile(core::filepath::Join(storage, file), *bytes, 0600, persist::osFileOps())) {
      return core::Errorf("save collection {}: {}", name, err);
    }
    kept.insert(file);
  }
  // Stale files go last, once every collection has been written: an early return above therefore
  // deletes no earlier snapshot. This removes the files of collections that no longer exist, and
  // also staged files left by an interrupted run, since their names carry the same suffix.
  platform::DirEntries dir = platform::ReadDir(storage);
  for (const platform::DirEntry& e : dir.entries) {
    if (!e.IsDir() && e.Name().ends_with(kSnapshotSuffix) && !kept.contains(e.Name())) {
      (void)platform::Remove(core::filepath::Join(storage, e.Name()));
    }
  }
  return {};
}

namespace {

// The lower-cased words of four letters or more.
std::set<std::string> contentWords(std::string_view text) {
  // A set, so a repeated word counts once. "How does Go's parser work?" gives "does", "parser" and
  // "work"; the apostrophe splits "Go's" into two words that are too short.
  std::set<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 4) out.insert(word);
    word.clear();
  };
  for (char c : text) {
    // The cast matters: a plain char may be negative, which isalnum and tolower do not accept.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      flush();
    }
  }
  // A word that runs to the end of the text has no separator after it to store it.
  flush();
  return out;
}

// The retrieval judge's verdict: sufficient when a passage shares two
// content words with the question.
std::optional<std::string> judgeRetrieval(std::string_view prompt) {
  constexpr std::string_view head = "Question: ";
  constexpr std::string_view passagesMark = "\nPassages:\n";
  // The ending is matched without trimming. No value means that this is not a judge prompt, and
  // the caller goes on to its other cases.
  if (!prompt.starts_with(head) || !prompt.ends_with("Can these passages answer the question?")) return std::nullopt;
  const size_t mark = prompt.find(passagesMark);
  if (mark == std::string_view::npos) return std::nullopt;
  // The opening words hold no line feed, so the mark cannot lie inside them and the length cannot
  // underflow.
  const std::set<std::string> asked = contentWords(prompt.substr(head.size(), mark - head.size()));
  std::string_view passages = prompt.substr(mark + passagesMark.size());
  bool sufficient = false;
  // Words are counted line by line and do not add up across lines. For "Which port does the server
  // use?", the line "The server listens on port 80" shares "server" and "port", which is enough.
  while (!passages.empty() && !sufficient) {
    const size_t end = passages.find('\n');
    const std::string_view line = passages.substr(0, end);
    int shared = 0;
    for (const std::string& w : contentWords(line)) shared += asked.contains(w) ? 1 : 0;
    sufficient = shared >= 2;
    passages = end == std::string_view::npos ? std::string_view() : passages.substr(end + 1);
  }
  return sufficient ? R"({"sufficient": true, "better_query": ""})" : R"({"sufficient": false, "better_query": ""})";
}

}  // namespace

testsupport::OllamaStandIn::GenerateReply citingWriterAnswer(const testsupport::OllamaStandIn::GenerateCall& call) {
  using Reply = testsupport::OllamaStandIn::GenerateReply;
  std::string_view prompt = call.Prompt;
  // This has to come before the Format test below, which would send a judge call that asks for a
  // format to the default answer.
  if (auto verdict = judgeRetrieval(prompt)) return Reply::WithText(*verdict);
  const size_t passages = prompt.find("\nPassages:\n[1] (");
  if (!call.Format.empty() || passages == std::string_view::npos ||
      !core::TrimSpace(prompt).ends_with("\nAnswer:")) {
    return Reply::WithText(testsupport::OllamaStandIn::DefaultAnswer(call));
  }
  // "[1] (<title> — <section> · <basis>) <text>\n\n"
  std::string_view rest = prompt.substr(passages + std::string_view("\nPassages:\n[1] (").size());
  const size_t basis = rest.find(" · ");
  // The search starts at the " · " so that a bracket in the title does not end the label early: in
  // "Guide (old) — Setup · manual) Text" the first ") " belongs to the title.
  const size_t close = rest.find(") ", basis == std::string_view::npos ? 0 : basis);
  if (close == std::string_view::npos) return Reply::WithText(testsupport::OllamaStandIn::DefaultAnswer(call));
  std::string_view text = rest.substr(close + 2);
  text = text.substr(0, text.find("\n\n"));
  // The first sentence: up to the first full stop, question or exclamation
  // mark that ends the text or is followed by white space.
  size_t end = text.size();
  // In "Version 1.5 is out. Try it." the stop in "1.5" is followed by a digit and is passed over,
  // so the cut falls after "out.". With no such mark the whole passage is the sentence.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n')) {
      end = i + 1;
      break;
    }
  }
  std::string sentence(core::TrimSpace(text.substr(0, end)));
  for (char& c : sentence) {
    if (c == '\n') c = ' ';
  }
  if (sentence.empty()) return Reply::WithText(testsupport::OllamaStandIn::DefaultAnswer(call));
  // The marker goes inside the sentence, before its closing mark.
  const char last = sentence.back();
  // "Port 80 is open." becomes "Port 80 is open [1].", with the mark taken off and put back after
  // the marker.
  if (last == '.' || last == '!' || last == '?') {
    sentence.pop_back();
    return Reply::WithText(sentence + " [1]" + last);
  }
  return Reply::WithText(sentence + " [1]");
}

}  // namespace vemo::standins
