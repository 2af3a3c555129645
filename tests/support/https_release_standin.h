// A loopback HTTPS server standing in for a release-download host: it serves
// one archive at one path with Range support and can be told to misbehave
// the ways a download must survive (drop after N bytes, ignore Range, answer
// 206 to a full request, send a wrong or no Content-Length, claim gzip, send
// a bad Content-Range, redirect along chains and elsewhere). Its certificate
// is made at start for the names it serves (a self-signed authority whose
// PEM file CAFile() names); clients reach a name through
// httpclient::Options::ConnectTo (ConnectTo() gives the rules), so no name
// is ever looked up. Requests are recorded. Knobs may be changed between
// requests from the test's thread; the server's threads read them under a
// lock. Serves HTTP/1.1 only, each connection on its own thread. The archive
// is held in memory, or read from a file while it is sent (archives of
// gigabytes stay out of the process's memory); every knob applies to both
// the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "internal/net/header.h"

namespace vemo::testsupport {

class HTTPSReleaseStandIn {
 public:
  struct Knobs {
    std::string archivePath;  // served here
    std::string archive;
    // When not empty, the archive is this file instead: opened for each
    // request, its size taken then, its bytes read while they are sent.
    // One that cannot be opened is answered 500.
    std::string archiveFile;
    int64_t dropAfter = -1;                      // close after this many body bytes (< 0: never)
    bool ignoreRange = false;                    // answer 200 with the whole body
    bool partialAtZero = false;                  // answer 206 to a request without Range
    std::optional<std::string> contentLength;    // replaces the true value ("" leaves it out)
    std::string contentEncoding;                 // sent when not empty
    std::optional<std::string> contentRange;     // replaces the true value of a 206
    std::map<std::string, std::string> redirects;  // path → Location, answered 302
    // Answer nothing: the request is held until the client hangs up (or the
    // stand-in stops), as a site that stopped answering.
    bool holdAnswer = false;
  };
  struct Request {
    std::string host;
    std::string path;
    net::Header headers;
  };

  // Serves names (certificate subject names) on 127.0.0.1 at a free port.
  // Err() says why when it could not.
  explicit HTTPSReleaseStandIn(std::vector<std::string> names);
  ~HTTPSReleaseStandIn();
  HTTPSReleaseStandIn(const HTTPSReleaseStandIn&) = delete;
  HTTPSReleaseStandIn& operator=(const HTTPSReleaseStandIn&) = delete;

  const core::Error& Err() const { return err_; }
  uint16_t Port() const { return port_; }
  const std::string& CAFile() const { return caFile_; }
  // "<name>:443:127.0.0.1:<port>" for every name.
  std::vector<std::string> ConnectTo() const;

  void Set(const Knobs& knobs);
  Knobs Get() const;
  std::vector<Request> Requests() const;
  void ClearRequests();
  // When the last whole archive body (every byte its answer declared) was
  // handed to the connection; empty before the first. A benchmark reads the
  // end of a transfer from it: on loopback the client has the last byte a
  // few socket buffers later.
  std::optional<std::chrono::steady_clock::time_point> LastBodySent() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  core::Error err_;
  uint16_t port_ = 0;
  std::string caFile_;
  std::vector<std::string> names_;
};

}  // namespace vemo::testsupport
