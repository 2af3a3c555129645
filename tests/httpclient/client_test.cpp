#include "internal/httpclient/httpclient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/httpclient/test_server.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

Request get(std::string url) {
  Request r;
  r.URL = std::move(url);
  return r;
}

// Options with a few fields set: with([](Options& o) { o.Timeout = 1s; }).
template <class F>
Options with(F f) {
  Options o;
  f(o);
  return o;
}

Reply bodyReply(std::string body) {
  Reply r;
  r.Body = std::move(body);
  return r;
}

// Elapsed wall time of f().
template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Client, StatusHeadersAndBody) {
  TestServer server([](const RecordedRequest&) {
    Reply r;
    r.Status = 418;
    r.Reason = "I'm a teapot";
    r.Headers = {{"X-Multi", "one"}, {"x-multi", "two"}, {"X-Single", " padded "}};
    r.Body = "short and stout";
    return r;
  });
  Client client;
  auto resp = client.Do(core::Context(), get(server.url("/pot?x=1")));
  ASSERT_OK(resp);
  // A non-2xx status is an answer, not an error.
  EXPECT_EQ(resp->StatusCode, 418);
  EXPECT_EQ(resp->Status, "418 I'm a teapot");
  EXPECT_EQ(resp->Body, "short and stout");
  EXPECT_EQ(resp->Headers.Values("X-MULTI"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(resp->Headers.Get("x-single"), "padded");
  EXPECT_EQ(resp->URL, server.url("/pot?x=1"));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Target, "/pot?x=1");
  // Only what Go would send: no Accept of curl's own, gzip asked for.
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
}

TEST(Client, MissingReasonPhraseUsesStatusText) {
  TestServer server([](const RecordedRequest&) {
    Reply r;
    r.Status = 404;
    r.Reason = "";
    return r;
  });
  auto resp = Client().Do(core::Context(), get(server.url()));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->Status, "404 Not Found");
}

TEST(Client, MethodsAndBodies) {
  TestServer server([](const RecordedRequest&) { return Reply{}; });
  Client client(with([](Options& o) { o.UserAgent = "vemo-test/1"; }));
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string wantLength;  // "" = no Content-Length header
  };
  const Case cases[] = {
      {"POST", std::string("{\"a\":1}"), "7"},
      {"PUT", std::nullopt, "0"},
      {"POST", std::nullopt, "0"},
      {"DELETE", std::nullopt, ""},
      {"PATCH", std::string("x"), "1"},
  };
  for (const Case& c : cases) {
    Request req = get(server.url("/m"));
    req.Method = c.method;
    if (c.body) req.Body = *c.body;
    auto resp = client.Do(core::Context(), req);
    ASSERT_OK(resp) << c.method;
    RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.Method, c.method);
    EXPECT_EQ(got.Body, c.body.value_or("")) << c.method;
    EXPECT_EQ(got.Header("Content-Length"), c.wantLength) << c.method;
    EXPECT_FALSE(got.HasHeader("Content-Type")) << c.method;  // none unless the caller sets one
    EXPECT_FALSE(got.HasHeader("Expect")) << c.method;
    EXPECT_EQ(got.Header("User-Agent"), "vemo-test/1");
  }

  // The request's own User-Agent wins; an empty header value is sent empty.
  Request req = get(server.url("/h"));
  req.Headers.Set("User-Agent", "mine");
  req.Headers.Set("X-Empty", "");
  ASSERT_OK(client.Do(core::Context(), req));
  RecordedRequest got = server.requests().back();
  EXPECT_EQ(got.Header("User-Agent"), "mine");
  EXPECT_TRUE(got.HasHeader("X-Empty"));
}

TEST(Client, HeadHasNoBody) {
  TestServer server([](const RecordedRequest&) {
    Reply r;
    r.Body = "ignored";
    return r;
  });
  Request req = get(server.url());
  req.Method = "HEAD";
  auto resp = Client().Do(core::Context(), req);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->Body, "");
  EXPECT_EQ(resp->Headers.Get("Content-Length"), "7");
}

