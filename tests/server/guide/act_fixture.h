// A served Server for the guide's acting routes: the knowledge harness (the
// Qdrant, Ollama and OpenAI stand-ins, a real manifest and learning store,
// the session's clock) with the embedded capability list, the website
// stand-in reached through the crawl network's resolver, and helpers that
// add documents about a subject, read the ledger and run the three presses
// of the approval routes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/server/guide/zu_fetch.h"
#include "internal/server/guide/zu_model.h"
#include "internal/server/guide/zu_record.h"
#include "tests/server/knowledge_fixture.h"
#include "tests/support/website_standin.h"

namespace vemo::server::testing {

// The question whose reply names the documents holding rent-cap passages
// (a coverage reading: one fact per document, at most five).
inline constexpr std::string_view kRentQuestion = "which documents cover rent caps";

class ActHarness {
 public:
  // configure, when set, changes the server's configuration before it is built.
  explicit ActHarness(std::function<void(config::Config&)> configure = nullptr) : k(std::move(configure)) {
    auto w = testsupport::WebsiteStandIn::Start();
    EXPECT_OK(w);
    if (w) web = std::move(*w);
    k.h.srv->crawlNet.resolve = web->Resolver();
    k.h.srv->crawlNet.allowForTest = web->Address();
  }

  Server& srv() { return *k.h.srv; }

  // A document whose passages are about rent caps.
  StoredDoc addRentDoc(const std::string& name, const std::string& title) {
    return k.addDoc(name, title, {"Rent caps limit how much rent may rise each year for " + name + "."}, std::nullopt);
  }
  void setCollection(const std::string& id, const std::string& collection) {
    auto r = k.h.manifest->Get(id);
    ASSERT_TRUE(r.has_value());
    r->Collection = collection;
    ASSERT_OK(k.h.manifest->Record(*r));
  }
  void configureConnected() { ASSERT_OK(srv().Connected->Configure(kOpenAIKey, "")); }

  std::vector<ZURecord> ledger() { return srv().zuRecords()->List(); }

  template <class T>
  core::Result<testsupport::RawResponse> post(std::string_view path, const T& body) {
    return k.send("POST", path, core::json::Marshal(body).value());
  }
  template <class T>
  static T decode(const testsupport::RawResponse& r) {
    T v;
    EXPECT_OK(core::json::Unmarshal(r.Body, v)) << r.Body;
    return v;
  }

  // POST /api/zu/connected for the question: the preview (a failed test
  // when the answer is not a 200 preview).
  ZUModelRequest preview(std::string_view question) {
    auto r = post("/api/zu/connected", zuConnectedRequest{.Question = std::string(question)});
    EXPECT_OK(r);
    if (!r) return {};
    EXPECT_EQ(r->Status, 200) << r->Body;
    auto out = decode<zuConnectedResponse>(*r);
    EXPECT_TRUE(out.NeedsConnectedApproval && out.Preview) << r->Body;
    return out.Preview.value_or(ZUModelRequest{});
  }
  core::Result<testsupport::RawResponse> send(std::string_view question, std::string_view token) {
    return post("/api/zu/connected", zuConnectedRequest{.Question = std::string(question),
                                                        .Decision = "",
                                                        .AllowConnected = true,
                                                        .ApprovalToken = std::string(token)});
  }
  ZUFetchPreview fetchPreview(std::string_view address) {
    auto r = post("/api/zu/fetch", zuFetchRequest{.Address = std::string(address)});
    EXPECT_OK(r);
    if (!r) return {};
    EXPECT_EQ(r->Status, 200) << r->Body;
    auto out = decode<zuFetchResponse>(*r);
    EXPECT_TRUE(out.NeedsApproval && out.Preview) << r->Body;
    return out.Preview.value_or(ZUFetchPreview{});
  }
  core::Result<testsupport::RawResponse> fetchRead(std::string_view address, std::string_view token) {
    return post("/api/zu/fetch", zuFetchRequest{.Address = std::string(address),
                                                .Decision = "",
                                                .AllowFetch = true,
                                                .ApprovalToken = std::string(token)});
  }

  std::unique_ptr<testsupport::WebsiteStandIn> web;
  // Last, so that the server stops before the website stand-in.
  KnowledgeHarness k;
};

}  // namespace vemo::server::testing
