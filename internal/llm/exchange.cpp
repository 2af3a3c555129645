/*
 * Sends one request and gathers its reply through the stream callbacks, and builds JSON POST
 * requests. Whether OnResponse has run decides where a failure goes: before it the error is
 * returned, after it the error is kept in ReadErr beside the body read so far.
 */
#include "internal/llm/exchange.h"

#include <utility>

namespace vemo::llm {
namespace {
const core::Error errHeadOnly = core::NewError("llm: reply body not wanted");
}  // namespace

core::Result<Reply> Exchange(const httpclient::Client& client, const core::Context& ctx, const httpclient::Request& req,
                             BodyRead read) {
  Reply reply;
  bool head = false;
  httpclient::StreamHandler h;
  h.OnResponse = [&](const httpclient::Response& resp) -> core::Error {
    head = true;
    reply.StatusCode = resp.StatusCode;
    reply.Status = resp.Status;
    // An error from the callback ends the stream; this one is recognised below and not reported.
    return read == BodyRead::None ? errHeadOnly : core::Error();
  };
  h.OnChunk = [&](std::string_view chunk) -> core::Error {
    reply.Body.append(chunk);
    return {};
  };
  auto resp = client.Stream(ctx, req, h);
  if (!resp) {
    if (!head) return std::unexpected(resp.error());
    if (resp.error() != errHeadOnly) reply.ReadErr = resp.error();
  }
  return reply;
}

httpclient::Request JSONPost(std::string url, std::string body) {
  httpclient::Request req;
  req.Method = "POST";
  req.URL = std::move(url);
  req.Headers.Set("Content-Type", "application/json");
  req.Body = std::move(body);
  return req;
}

}  // namespace vemo::llm
