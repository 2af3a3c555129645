/*
 * Cuts a body that arrives in arbitrary chunks into lines and passes each to a callback. Bytes
 * after the last newline wait in pending_ until a later Write completes them or Finish delivers
 * them, and err_ keeps the first failure so that later calls do no work. StreamLines feeds this
 * from Client::Stream and calls Finish only when the transfer succeeded.
 */
#include "internal/httpclient/lines.h"

namespace vemo::httpclient {

LineScanner::LineScanner(LineFunc onLine, size_t maxTokenSize) : onLine_(std::move(onLine)), max_(maxTokenSize) {}

core::Error LineScanner::deliver(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  err_ = onLine_(line);
  return err_;
}

core::Error LineScanner::Write(std::string_view chunk) {
  if (err_) return err_;
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(chunk);
      // Go's scanner gives up once its full buffer holds no newline.
      if (pending_.size() >= max_) err_ = ErrTooLong;
      return err_;
    }
    // The newline itself is not counted: with max_ 8 and 5 bytes pending, nl 3 fails and nl 2
    // passes.
    if (pending_.size() + nl >= max_) {
      err_ = ErrTooLong;
      return err_;
    }
    if (pending_.empty()) {
      if (core::Error e = deliver(chunk.substr(0, nl))) return e;
    } else {
      pending_.append(chunk.substr(0, nl));
      std::string line = std::move(pending_);
      // A moved-from string has unspecified content, so clear() is needed to start the next line
      // empty.
      pending_.clear();
      if (core::Error e = deliver(line)) return e;
    }
    chunk.remove_prefix(nl + 1);
  }
  return {};
}

core::Error LineScanner::Finish() {
  if (err_) return err_;
  if (pending_.empty()) return {};
  std::string line = std::move(pending_);
  pending_.clear();
  return deliver(line);
}

core::Result<Response> StreamLines(const Client& client, const core::Context& ctx, const Request& req,
                                   std::function<core::Error(const Response&)> onResponse, LineScanner::LineFunc onLine,
                                   size_t maxTokenSize) {
  LineScanner scanner(std::move(onLine), maxTokenSize);
  StreamHandler handler;
  handler.OnResponse = std::move(onResponse);
  handler.OnChunk = [&](std::string_view chunk) { return scanner.Write(chunk); };
  auto resp = client.Stream(ctx, req, handler);
  if (!resp) return resp;
  if (core::Error err = scanner.Finish()) return std::unexpected(err);
  return resp;
}

}  // namespace vemo::httpclient
