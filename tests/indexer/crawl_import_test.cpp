#include "internal/indexer/crawl_import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/indexer/ingest_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/website_standin.h"

// Website imports over the real pipeline: the website stand-in serves the
// pages, the Qdrant and Ollama stand-ins store and embed them.
namespace vemo::indexer {
namespace {

using testing::IngestTest;
using demo::QdrantStandIn;
using Page = testsupport::WebsiteStandIn::Page;

class CrawlImportTest : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    auto s = testsupport::WebsiteStandIn::Start();
    ASSERT_OK(s);
    web_ = std::move(*s);
    network_.resolve = web_->Resolver();
    network_.allowForTest = web_->Address();
    std::string home = "<html><head><title>Home</title></head><body><p>home page words here</p>";
    for (int i = 0; i < 4; ++i) {
      home += fmt::format("<a href=\"/p{}\">page {}</a>", i, i);
      web_->SetPage("site.test", fmt::format("/p{}", i),
                    Page::HTML(fmt::format("<title>Page {0}</title><p>page{0} alpha{0} beta{0} gamma{0}</p>", i)));
    }
    web_->SetPage("site.test", "/", Page::HTML(home + "</body></html>"));
  }
  IngestOutcome crawl() {
    sources::CrawlOptions opts{.Seed = web_->URL("site.test", "/"), .Scope = "site", .MaxDepth = 2};
    return crawlResultOver(ix_, core::Context::Background(), opts, network_);
  }
  std::string url(std::string_view path) const { return web_->URL("site.test", path); }

  std::unique_ptr<testsupport::WebsiteStandIn> web_;
  sources::crawlNetwork network_;
};

TEST_F(CrawlImportTest, StoresEveryPageThenOnlySkips) {
  IngestOutcome got = crawl();
  ASSERT_OK(got.Err);
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 5}));
  for (const char* p : {"/", "/p0", "/p3"}) {
    auto rec = ix_.Manifest->Get(DocIDFor(url(p)));
    ASSERT_TRUE(rec.has_value()) << p;
    EXPECT_EQ(rec->SourceType, "web");
    EXPECT_EQ(rec->Origin, url(p));
  }
  EXPECT_EQ(ix_.Manifest->Get(DocIDFor(url("/p3")))->Title, "Page 3");
  EXPECT_TRUE(logged("crawl finished: 5 indexed, 0 failed, 0 skipped, 0 unsupported across 5 request(s)"));
  EXPECT_NE(std::find(stages_.begin(), stages_.end(), "Reading website pages 5/100"), stages_.end());

  // Nothing changed: every page is skipped and the crawl reports that it
  // stored nothing, in the error the import job tests for.
  got = crawl();
  EXPECT_EQ(got.Result, (IngestResult{.Skipped = 5}));
  EXPECT_ERR_IS(got.Err, ErrNoFilesImported);
  EXPECT_EQ(got.Err.message(),
            "no files imported: no pages were indexed inside " + url("/") + " (0 failed, 5 skipped, 0 unsupported)");
}

// The third page's replacement fails and so does its rollback: the crawl
// ends there with that page's error, the last two pages are never fetched
// and are counted nowhere.
TEST_F(CrawlImportTest, RollbackFailureStopsTheCrawl) {
  qdrant_->FailWith(QdrantStandIn::kUpsert, 3, 500, "disk full");
  qdrant_->FailWith(QdrantStandIn::kDeletePoints, 4, 500, "disk full");
  IngestOutcome got = crawl();
  EXPECT_EQ(got.Result, (IngestResult{.Succeeded = 2, .Failed = 1}));
  EXPECT_ERR_IS(got.Err, ErrReplacementRollback);
  EXPECT_FALSE(got.Err.Is(ErrNoFilesImported));
  EXPECT_TRUE(loggedPrefix("crawl: ingest failed " + url("/p1") + ": "));
  EXPECT_TRUE(markerOnDisk());
  EXPECT_FALSE(loggedPrefix("crawl finished"));
  std::vector<std::string> targets;
  for (const auto& h : web_->Requests("site.test")) targets.push_back(h.Target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/robots.txt", "/", "/p0", "/p1"}));
}

}  // namespace
}  // namespace vemo::indexer
