/*
 * Runs a small HTTPS server on loopback whose answers follow a set of knobs. The constructor makes
 * a temporary directory, a certificate, a listening socket and an acceptor thread, which gives
 * each connection its own thread. That thread does the handshake, gathers request heads and has
 * each answered from a snapshot of the knobs, until an answer or an error ends the connection. One
 * mutex guards what tests set and read, another the connection lists. Teardown relies on a fixed
 * order: stop accepting, wake the connections, join them, then free what they used.
 */
#include "tests/support/https_release_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/core/strconv.h"
#include "internal/core/strings.h"
#include "internal/platform/file.h"
#include "internal/platform/nofollow.h"

namespace vemo::testsupport {

// State shared by the test's thread, the acceptor and the connection threads. mu guards knobs,
// body, requests and lastBodySent; connMu guards the two connection lists.
struct HTTPSReleaseStandIn::Impl {
  mutable std::mutex mu;
  Knobs knobs;  // its archive is kept apart, in body, shared by the requests
  // Each request takes its own reference, so Set can swap in a new archive while an old one is
  // still being sent.
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  std::vector<Request> requests;
  std::optional<std::chrono::steady_clock::time_point> lastBodySent;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  // Wakes the acceptor, which otherwise waits in poll without a timeout.
  int stopPipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex connMu;
  std::vector<std::thread> connections;
  // Only descriptors still in use: serve removes its own before closing it.
  std::vector<int> connectionFds;
  std::string dir;

  // Also runs after a constructor that gave up halfway, hence the checks for -1, null and empty.
  // The acceptor is joined first, so that no connection can be added while the lists are walked.
  ~Impl() {
    stopping = true;
    if (stopPipe[1] >= 0) (void)!::write(stopPipe[1], "x", 1);
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard lock(connMu);
      // Makes a blocked SSL_read return, so that idle or held connections end and can be joined.
      for (int fd : connectionFds) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without connMu, because each serve takes that lock on its way out and would otherwise
    // deadlock with this loop.
    for (auto& t : connections) {
      if (t.joinable()) t.join();
    }
    if (listenFd >= 0) ::close(listenFd);
    for (int fd : stopPipe) {
      if (fd >= 0) ::close(fd);
    }
    if (ctx) SSL_CTX_free(ctx);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  void serve(int fd);
  bool handle(SSL* ssl, const std::string& head);
};

namespace {

bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // SSL_write takes an int length, so a large body goes out in calls of at most 1 MiB.
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends count bytes of the archive from start: a slice of memory, or, when
// file is set, read from it in pieces of 1 MiB. False when a write or a read
// failed or the file ended early.
bool sendBody(SSL* ssl, std::string_view memory, const platform::File* file, int64_t start, int64_t count) {
  if (file == nullptr) return writeAll(ssl, memory.substr(static_cast<size_t>(start), static_cast<size_t>(count)));
  std::string buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)), '\0');
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(buf.size())));
    auto n = platform::ReadAt(*file, std::span<char>(buf.data(), want), start);
    // Zero bytes means the file became shorter after its size was taken. The declared length can
    // then no longer be met, so the connection has to end.
    if (!n || *n == 0) return false;
    if (!writeAll(ssl, std::string_view(buf.data(), *n))) return false;
    start += static_cast<int64_t>(*n);
    count -= static_cast<int64_t>(*n);
  }
  return true;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Answers one request; false when the connection must close.
