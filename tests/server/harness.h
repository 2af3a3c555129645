// A Server serving on a free loopback port for the length of one test, with
// the Qdrant and Ollama stand-ins, a manifest in a temporary state folder and
// config.json written there; plus small request helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/config/config.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tests/support/assertions.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/rawclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {

using namespace std::chrono_literals;
using testsupport::RawResponse;

struct HarnessOptions {
  bool standins = true;    // start the stand-ins (else the service URLs point at closed ports)
  bool collection = true;  // create the "vemo" collection in the Qdrant stand-in
  bool serve = true;       // start serving right away
  // Changes the running configuration before the server is built.
  std::function<void(config::Config&)> configure = nullptr;
  // How the Ollama stand-in behaves (its models, pull pacing, ...).
  demo::OllamaStandIn::Options ollama = {};
  // The served search-index client's options (its bounds, its key).
  store::ClientOptions store = {};
};

class Harness {
 public:
  explicit Harness(HarnessOptions o = {}) {
    if (o.standins) {
      auto q = demo::QdrantStandIn::Start();
      auto l = demo::OllamaStandIn::Start(o.ollama);
      EXPECT_OK(q);
      EXPECT_OK(l);
      if (q) qdrant = std::move(*q);
      if (l) ollama = std::move(*l);
      if (qdrant && o.collection) {
        EXPECT_OK(qdrant->CreateCollection("vemo", 4));
      }
    }
    cfg = config::Default();
    cfg.ListenAddr = "127.0.0.1:8080";
    cfg.OllamaURL = ollama ? ollama->URL() : "http://127.0.0.1:1";
    cfg.QdrantURL = qdrant ? qdrant->URL() : "http://127.0.0.1:1";
    cfg.Collection = "vemo";
    cfg.VectorDim = 4;
    cfg.DataDir = dir.path();
    cfg.PolicyPath = dir / "policy.json";
    if (o.configure) o.configure(cfg);
    manifest = indexer::LoadManifest(dir.path());
    auto ix = std::make_shared<indexer::Indexer>();
    ix->Manifest = manifest;
    ix->DataDir = dir.path();
    auto st = std::make_shared<store::Client>(cfg.QdrantURL, cfg.Collection, o.store);
    srv = Server::New(st, ix, cfg);
    srv->DiskCfg = cfg;
    srv->CfgPath = dir / "config.json";
    EXPECT_OK(config::Save(srv->CfgPath, cfg));
    srv->announce = [this](std::string_view line) { announced += line; };
    if (o.serve) Serve();
  }

  ~Harness() { Stop(); }

  void Serve() {
    serveEnded = false;
    serving = std::thread([this] {
      served = srv->listenAndServeAt("127.0.0.1:0");
      serveEnded = true;
    });
    (void)vemo::testing::WaitUntil([&] { return !srv->boundAddr().empty() || serveEnded; }, 60s);
    std::string addr = srv->boundAddr();
    ASSERT_FALSE(addr.empty()) << "the server did not bind";
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  void Stop() {
    if (!serving.joinable()) return;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    core::CancelScope scope(cancel);
    (void)srv->Shutdown(ctx);
    serving.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // One request on a new connection, with the given Host and header lines
  // ("Name: value\r\n" each) and body (Content-Length added when not empty).
  core::Result<RawResponse> raw(std::string_view method, std::string_view target, std::string_view hostHeader,
                                std::string_view headers = "", std::string_view body = "") const {
    auto c = testsupport::RawConn::Dial(port, 10s);
    if (!c) return std::unexpected(c.error());
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    req += "Host: " + std::string(hostHeader) + "\r\nConnection: close\r\n";
    req += headers;
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    if (auto err = c->Send(req)) return std::unexpected(err);
    return c->ReadResponse(method == "HEAD");
  }
  core::Result<RawResponse> get(std::string_view target) const { return raw("GET", target, host()); }
  // A mutation as the page sends it: same origin, JSON content type.
  core::Result<RawResponse> send(std::string_view method, std::string_view target, std::string_view body = "") const {
    return raw(method, target, host(), "Origin: http://" + host() + "\r\nContent-Type: application/json\r\n", body);
  }

  vemo::testing::TempDir dir;
  std::unique_ptr<demo::QdrantStandIn> qdrant;
  std::unique_ptr<demo::OllamaStandIn> ollama;
  config::Config cfg;
  std::shared_ptr<indexer::Manifest> manifest;
  std::unique_ptr<Server> srv;
  std::string announced;
  core::Error served;
  uint16_t port = 0;

 private:
  std::thread serving;
  std::atomic<bool> serveEnded{false};
};

}  // namespace vemo::server::testing