TEST(Client, RequestValidation) {
  Client client;
  struct Case {
    std::string name;
    Request req;
    std::string want;
  };
  Request badValue = get("http://127.0.0.1:9/");
  badValue.Headers.Set("X-Bad", "a\r\nInjected: 1");
  Request badName = get("http://127.0.0.1:9/");
  badName.Headers.Set("X Bad", "a");
  Request post = get("ftp://127.0.0.1/file");
  post.Method = "POST";
  const Case cases[] = {
      {"scheme", get("ftp://127.0.0.1/file"), "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\""},
      {"op of another method", post, "Post \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\""},
      {"no scheme", get("/relative"), "Get \"/relative\": unsupported protocol scheme \"\""},
      {"no host", get("http:///x"), "Get \"http:///x\": http: no Host in request URL"},
      {"header value", badValue, "Get \"http://127.0.0.1:9/\": net/http: invalid header field value for \"X-Bad\""},
      {"header name", badName, "Get \"http://127.0.0.1:9/\": net/http: invalid header field name \"X Bad\""},
      {"control byte", get("http://127.0.0.1/\x01"),
       "Get \"http://127.0.0.1/\\x01\": parse \"http://127.0.0.1/\\x01\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto resp = client.Do(core::Context(), c.req);
    ASSERT_ERR(resp) << c.name;
    EXPECT_EQ(resp.error().message(), c.want) << c.name;
  }
}

TEST(Client, ConnectionRefusedReadsLikeGo) {
  int port = testing::ClosedPort();
  std::string url = fmt::format("http://127.0.0.1:{}/x", port);
  auto resp = Client().Do(core::Context(), get(url));
  ASSERT_ERR(resp);
  EXPECT_EQ(resp.error().message(),
            fmt::format("Get \"{}\": dial tcp 127.0.0.1:{}: connect: connection refused", url, port));
  EXPECT_EQ(resp.error().errnum(), 0);
  bool refused = false;
  std::function<void(const core::Error&)> walk = [&](const core::Error& e) {
    if (e.errnum() == ECONNREFUSED) refused = true;
    for (const core::Error& c : e.causes()) walk(c);
  };
  walk(resp.error());
  EXPECT_TRUE(refused);
}

TEST(Client, SecretsStayOutOfErrors) {
  int port = testing::ClosedPort();
  Request req = get(fmt::format("http://user:hunter2@127.0.0.1:{}/x", port));
  req.Headers.Set("Authorization", "Bearer sk-secret-token");
  auto resp = Client().Do(core::Context(), req);
  ASSERT_ERR(resp);
  const std::string& text = resp.error().message();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("user:xxxxx@127.0.0.1"), std::string::npos) << text;

  // The password is still sent (as Basic credentials) and the response URL is redacted.
  TestServer server([](const RecordedRequest&) { return Reply{}; });
  auto ok = Client().Do(core::Context(), get(fmt::format("http://user:hunter2@127.0.0.1:{}/y", server.port())));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->URL, fmt::format("http://user:xxxxx@127.0.0.1:{}/y", server.port()));
  EXPECT_EQ(server.requests().at(0).Header("Authorization"), "Basic dXNlcjpodW50ZXIy");
}

TEST(Client, DialHookSeesAndRefusesAddresses) {
  TestServer server([](const RecordedRequest&) { return Reply{}; });
  const core::Error refused = core::NewError("address 127.0.0.1 is not public");
  std::vector<std::string> seen;
  Options opts;
  opts.Dial = [&](const DialAddress& a) -> core::Error {
    seen.push_back(fmt::format("{} {} {} {}", a.Family == AF_INET ? "v4" : "v6", a.IP, a.Port, a.AddrLen));
    if (a.IP == "127.0.0.1") return refused;
    return {};
  };
  Client client(opts);
  auto resp = client.Do(core::Context(), get(server.url("/x")));
  ASSERT_ERR(resp);
  EXPECT_ERR_IS(resp, refused);
  EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}\": dial tcp 127.0.0.1:{}: address 127.0.0.1 is not public",
                                                server.url("/x"), server.port()));
  EXPECT_EQ(seen, std::vector<std::string>{fmt::format("v4 127.0.0.1 {} {}", server.port(), sizeof(sockaddr_in))});
  EXPECT_EQ(server.connections(), 0);
}

