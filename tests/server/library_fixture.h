// A served Server whose indexing engine really imports: the Qdrant and
// Ollama stand-ins (embedding model of kLibraryDim), a manifest in the
// temporary state folder, a fake learning store, and helpers for the
// library routes: JSON and multipart requests (generated while sent, with
// or without Content-Length), job waits, staging-folder and manifest looks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/llm/llm.h"
#include "internal/platform/walk.h"
#include "internal/server/jobs_json.h"
#include "internal/store/store.h"
#include "tests/server/harness.h"
#include "tests/server/job_fixture.h"
#include "tests/support/assertions.h"

namespace vemo::server::testing {

inline constexpr size_t kLibraryDim = 64;

// ollamaAddr: where the model server's stand-in listens (empty: a port the
// kernel picks).
inline HarnessOptions libraryHarnessOptions(std::function<void(config::Config&)> configure,
                                            const std::string& ollamaAddr = "") {
  HarnessOptions o;
  if (!ollamaAddr.empty()) o.ollama.Addr = ollamaAddr;
  o.collection = false;
  o.serve = false;
  o.ollama.Installed = demo::OllamaStandIn::DefaultModels(static_cast<int64_t>(kLibraryDim));
  o.configure = [configure](config::Config& c) {
    c.VectorDim = static_cast<int64_t>(kLibraryDim);
    c.CrawlMaxPages = 20;
    if (configure) configure(c);
  };
  return o;
}

// One multipart part: a file (filename set) or a form field.
struct UploadPart {
  std::string name;      // form field name ("file" for files)
  std::string filename;  // empty for a field
  std::string body;
  std::string disposition;  // when set, sent instead of the built one
};

class LibraryHarness {
 public:
  explicit LibraryHarness(std::function<void(config::Config&)> configure = nullptr,
                          const std::string& ollamaAddr = "")
      : h(libraryHarnessOptions(std::move(configure), ollamaAddr)) {
    EXPECT_OK(h.qdrant->CreateCollection("vemo", kLibraryDim));
    indexer::Indexer& ix = *h.srv->Indexer;
    llm::ClientOptions lo;
    lo.Warmup = false;
    ix.LLM = std::make_shared<llm::Client>(h.ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
    ix.Store = std::make_shared<store::Client>(h.qdrant->URL(), "vemo");
    ix.ChunkTokens = 100;
    ix.ImportMode = "fast";
    notes = std::make_shared<FakePatternStore>();
    h.srv->Learning = notes;
    h.srv->zuNotice = [this](const core::Context&, std::string_view kind, std::string_view what,
                             std::string_view detail) {
      std::lock_guard l(noticeMu);
      notices.push_back(std::string(kind) + "|" + std::string(what) + "|" + std::string(detail));
      return core::Error();
    };
  }

  void serve() { h.Serve(); }

  std::string dataDir() const { return h.dir.path(); }
  indexer::Manifest& manifest() { return *h.manifest; }
  store::Client& store() { return *h.srv->Indexer->Store; }

  core::Result<testsupport::RawResponse> post(std::string_view path, std::string_view json) const {
    return h.send("POST", path, json);
  }

  // The job snapshot an answer carries.
  static jobResponse jobOf(const testsupport::RawResponse& r) {
    jobResponse j;
    EXPECT_OK(core::json::Unmarshal(r.Body, j)) << r.Body;
    return j;
  }
  // Waits until the job with this id ended; its last snapshot.
  jobResponse wait(int64_t id) {
    for (int i = 0; i < 30000; ++i) {
      for (auto& j : h.srv->jobsSnapshot()) {
        if (j.ID == id && j.Status != "running") return j;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }
  // Waits until the job's snapshot satisfies pred (30 s at most).
  template <class Pred>
  jobResponse until(int64_t id, Pred pred) {
    for (int i = 0; i < 30000; ++i) {
      for (auto& j : h.srv->jobsSnapshot()) {
        if (j.ID == id && pred(j)) return j;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "job " << id << " never reached the awaited state";
    return {};
  }
  // Posts and waits for the job the answer names (the answer must be 200).
  jobResponse run(std::string_view path, std::string_view json) {
    auto r = post(path, json);
    EXPECT_OK(r);
    if (!r) return {};
    EXPECT_EQ(r->Status, 200) << r->Body;
    return wait(jobOf(*r).ID);
  }

  // A multipart body with boundary "BOUNDARY".
  static std::string multipart(const std::vector<UploadPart>& parts) {
    std::string b;
    for (const auto& p : parts) {
      b += "--BOUNDARY\r\n";
      if (!p.disposition.empty()) {
        b += "Content-Disposition: " + p.disposition + "\r\n";
      } else if (!p.filename.empty()) {
        b += "Content-Disposition: form-data; name=\"" + p.name + "\"; filename=\"" + p.filename + "\"\r\n";
      } else {
        b += "Content-Disposition: form-data; name=\"" + p.name + "\"\r\n";
      }
      b += "\r\n" + p.body + "\r\n";
    }
    b += "--BOUNDARY--\r\n";
    return b;
  }
  core::Result<testsupport::RawResponse> upload(const std::vector<UploadPart>& parts) const {
    return h.raw("POST", "/api/upload", h.host(),
                 "Origin: http://" + h.host() + "\r\nContent-Type: multipart/form-data; boundary=BOUNDARY\r\n",
                 multipart(parts));
  }

  // Sends an upload whose body is produced piece by piece by next (each
  // piece valid until the next call; an empty piece ends it), with
  // Content-Length length when given, else chunked. Sending stops at the
  // first failure (the server may answer early).
  core::Result<testsupport::RawResponse> uploadStream(const std::function<std::string_view()>& next,
                                                      std::optional<int64_t> length) const {
    auto c = testsupport::RawConn::Dial(h.port, 60s);
    if (!c) return std::unexpected(c.error());
    c->SetTimeout(60s);
    std::string head = "POST /api/upload HTTP/1.1\r\nHost: " + h.host() + "\r\nConnection: close\r\nOrigin: http://" +
                       h.host() + "\r\nContent-Type: multipart/form-data; boundary=BOUNDARY\r\n";
    head += length ? "Content-Length: " + std::to_string(*length) + "\r\n" : "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    if (auto err = c->Send(head)) return std::unexpected(err);
    while (true) {
      std::string_view piece = next();
      if (piece.empty()) break;
      if (!length && c->Send(fmt::format("{:x}\r\n", piece.size()))) break;
      if (c->Send(piece)) break;
      if (!length && c->Send("\r\n")) break;
    }
    if (!length) (void)c->Send("0\r\n\r\n");
    return c->ReadResponse();
  }

  // Names of the staging folders under <data>/imports.
  std::vector<std::string> stagingFolders() const {
    std::vector<std::string> out;
    for (const auto& e : platform::ReadDir(h.dir / "imports").entries) out.push_back(e.Name());
    return out;
  }

  std::vector<std::string> noticesSeen() {
    std::lock_guard l(noticeMu);
    return notices;
  }

  Harness h;
  std::shared_ptr<FakePatternStore> notes;
  std::mutex noticeMu;
  std::vector<std::string> notices;
};

// The JSON answer of a GET (or of a POST with an empty object), checked for
// 200; null when it did not come.
inline core::json::Value routeAnswerJSON(const LibraryHarness& lib, std::string_view method, std::string_view path) {
  auto r = lib.h.send(std::string(method), path, method == "POST" ? "{}" : "");
  EXPECT_OK(r);
  core::json::Value v;
  if (r) {
    EXPECT_EQ(r->Status, 200) << r->Body;
    EXPECT_OK(core::json::Unmarshal(r->Body, v)) << r->Body;
  }
  return v;
}

// The card of the cut import id in a GET /api/imports/interrupted answer.
inline const core::json::Value* cutImportCard(const core::json::Value& list, std::string_view id) {
  const core::json::Value* imports = list.Find("imports");
  if (imports == nullptr || !imports->IsArray()) return nullptr;
  for (const core::json::Value& c : imports->Items()) {
    const core::json::Value* cid = c.Find("id");
    if (cid != nullptr && cid->IsString() && cid->String() == id) return &c;
  }
  return nullptr;
}

}  // namespace vemo::server::testing
