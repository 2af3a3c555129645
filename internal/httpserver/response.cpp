// Reply helpers and the middleware chain; nothing here touches sockets.
#include <string>

#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/net/html_entities.h"
#include "internal/net/status.h"

namespace vemo::httpserver {

// Wraps from the last middleware to the first, so {A, B} around h gives A(B(h)) and A sees the
// request first. An empty list returns h itself.
Handler Chain(Handler h, std::vector<Middleware> outermostFirst) {
  for (auto it = outermostFirst.rbegin(); it != outermostFirst.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void Error(ResponseWriter& w, std::string_view msg, int code) {
  Header& h = w.Headers();
  // A length set earlier for another body would not fit this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(msg);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", net::StatusNotFound); }

namespace {

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". A '%' passes through, and existing escapes
// are not escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  size_t colon = target.find("://");
  bool absolute = colon != std::string::npos && target.find('/') > colon;
  if (!absolute) {
    if (target.empty() || target[0] != '/') {
      // Resolved against the directory of the request path: "c" requested from "/a/b" becomes
      // "/a/c".
      std::string old = r.Path.empty() ? "/" : r.Path;
      target = old.substr(0, old.rfind('/') + 1) + target;
    }
    std::string query;
    // The query is set aside so that cleaning does not alter slashes or dots inside it.
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    target = CleanPath(target) + query;
  }
  Header& h = w.Headers();
  // Noted before the default is set below; a caller that chose its own type gets no HTML body.
  bool hadCT = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(target));
  if (!hadCT && (r.Method == "GET" || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadCT && r.Method == "GET") {
    (void)w.Write("<a href=\"" + net::EscapeString(target) + "\">" + std::string(net::StatusText(code)) + "</a>.\n\n");
  }
}

core::Error WriteJSON(ResponseWriter& w, std::string_view json) {
  w.Headers().Set("Content-Type", "application/json");
  std::string body(json);
  body += '\n';
  return w.Write(body);
}

void StartEventStream(ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
}

// json must be free of line breaks, because a line break ends the data line of an event.
core::Error WriteEvent(ResponseWriter& w, std::string_view json, std::chrono::milliseconds frameTimeout) {
  std::string frame;
  frame.reserve(json.size() + 8);
  frame += "data: ";
  frame += json;
  frame += "\n\n";
  w.SetWriteDeadline(core::Clock::now() + frameTimeout);
  core::Error err = w.Write(frame);
  if (!err) err = w.Flush();
  // The deadline covers the write and the flush of this one frame and is cleared even after a
  // failure, so quiet time between events does not count against it.
  w.SetWriteDeadline(std::nullopt);
  return err;
}

}  // namespace vemo::httpserver