TEST(Client, TimeoutBeforeHeaders) {
  TestServer server([](const RecordedRequest&) {
    Reply r;
    r.HeaderDelay = 60s;  // far beyond any bound below
    return r;
  });
  Client client(with([](Options& o) { o.Timeout = 150ms; }));
  core::Result<Response> resp;
  auto took = timed([&] { resp = client.Do(core::Context(), get(server.url("/slow"))); });
  ASSERT_ERR(resp);
  EXPECT_LT(took, 20s);
  EXPECT_GE(took, 140ms);
  EXPECT_EQ(resp.error().message(),
            "Get \"" + server.url("/slow") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_ERR_IS(resp, core::ErrDeadlineExceeded);
  EXPECT_ERR_IS(resp, ErrClientTimeout);
}

TEST(Client, TimeoutCoversTheBody) {
  // The body takes ten seconds, far past the time-out, so that the time-out's
  // timer ends the read even when a busy machine runs it late.
  TestServer server([](const RecordedRequest&) {
    Reply r;
    r.Pieces = std::vector<std::string>(100, "a");
    r.PieceDelay = 100ms;
    return r;
  });
  // A busy machine can hold the headers past a short time-out, which ends
  // the wait for them instead: the case is shown once they come in time,
  // with the time-out doubled at each try.
  core::Result<Response> resp;
  for (auto timeout = 250ms; timeout <= 4s; timeout *= 2) {
    Client client(with([timeout](Options& o) { o.Timeout = timeout; }));
    auto took = timed([&] { resp = client.Do(core::Context(), get(server.url())); });
    ASSERT_ERR(resp);
    EXPECT_LT(took, 9s);
    if (resp.error().message().find("awaiting headers") == std::string::npos) break;
  }
  EXPECT_EQ(resp.error().message(),
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  EXPECT_ERR_IS(resp, core::ErrDeadlineExceeded);
}

TEST(Client, TLSHandshakeTimeout) {
  // A plain HTTP server never answers a TLS hello.
  TestServer server([](const RecordedRequest&) { return Reply{}; });
  Client client(with([](Options& o) { o.ConnectTimeout = 150ms; }));
  std::string url = fmt::format("https://127.0.0.1:{}/", server.port());
  core::Result<Response> resp;
  auto took = timed([&] { resp = client.Do(core::Context(), get(url)); });
  ASSERT_ERR(resp);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": net/http: TLS handshake timeout");
  EXPECT_TRUE(server.requests().empty());
}

TEST(Client, ContextDeadlineBeforeHeaders) {
  TestServer server([](const RecordedRequest&) {
    Reply r;
    r.HeaderDelay = 60s;  // far beyond any bound below
    return r;
  });
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 100ms);
  core::Result<Response> resp;
  auto took = timed([&] { resp = Client().Do(ctx, get(server.url())); });
  ASSERT_ERR(resp);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(resp.error().message(), "Get \"" + server.url() + "\": context deadline exceeded");
  EXPECT_ERR_IS(resp, core::ErrDeadlineExceeded);
  EXPECT_FALSE(resp.error().Is(ErrClientTimeout));
}

TEST(Client, CancelMidBodyReturnsPromptly) {
  TestServer server([](const RecordedRequest&) {
    Reply r;
    r.Pieces = {"first chunk"};
    r.Chunked = true;  // the body never ends
    r.Stall = true;
    return r;
  });
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::string got;
  std::jthread canceller;
  StreamHandler h;
  h.OnChunk = [&, cancel = cancel](std::string_view chunk) -> core::Error {
    got += chunk;
    canceller = std::jthread([cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    return {};
  };
  core::Result<Response> resp;
  auto took = timed([&] { resp = Client().Stream(ctx, get(server.url()), h); });
  ASSERT_ERR(resp);
  EXPECT_LT(took, 20s);  // the body never ends
  EXPECT_EQ(got, "first chunk");
  EXPECT_ERR_IS(resp, core::ErrCanceled);
  EXPECT_EQ(resp.error().message(), "context canceled");
}

TEST(Client, AlreadyCancelledContextSendsNothing) {
  TestServer server([](const RecordedRequest&) { return Reply{}; });
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  auto resp = Client().Do(ctx, get(server.url()));
  ASSERT_ERR(resp);
  EXPECT_ERR_IS(resp, core::ErrCanceled);
  EXPECT_EQ(server.connections(), 0);
}

TEST(Client, ServerFailures) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // "%s" stands for the quoted URL prefix
  };
  Reply drop;
  drop.Drop = true;
  Reply mid;
  mid.Body = "partial";
  mid.DropMidBody = true;
  const Case cases[] = {
      {"no reply", drop, "Get \"%s\": EOF"},
      {"cut body", mid, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    TestServer server([&](const RecordedRequest&) { return c.reply; });
    auto resp = Client().Do(core::Context(), get(server.url()));
    ASSERT_ERR(resp) << c.name;
    std::string want = c.want;
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, server.url());
    EXPECT_EQ(resp.error().message(), want) << c.name;
  }
}

