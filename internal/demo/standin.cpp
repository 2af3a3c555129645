#include "internal/demo/standin.h"

#include <charconv>

#include "internal/core/json.h"

namespace vemo::demo {

using core::json::Reader;
using core::json::Value;

namespace {

// The outermost value has depth 0, so a number inside 128 nested arrays still passes and one
// inside 129 is refused.
constexpr int kMaxDepth = 128;

bool readExact(Reader& r, Value& out, int depth) {
  if (depth > kMaxDepth) return false;
  switch (r.Peek()) {
    case Reader::Token::Null:
      r.ReadNull();
      out = Value();
      return true;
    case Reader::Token::Bool:
      out = Value(r.ReadBool());
      return true;
    case Reader::Token::String:
      out = Value(std::string(r.ReadString()));
      return true;
    case Reader::Token::Number: {
      std::string_view lit = r.ReadNumber();
      // A fraction or exponent makes a float, so 1.0 stays a double. 9223372036854775808 overflows
      // int64 and lands in uint64; 18446744073709551616 fits neither and falls through to double.
      if (lit.find_first_of(".eE") == std::string_view::npos) {
        int64_t i = 0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          out = Value(i);
          return true;
        }
        uint64_t u = 0;
        auto [p2, ec2] = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        if (ec2 == std::errc() && p2 == lit.data() + lit.size()) {
          out = Value(u);
          return true;
        }
      }
      double d = 0;
      core::json::detail::ParseFloat64(lit, d);
      out = Value(d);
      return true;
    }
    case Reader::Token::Array: {
      Value::Array items;
      r.BeginArray();
      while (r.NextElement()) {
        Value v;
        if (!readExact(r, v, depth + 1)) return false;
        items.push_back(std::move(v));
      }
      out = Value::NewArray(std::move(items));
      return true;
    }
    case Reader::Token::Object: {
      Value::Members members;
      r.BeginObject();
      std::string_view key;
      while (r.NextMember(key)) {
        // The nested read moves r on, so the key is copied first instead of trusting the view to
        // last.
        std::string k(key);
        Value v;
        if (!readExact(r, v, depth + 1)) return false;
        members.emplace_back(std::move(k), std::move(v));
      }
      out = Value::NewMap(std::move(members));
      return true;
    }
  }
  return false;
}

}  // namespace

core::Result<Value> ParseJSONExact(std::string_view data) {
  // readExact reports no syntax errors of its own, so malformed text has to be turned away before
  // it runs.
  if (core::Error err = core::json::Validate(data)) return std::unexpected(err);
  Reader r(data, {});
  Value v;
  if (!readExact(r, v, 0)) return std::unexpected(core::NewError("recursion limit exceeded"));
  return v;
}

std::string EncodeJSON(const Value& v) {
  auto out = core::json::Marshal(v);
  return out ? *out : "null";
}

StandIn::~StandIn() = default;

core::Error StandIn::start(ScriptedServer::Options options) {
  auto ts = ScriptedServer::Start(std::move(options));
  if (!ts) return ts.error();
  server_ = std::move(*ts);
  return {};
}

void StandIn::ClearFaults(std::string_view route) {
  server_->ClearFaults(route);
  std::lock_guard lock(mu_);
  if (auto it = answers_.find(route); it != answers_.end()) answers_.erase(it);
}

void StandIn::FailWith(std::string_view route, int call, int status, std::string message) {
  // ErrorReply runs here, before AnswerWith takes mu_, so the reply is fixed when the failure is
  // scripted.
  AnswerWith(route, call, ErrorReply(status, message));
}

void StandIn::AnswerWith(std::string_view route, int call, Reply reply) {
  std::lock_guard lock(mu_);
  auto& answers = answers_[std::string(route)];
  // Calls are counted from 1, which leaves 0 free to mean every call.
  if (call == 0) {
    answers.SetAnswer(std::move(reply));
  } else {
    answers.SetCall(call, std::move(reply));
  }
}

std::optional<Reply> StandIn::scripted(const RecordedRequest& rec) {
  std::lock_guard lock(mu_);
  // rec.Route is the registered pattern, so an answer is found only if it was scripted under
  // exactly that text.
  auto it = answers_.find(rec.Route);
  if (it == answers_.end()) return std::nullopt;
  return it->second.Next(rec, rec.Call);
}

core::Error StandIn::handle(std::string_view route, RecordedHandler handler, bool streamBody) {
  RecordedHandler h = [this, h = std::move(handler)](const RecordedRequest& rec, httpserver::ResponseWriter& w,
                                                     httpserver::Request& r) -> std::optional<Reply> {
    std::function<void(const RecordedRequest&)> before;
    std::function<bool(const RecordedRequest&)> hold;
    {
      // The hooks are copied out and run unlocked: a hook may block or call back into this object,
      // and mu_ is not recursive.
      std::lock_guard lock(mu_);
      before = before_;
      hold = hold_;
    }
    if (before) before(rec);
    if (hold && hold(rec)) {
      (void)r.Context().Wait();
      // Returning nullopt says that the handler dealt with the reply itself, so the connection
      // must be ended here.
      w.Abort();
      return std::nullopt;
    }
    if (auto failure = scripted(rec)) return failure;
    return h(rec, w, r);
  };
  return streamBody ? server_->HandleRecordedStreaming(route, std::move(h))
                    : server_->HandleRecorded(route, std::move(h));
}

}  // namespace vemo::demo