bool HTTPSReleaseStandIn::Impl::handle(SSL* ssl, const std::string& head) {
  Request req;
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4, "/a".
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // An empty line, where the next CRLF is at pos itself, ends the fields.
    if (end == std::string::npos || end == pos) break;
    std::string field = head.substr(pos, end - pos);
    size_t colon = field.find(':');
    if (colon != std::string::npos) req.headers.Add(field.substr(0, colon), trim(field.substr(colon + 1)));
    pos = end + 2;
  }
  req.host = req.headers.Get("Host");
  Knobs k;
  std::shared_ptr<const std::string> archive;
  {
    // Recording the request and copying the knobs in one step means that a later Set affects only
    // later requests. The request is listed before any answer is sent, so a client that has its
    // answer can rely on finding it in Requests().
    std::lock_guard lock(mu);
    requests.push_back(req);
    k = knobs;
    archive = body;
  }
  if (k.holdAnswer) {
    char rest[4096];
    // Whatever the client still sends is discarded. The read fails once the client hangs up or the
    // destructor shuts the socket down.
    while (!stopping && SSL_read(ssl, rest, sizeof rest) > 0) {
    }
    return false;
  }
  // Looked up before the archive path, so a redirect set for that very path wins.
  if (auto it = k.redirects.find(req.path); it != k.redirects.end()) {
    return writeAll(ssl, "HTTP/1.1 302 Found\r\nLocation: " + it->second + "\r\nContent-Length: 0\r\n\r\n");
  }
  if (req.path != k.archivePath) {
    return writeAll(ssl, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  }
  std::optional<platform::File> file;
  int64_t total = static_cast<int64_t>(archive->size());
  if (!k.archiveFile.empty()) {
    constexpr std::string_view unreadable = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    auto opened = platform::OpenFile(k.archiveFile, O_RDONLY, 0);
    if (!opened) return writeAll(ssl, unreadable);
    // The size comes from the opened descriptor, not the path, so it belongs to the same file as
    // the bytes sent even if the path is replaced meanwhile.
    auto info = platform::Fstat(*opened);
    if (!info) return writeAll(ssl, unreadable);
    total = info->Size;
    file = std::move(*opened);
  }
  int64_t start = 0;
  bool partial = false;
  std::string range = req.headers.Get("Range");
  // Only the open-ended form is honoured: "bytes=100-" has 10 characters, so the 3 from index 6
  // give "100". A range with an end, or a start beyond the archive, gets the whole body with 200.
  if (!range.empty() && !k.ignoreRange && range.starts_with("bytes=") && range.ends_with("-")) {
    auto n = core::ParseInt(std::string_view(range).substr(6, range.size() - 7), 10, 64);
    if (n && *n <= total) {
      start = *n;
      partial = true;
    }
  }
  if (k.partialAtZero && range.empty()) partial = true;
  // With 10 bytes and a start of 4 this is 6, and the Content-Range below reads "bytes 4-9/10".
  const int64_t length = total - start;
  std::string out = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  bool closeAfter = false;
  // The knob changes only the header; the number of body bytes sent stays the same.
  if (k.contentLength) {
    if (!k.contentLength->empty()) out += "Content-Length: " + *k.contentLength + "\r\n";
    closeAfter = true;  // the length cannot delimit the body
  } else {
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (!k.contentEncoding.empty()) out += "Content-Encoding: " + k.contentEncoding + "\r\n";
  if (partial) {
    std::string cr = k.contentRange ? *k.contentRange
                                    : "bytes " + std::to_string(start) + "-" + std::to_string(total - 1) + "/" +
                                          std::to_string(total);
    if (!cr.empty()) out += "Content-Range: " + cr + "\r\n";
  }
  if (closeAfter) out += "Connection: close\r\n";
  out += "\r\n";
  if (!writeAll(ssl, out)) return false;
  // Compared with this answer's length, not the archive's: with 10 bytes, a start of 4 and
  // dropAfter 6, all 6 bytes go out and nothing is dropped. The headers already sent still declare
  // the full length, so a dropped body is visibly short.
  const bool drop = k.dropAfter >= 0 && k.dropAfter < length;
  if (!sendBody(ssl, *archive, file ? &*file : nullptr, start, drop ? k.dropAfter : length)) return false;
  if (!drop) {
    std::lock_guard lock(mu);
    lastBodySent = std::chrono::steady_clock::now();
  }
  return !drop && !closeAfter;
}

void HTTPSReleaseStandIn::Impl::serve(int fd) {
  // A client that hangs up mid-body makes the next write fail with EPIPE
  // instead of ending the test process: SIGPIPE stays blocked (and pending,
  // then discarded) on this thread alone.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // A failed handshake, such as a client that refuses the certificate, goes straight to the
  // cleanup.
  if (SSL_accept(ssl) == 1) {
    std::string buf;
    char chunk[16384];
    bool open = true;
    while (open && !stopping) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) {
          open = false;
          break;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      if (!open) break;
      // The head keeps its closing blank line, which handle needs to find the end of the last
      // field. Bytes after it stay in buf as the start of the next request.
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      open = handle(ssl, head);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  {
    // Taken off the list before it is closed: the system may reuse the number at once, and the
    // destructor must not shut down a stranger's descriptor.
    std::lock_guard lock(connMu);
    std::erase(connectionFds, fd);
  }
  ::close(fd);
}

namespace {

// A self-signed P-256 authority certificate naming every name, written with
// its key; the PEM of the certificate goes to certPath.
core::Error makeCertificate(SSL_CTX* ctx, const std::vector<std::string>& names, const std::string& certPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return core::NewError("EC key generation failed");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vemo release stand-in"),
                             -1, -1, 0);
  // Issuer and subject are the same, as the certificate is signed with its own key. Clients given
  // the PEM file can therefore use it as the authority for the server's certificate too.
  X509_set_issuer_name(cert, subject);
  std::string san;
  // Names a.test and b.test give "DNS:a.test,DNS:b.test".
  for (const std::string& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature,keyCertSign")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  // The signature covers the fields and extensions, so it must come after all of them are set.
  X509_sign(cert, key, EVP_sha256());
  core::Error err;
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    err = core::NewError("install stand-in certificate failed");
  }
  if (FILE* f = std::fopen(certPath.c_str(), "w")) {
    PEM_write_X509(f, cert);
    std::fclose(f);
  } else if (!err) {
    err = core::NewError("write stand-in certificate failed");
  }
  // The context holds its own references to the certificate and key, so releasing these leaves it
  // usable.
  X509_free(cert);
  EVP_PKEY_free(key);
  return err;
}

}  // namespace

// On failure err_ is set and the constructor returns without starting the acceptor; Impl's
// destructor clears up whatever was made until then.
HTTPSReleaseStandIn::HTTPSReleaseStandIn(std::vector<std::string> names)
    : impl_(std::make_unique<Impl>()), names_(std::move(names)) {
  char tmpl[] = "/tmp/vemo-release-standin-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    err_ = core::NewError("mkdtemp failed");
    return;
  }
  impl_->dir = tmpl;
  caFile_ = impl_->dir + "/ca.pem";
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  if ((err_ = makeCertificate(impl_->ctx, names_, caFile_))) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, and getsockname writes it back into a for
  // port_ below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(impl_->stopPipe, O_CLOEXEC) != 0) {
    ::close(fd);
    err_ = core::NewError("stand-in listen failed");
    return;
  }
  impl_->listenFd = fd;
  port_ = ntohs(a.sin_port);
  // The threads hold a pointer to Impl, not to this object, and Impl's destructor joins them
  // before its members go away.
  Impl* impl = impl_.get();
  impl_->acceptor = std::thread([impl] {
    for (;;) {
      pollfd fds[2] = {{impl->listenFd, POLLIN, 0}, {impl->stopPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before accepting, so a stop request wins over a waiting client.
      if (fds[1].revents != 0 || impl->stopping) return;
      int c = ::accept4(impl->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(impl->connMu);
      // Listed before its thread starts, so that serve finds the entry to remove. Finished threads
      // stay in connections until the destructor joins them.
      impl->connectionFds.push_back(c);
      impl->connections.emplace_back([impl, c] { impl->serve(c); });
    }
  });
}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
HTTPSReleaseStandIn::~HTTPSReleaseStandIn() = default;

std::vector<std::string> HTTPSReleaseStandIn::ConnectTo() const {
  std::vector<std::string> out;
  for (const std::string& n : names_) out.push_back(n + ":443:127.0.0.1:" + std::to_string(port_));
  return out;
}

// The archive is copied before the lock is taken, and cleared from the stored knobs so that the
// copy made for each request stays small.
void HTTPSReleaseStandIn::Set(const Knobs& knobs) {
  auto body = std::make_shared<const std::string>(knobs.archive);
  Knobs rest = knobs;
  rest.archive.clear();
  std::lock_guard lock(impl_->mu);
  impl_->knobs = std::move(rest);
  impl_->body = std::move(body);
}

// Puts the archive back into the knobs, so a test can take them, change one and pass the result to
// Set.
HTTPSReleaseStandIn::Knobs HTTPSReleaseStandIn::Get() const {
  std::lock_guard lock(impl_->mu);
  Knobs k = impl_->knobs;
  k.archive = *impl_->body;
  return k;
}

std::vector<HTTPSReleaseStandIn::Request> HTTPSReleaseStandIn::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void HTTPSReleaseStandIn::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::optional<std::chrono::steady_clock::time_point> HTTPSReleaseStandIn::LastBodySent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastBodySent;
}

}  // namespace vemo::testsupport