TEST(Client, ResponseSizeLimit) {
  const std::string body(1000, 'x');
  TestServer server([&](const RecordedRequest& req) {
    Reply r;
    r.Body = body;
    r.Gzip = req.Target == "/gz";
    r.Chunked = req.Target == "/chunked";
    return r;
  });
  for (const std::string path : {"/plain", "/gz", "/chunked"}) {
    Client atLimit(with([](Options& o) { o.MaxResponseBytes = 1000; }));
    auto ok = atLimit.Do(core::Context(), get(server.url(path)));
    ASSERT_OK(ok) << path;
    EXPECT_EQ(ok->Body, body) << path;
    EXPECT_FALSE(ok->Truncated);

    Client tight(with([](Options& o) { o.MaxResponseBytes = 999; }));
    auto tooBig = tight.Do(core::Context(), get(server.url(path)));
    ASSERT_ERR(tooBig) << path;
    EXPECT_ERR_IS(tooBig, ErrResponseTooLarge) << path;
    EXPECT_EQ(tooBig.error().message(), "http: response body too large");

    Client cut(with([](Options& o) {
      o.MaxResponseBytes = 10;
      o.ResponseLimit = LimitMode::Truncate;
    }));
    auto truncated = cut.Do(core::Context(), get(server.url(path)));
    ASSERT_OK(truncated) << path;
    EXPECT_EQ(truncated->Body, std::string(10, 'x'));
    EXPECT_TRUE(truncated->Truncated);
  }
}

TEST(Client, TransparentGzipUnlessTheCallerAsks) {
  const std::string text = "hello hello hello hello";
  TestServer server([&](const RecordedRequest& req) {
    Reply r;
    r.Body = text;
    r.Gzip = req.Header("Accept-Encoding").find("gzip") != std::string::npos;
    return r;
  });
  Client client;
  auto plain = client.Do(core::Context(), get(server.url()));
  ASSERT_OK(plain);
  EXPECT_EQ(plain->Body, text);
  EXPECT_FALSE(plain->Headers.Has("Content-Encoding"));
  EXPECT_FALSE(plain->Headers.Has("Content-Length"));

  Request own = get(server.url());
  own.Headers.Set("Accept-Encoding", "gzip");
  auto raw = client.Do(core::Context(), own);
  ASSERT_OK(raw);
  EXPECT_EQ(raw->Body, testing::Gzip(text));
  EXPECT_EQ(raw->Headers.Get("Content-Encoding"), "gzip");

  Request identity = get(server.url());
  identity.Headers.Set("Accept-Encoding", "identity");
  auto asIs = client.Do(core::Context(), identity);
  ASSERT_OK(asIs);
  EXPECT_EQ(asIs->Body, text);
}

TEST(Client, ConnectionsAreReusedUnlessKeepAliveIsOff) {
  TestServer server([](const RecordedRequest&) { return bodyReply("x"); });
  Client keep;
  for (int i = 0; i < 3; ++i) ASSERT_OK(keep.Do(core::Context(), get(server.url())));
  EXPECT_EQ(server.connections(), 1);

  Client fresh(with([](Options& o) { o.KeepAlive = false; }));
  for (int i = 0; i < 2; ++i) ASSERT_OK(fresh.Do(core::Context(), get(server.url())));
  EXPECT_EQ(server.connections(), 3);
}

TEST(Client, ConcurrentCallsOnOneClient) {
  TestServer server([](const RecordedRequest& req) { return bodyReply(req.Target); });
  Client client;
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = fmt::format("/{}/{}", t, i);
        auto resp = client.Do(core::Context(), get(server.url(path)));
        if (resp && resp->Body == path) ++good;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(good.load(), 20);
}

TEST(Client, MultipartFileUpload) {
  TestServer server([](const RecordedRequest&) { return Reply{}; });
  vemo::testing::TempDir tmp;
  const std::string file = tmp.Write("upload", std::string(100000, 'f') + "END");
  Request req = get(server.url("/upload"));
  req.Method = "POST";
  req.Body = Multipart{{{"purpose", "assistants"}}, {{"file", "notes.txt", file, "text/plain"}}};
  auto resp = Client().Do(core::Context(), req);
  ASSERT_OK(resp);
  RecordedRequest got = server.requests().at(0);
  EXPECT_TRUE(got.Header("Content-Type").starts_with("multipart/form-data; boundary=")) << got.Header("Content-Type");
  EXPECT_NE(got.Body.find("name=\"purpose\"\r\n\r\nassistants\r\n"), std::string::npos);
  EXPECT_NE(got.Body.find("name=\"file\"; filename=\"notes.txt\"\r\nContent-Type: text/plain\r\n\r\n" +
                          std::string(100000, 'f') + "END\r\n"),
            std::string::npos);

  req.Body = Multipart{{}, {{"file", "x", "/nonexistent/file", ""}}};
  auto missing = Client().Do(core::Context(), req);
  ASSERT_ERR(missing);
  EXPECT_EQ(missing.error().message(),
            "Post \"" + server.url("/upload") + "\": open /nonexistent/file: no such file or directory");
  EXPECT_ERR_IS(missing, core::ErrNotExist);
}

// A body handed out in small reads, as a streamed source would.
BodySource pieces(std::shared_ptr<std::string> data, std::shared_ptr<size_t> pos, bool withLength, bool rewindable) {
  BodySource src;
  src.Read = [data, pos](std::span<char> buf) -> core::Result<size_t> {
    size_t n = std::min<size_t>({buf.size(), data->size() - *pos, 7});
    std::copy_n(data->data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
  if (withLength) src.Length = data->size();
  if (rewindable) {
    src.Rewind = [pos]() -> core::Error {
      *pos = 0;
      return {};
    };
  }
  return src;
}

TEST(Client, StreamedRequestBodies) {
  TestServer server([](const RecordedRequest&) { return Reply{}; });
  auto data = std::make_shared<std::string>("streamed body of some length");
  for (bool withLength : {true, false}) {
    auto pos = std::make_shared<size_t>(0);
    Request req = get(server.url());
    req.Method = "PUT";
    req.Body = pieces(data, pos, withLength, false);
    auto resp = Client().Do(core::Context(), req);
    ASSERT_OK(resp);
    RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.Method, "PUT");
    EXPECT_EQ(got.Body, *data);
    EXPECT_EQ(got.HasHeader("Content-Length"), withLength);
    EXPECT_EQ(got.Header("Transfer-Encoding"), withLength ? "" : "chunked");
  }

  // A source that fails ends the call with its error; a limit stops a long one.
  const core::Error readFailed = core::NewError("disk gone");
  Request failing = get(server.url());
  failing.Method = "POST";
  failing.Body = BodySource{[&](std::span<char>) -> core::Result<size_t> { return std::unexpected(readFailed); },
                            std::nullopt, nullptr};
  auto resp = Client().Do(core::Context(), failing);
  ASSERT_ERR(resp);
  EXPECT_ERR_IS(resp, readFailed);
  EXPECT_EQ(resp.error().message(), "Post \"" + server.url() + "\": disk gone");

  auto pos = std::make_shared<size_t>(0);
  Request big = get(server.url());
  big.Method = "POST";
  big.Body = pieces(data, pos, false, false);
  auto limited = Client(with([](Options& o) { o.MaxRequestBytes = 10; })).Do(core::Context(), big);
  ASSERT_ERR(limited);
  EXPECT_ERR_IS(limited, ErrRequestTooLarge);
}

}  // namespace
}  // namespace vemo::httpclient
