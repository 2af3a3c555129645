#include "internal/server/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "internal/core/crypto.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/json_time.h"
#include "internal/core/quote.h"
#include "internal/core/scope_exit.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/no_answer.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/net/url.h"
#include "internal/persist/persist_json.h"
#include "internal/platform/dial.h"
#include "internal/platform/file.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/filepath.h"
#include "internal/platform/root.h"
#include "internal/platform/shared_library.h"
#include "internal/server/backup_work.h"
#include "internal/store/store.h"
#include "internal/platform/walk.h"

namespace vemo::server {
namespace {

struct snapshotListAnswer {
  std::vector<snapshotEntry> Result;
};
// <data folder>/backup.json.
struct backupStamp {
  std::string LastBackup;
};

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::snapshotEntry> {
  static constexpr std::string_view Name = "snapshotEntry";
  static auto Fields() {
    return std::tuple{Field("name", &server::snapshotEntry::Name),
                      Field("creation_time", &server::snapshotEntry::CreationTime)};
  }
};
template <>
struct Record<server::snapshotListAnswer> {
  static constexpr std::string_view Name = "snapshotListAnswer";
  static auto Fields() { return std::tuple{Field("result", &server::snapshotListAnswer::Result)}; }
};
template <>
struct Record<server::backupStamp> {
  static constexpr std::string_view Name = "backupStamp";
  static auto Fields() { return std::tuple{Field("last_backup", &server::backupStamp::LastBackup)}; }
};
}  // namespace vemo::core::json

namespace vemo::server {

namespace {


// libarchive, opened on first use: only a backup or a restore needs it, and
// linked it would be loaded with its own libraries on every start.
struct archiveAPI {
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_free) entry_free = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_new) entry_new = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_set_filetype) entry_set_filetype = nullptr;
  decltype(&::archive_entry_set_mtime) entry_set_mtime = nullptr;
  decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
  decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
  decltype(&::archive_entry_set_size) entry_set_size = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_filter_code) filter_code = nullptr;
  decltype(&::archive_filter_count) filter_count = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_open_fd) read_open_fd = nullptr;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_write_add_filter_gzip) write_add_filter_gzip = nullptr;
  decltype(&::archive_write_close) write_close = nullptr;
  decltype(&::archive_write_data) write_data = nullptr;
  decltype(&::archive_write_free) write_free = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
  decltype(&::archive_write_new) write_new = nullptr;
  decltype(&::archive_write_open_fd) write_open_fd = nullptr;
  decltype(&::archive_write_set_format_pax_restricted) write_set_format_pax_restricted = nullptr;
};

const core::Result<archiveAPI>& archiveLibrary() {
  static const core::Result<archiveAPI> api = []() -> core::Result<archiveAPI> {
    auto lib = platform::OpenSharedLibrary("libarchive.so.13");
    if (!lib) return std::unexpected(lib.error());
    archiveAPI a;
    std::string missing;
    platform::FindSymbol(*lib, a.entry_filetype, "archive_entry_filetype", missing);
    platform::FindSymbol(*lib, a.entry_free, "archive_entry_free", missing);
    platform::FindSymbol(*lib, a.entry_hardlink, "archive_entry_hardlink", missing);
    platform::FindSymbol(*lib, a.entry_new, "archive_entry_new", missing);
    platform::FindSymbol(*lib, a.entry_pathname, "archive_entry_pathname", missing);
    platform::FindSymbol(*lib, a.entry_perm, "archive_entry_perm", missing);
    platform::FindSymbol(*lib, a.entry_set_filetype, "archive_entry_set_filetype", missing);
    platform::FindSymbol(*lib, a.entry_set_mtime, "archive_entry_set_mtime", missing);
    platform::FindSymbol(*lib, a.entry_set_pathname, "archive_entry_set_pathname", missing);
    platform::FindSymbol(*lib, a.entry_set_perm, "archive_entry_set_perm", missing);
    platform::FindSymbol(*lib, a.entry_set_size, "archive_entry_set_size", missing);
    platform::FindSymbol(*lib, a.entry_size, "archive_entry_size", missing);
    platform::FindSymbol(*lib, a.error_string, "archive_error_string", missing);
    platform::FindSymbol(*lib, a.filter_code, "archive_filter_code", missing);
    platform::FindSymbol(*lib, a.filter_count, "archive_filter_count", missing);
    platform::FindSymbol(*lib, a.read_data, "archive_read_data", missing);
    platform::FindSymbol(*lib, a.read_free, "archive_read_free", missing);
    platform::FindSymbol(*lib, a.read_new, "archive_read_new", missing);
    platform::FindSymbol(*lib, a.read_next_header, "archive_read_next_header", missing);
    platform::FindSymbol(*lib, a.read_open_fd, "archive_read_open_fd", missing);
    platform::FindSymbol(*lib, a.read_support_filter_gzip, "archive_read_support_filter_gzip", missing);
    platform::FindSymbol(*lib, a.read_support_format_tar, "archive_read_support_format_tar", missing);
    platform::FindSymbol(*lib, a.write_add_filter_gzip, "archive_write_add_filter_gzip", missing);
    platform::FindSymbol(*lib, a.write_close, "archive_write_close", missing);
    platform::FindSymbol(*lib, a.write_data, "archive_write_data", missing);
    platform::FindSymbol(*lib, a.write_free, "archive_write_free", missing);
    platform::FindSymbol(*lib, a.write_header, "archive_write_header", missing);
    platform::FindSymbol(*lib, a.write_new, "archive_write_new", missing);
    platform::FindSymbol(*lib, a.write_open_fd, "archive_write_open_fd", missing);
    platform::FindSymbol(*lib, a.write_set_format_pax_restricted, "archive_write_set_format_pax_restricted", missing);
    if (!missing.empty()) return std::unexpected(core::Errorf("load libarchive.so.13: no symbol {}", missing));
    return a;
  }();
  return api;
}

// The functions of a library archiveLibrary() has loaded; every entry point
// checks that first.
const archiveAPI& arc() { return *archiveLibrary(); }

struct ReadCloser {
  void operator()(archive* a) const { arc().read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { arc().write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { arc().entry_free(e); }
};

core::Error archiveError(archive* a, std::string_view what) {
  const char* msg = arc().error_string(a);
  return core::Errorf("{}: {}", what, msg != nullptr ? msg : "archive error");
}

// Adds one file's entry and content to the archive being written.
core::Error writeItem(archive* a, const ArchiveItem& item, std::vector<char>& buf) {
  auto file = platform::OpenRegularNoFollow(item.path);
  if (!file) return file.error();
  std::unique_ptr<archive_entry, EntryFree> entry(arc().entry_new());
  const auto& info = file->info;
  arc().entry_set_pathname(entry.get(), item.name.c_str());
  arc().entry_set_filetype(entry.get(), AE_IFREG);
  arc().entry_set_perm(entry.get(), static_cast<mode_t>(info.Perm()));
  arc().entry_set_size(entry.get(), info.Size);
  arc().entry_set_mtime(entry.get(), info.ModTime.Unix(), static_cast<long>(info.ModTime.Nanosecond()));
  if (arc().write_header(a, entry.get()) != ARCHIVE_OK) return archiveError(a, "write " + item.name);
  int64_t left = info.Size;
  while (left > 0) {
    auto n = file->file.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return n.error();
    if (*n == 0) return core::Errorf("read {}: file shrank while archived", item.path);
    size_t take = std::min<size_t>(*n, static_cast<size_t>(left));
    if (arc().write_data(a, buf.data(), take) < 0) return archiveError(a, "write " + item.name);
    left -= static_cast<int64_t>(take);
  }
  return {};
}

core::Error writeArchive(platform::File& out, const std::vector<ArchiveItem>& items) {
  if (!archiveLibrary()) return archiveLibrary().error();
  std::unique_ptr<archive, WriteCloser> a(arc().write_new());
  if (arc().write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      arc().write_set_format_pax_restricted(a.get()) != ARCHIVE_OK)
    return archiveError(a.get(), "write " + out.Name());
  if (arc().write_open_fd(a.get(), out.fd()) != ARCHIVE_OK) return archiveError(a.get(), "write " + out.Name());
  std::vector<char> buf(kChunk);
  for (const auto& item : items)
    if (auto e = writeItem(a.get(), item, buf)) return e;
  // The tar end blocks and the gzip trailer are written here.
  if (arc().write_close(a.get()) != ARCHIVE_OK) return archiveError(a.get(), "write " + out.Name());
  return {};
}

}  // namespace

constexpr size_t kErrorBodyLimit = 2048;

std::string qdrantBase(const std::string& url) { return std::string(core::TrimRight(url, "/")); }

std::string snapshotsURL(const std::string& qdrantURL, const std::string& collection) {
  return qdrantBase(qdrantURL) + "/collections/" + net::PathEscape(collection) + "/snapshots";
}

// "<op>: status N: <the answer's first 2,048 bytes, trimmed>".
core::Error httpBodyErr(std::string_view op, int status, std::string_view body) {
  body = body.substr(0, std::min(body.size(), kErrorBodyLimit));
  return core::Errorf("{}: status {}: {}", op, status, core::TrimSpace(body));
}

httpclient::Options qdrantClientOptions(std::chrono::milliseconds timeout) {
  httpclient::Options options;
  options.Timeout = timeout;
  return options;
}

namespace {

// The text of a request's failure that a person's words stand in for,
// kept for the log (IndexFailureDetails).
struct indexFailureDetail {
  std::string technical;
};

// Whether err or any error it wraps holds.
bool anyInChain(const core::Error& err, const std::function<bool(const core::Error&)>& holds) {
  if (!err) return false;
  if (holds(err)) return true;
  for (const core::Error& cause : err.causes())
    if (anyInChain(cause, holds)) return true;
  return false;
}

void collectDetails(const core::Error& err, std::vector<std::string>& out) {
  if (!err) return;
  if (const auto* d = err.As<indexFailureDetail>(); d != nullptr && err.causes().size() == 1 &&
                                                    err.causes()[0].message() == d->technical) {
    out.push_back(d->technical);
    return;
  }
  for (const core::Error& cause : err.causes()) collectDetails(cause, out);
}

}  // namespace

core::Error sayIndexFailure(const core::Error& err, std::string_view doing) {
  std::string words;
  if (anyInChain(err, [](const core::Error& e) { return e.errnum() == ECONNREFUSED; })) {
    words = "The search index is not running.";
  } else if (anyInChain(err, [](const core::Error& e) {
               return e.errnum() == ECONNRESET || e.errnum() == EPIPE || e.message() == "EOF" ||
                      e.message() == "unexpected EOF";
             })) {
    words = doing.empty() ? std::string("The search index closed the connection.")
                          : fmt::format("The search index closed the connection while {}.", doing);
  } else {
    return err;
  }
  return core::NewTypedError(indexFailureDetail{err.message()}, std::move(words), {err});
}

std::vector<std::string> IndexFailureDetails(const core::Error& err) {
  std::vector<std::string> out;
  collectDetails(err, out);
  return out;
}

core::Error qdrantNoAnswer(std::string_view op, const core::Error& err, std::chrono::milliseconds within,
                           std::string_view doing) {
  core::Error failed = core::Wrap(fmt::format("{}: {}", op, err.message()), {err, store::ErrNoAnswer});
  // Only the request's own bound is within; a caller's context that ended
  // first is the caller's to tell.
  if (!err.Is(httpclient::ErrClientTimeout)) return sayIndexFailure(failed, doing);
  return httpclient::SayNoAnswer(std::move(failed), "The search index", within);
}

std::unique_ptr<store::Client> indexClient(const core::Context& ctx, const std::string& qdrantURL,
                                           const std::string& collection, const std::string& apiKey) {
  store::ClientOptions o;
  o.APIKey = apiKey;
  o.Ctx = ctx;
  return std::make_unique<store::Client>(qdrantBase(qdrantURL), collection, std::move(o));
}

core::Error storeNoAnswer(const core::Error& err, std::chrono::milliseconds within) {
  // A request that got no answer at all (no connection, one closed) is
  // said in words; an answer's error is the caller's to tell.
  if (!err.Is(store::ErrHeld)) return err.Is(store::ErrNoAnswer) ? sayIndexFailure(err, "") : err;
  // Only the request's own bound is within (the client says it held the
  // request); a caller's context that ended first is the caller's to tell.
  return httpclient::SayNoAnswer(err, "The search index", within);
}

// The headers of a snapshot request: the API key when there is one.
net::Header qdrantHeaders(const std::string& apiKey) {
  net::Header h;
  if (!apiKey.empty()) h.Set("api-key", apiKey);
  return h;
}


// Qdrant's list of collection's snapshots: each name and its creation time
// ("" when Qdrant gives none).
core::Result<std::vector<snapshotEntry>> listSnapshots(const core::Context& ctx, const std::string& qdrantURL,
                                                       const std::string& collection, const std::string& apiKey,
                                                       std::chrono::milliseconds timeout) {
  httpclient::Client client(qdrantClientOptions(timeout));
  auto got = client.Do(ctx, httpclient::Request{.Method = "GET",
                                                .URL = snapshotsURL(qdrantURL, collection),
                                                .Headers = qdrantHeaders(apiKey),
                                                .Body = {}});
  if (!got) return std::unexpected(core::Errorf("qdrant snapshot list: {}", got.error()));
  if (got->StatusCode == 404) return std::vector<snapshotEntry>{};
  if (got->StatusCode >= 300) return std::unexpected(httpBodyErr("qdrant snapshot list", got->StatusCode, got->Body));
  snapshotListAnswer answer;
  if (auto err = core::json::Unmarshal(got->Body, answer)) return std::unexpected(err);
  return answer.Result;
}

// Deletes a snapshot on Qdrant; true when it is gone (deleted, or not
// there any more).
bool deleteSnapshotGone(const std::string& qdrantURL, const std::string& collection, const std::string& name,
                        const std::string& apiKey, std::chrono::milliseconds timeout) {
  httpclient::Client client(qdrantClientOptions(timeout));
  auto got = client.Do(core::Context::Background(),
                       httpclient::Request{.Method = "DELETE",
                                           .URL = snapshotsURL(qdrantURL, collection) + "/" + net::PathEscape(name) +
                                                  "?wait=true",
                                           .Headers = qdrantHeaders(apiKey),
                                           .Body = {}});
  return got && (got->StatusCode < 300 || got->StatusCode == 404);
}

namespace {

// index's CreateSnapshot, a request held past its bound said in words.
core::Result<std::string> createSnapshot(const store::Client& index) {
  auto name = index.CreateSnapshot();
  if (!name) return std::unexpected(storeNoAnswer(name.error(), index.Options().Bounds.Snapshot));
  return name;
}

}  // namespace

core::Result<std::string> CreateQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL,
                                               const std::string& collection, const std::string& apiKey) {
  return createSnapshot(*indexClient(ctx, qdrantURL, collection, apiKey));
}


// DownloadQdrantSnapshot into dir (empty: the temporary folder); created,
// when given, is told the file's path as soon as it exists (before a byte
// is downloaded).
core::Result<std::string> downloadQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL,
                                                 const std::string& collection, const std::string& name,
                                                 const std::string& apiKey,
                                                 const std::function<void(const std::string&)>& created,
                                                 const std::string& dir, std::chrono::milliseconds timeout) {
  httpclient::Client client(qdrantClientOptions(timeout));
  auto file = platform::CreateTemp(dir, "vemo-qdrant-snapshot-*");
  if (!file) return std::unexpected(file.error());
  const std::string path = file->Name();
  if (created) created(path);
  int status = 0;
  std::string errorBody;
  core::Error err = file->Chmod(0600);
  httpclient::StreamHandler handler{
      .OnResponse = [&](const httpclient::Response& r) -> core::Error {
        status = r.StatusCode;
        return {};
      },
      .OnChunk = [&](std::string_view chunk) -> core::Error {
        if (status >= 300) {
          if (errorBody.size() < kErrorBodyLimit) errorBody.append(chunk.substr(0, kErrorBodyLimit - errorBody.size()));
          return {};
        }
        return file->Write(chunk);
      },
  };
  if (!err) {
    auto got =
        client.Stream(ctx,
                      httpclient::Request{.Method = "GET",
                                          .URL = snapshotsURL(qdrantURL, collection) + "/" + net::PathEscape(name),
                                          .Headers = qdrantHeaders(apiKey),
                                          .Body = {}},
                      handler);
    // A body held past the bound is no answer too.
    if (!got && (status == 0 || got.error().Is(httpclient::ErrClientTimeout)))
      err = qdrantNoAnswer("qdrant snapshot download", got.error(), timeout,
                           "a copy of the collection was being received");
    else if (!got)
      err = got.error();
    else if (status >= 300)
      err = httpBodyErr("qdrant snapshot download", status, errorBody);
  }
  if (core::Error closed = file->Close(); !err) err = closed;
  if (err) {
    platform::Remove(path);
    return std::unexpected(err);
  }
  return path;
}


core::Result<std::string> DownloadQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL,
                                                 const std::string& collection, const std::string& name,
                                                 const std::string& apiKey, std::chrono::milliseconds timeout) {
  return downloadQdrantSnapshot(ctx, qdrantURL, collection, name, apiKey, nullptr, "", timeout);
}

core::Result<QdrantSnapshot> TakeQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL,
                                                const std::string& collection, const std::string& apiKey) {
  auto name = CreateQdrantSnapshot(ctx, qdrantURL, collection, apiKey);
  if (!name) return std::unexpected(name.error());
  auto path = DownloadQdrantSnapshot(ctx, qdrantURL, collection, *name, apiKey);
  if (!path) return std::unexpected(path.error());
  return QdrantSnapshot{*path, *name};
}

core::Error UploadQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL, const std::string& collection,
                                 const std::string& path, const std::string& apiKey,
                                 std::chrono::milliseconds timeout, std::string_view sending) {
  httpclient::Client client(qdrantClientOptions(timeout));
  httpclient::Multipart form{
      .Fields = {},
      .Files = {{.FieldName = "snapshot", .FileName = core::filepath::Base(path), .Path = path, .ContentType = ""}}};
  auto sent =
      client.Do(ctx, httpclient::Request{.Method = "POST",
                                         .URL = snapshotsURL(qdrantURL, collection) + "/upload?priority=snapshot",
                                         .Headers = qdrantHeaders(apiKey),
                                         .Body = std::move(form)});
  if (!sent) return qdrantNoAnswer("qdrant snapshot upload", sent.error(), timeout, fmt::format("{} was being sent", sending));
  if (sent->StatusCode >= 300) return httpBodyErr("qdrant snapshot upload", sent->StatusCode, sent->Body);
  return {};
}

void DeleteQdrantSnapshot(const std::string& qdrantURL, const std::string& collection, const std::string& name,
                          const std::string& apiKey) {
  if (name.empty()) return;
  httpclient::Client client(qdrantClientOptions(std::chrono::minutes(2)));
  (void)client.Do(core::Context::Background(), httpclient::Request{.Method = "DELETE",
                                                                   .URL = snapshotsURL(qdrantURL, collection) + "/" +
                                                                          net::PathEscape(name) + "?wait=true",
                                                                   .Headers = qdrantHeaders(apiKey),
                                                                   .Body = {}});
}

core::Error WriteBackupArchive(const std::string& tmpPath, const std::vector<ArchiveItem>& items) {
  auto out = platform::OpenFile(tmpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out) return out.error();
  core::Error err = out->Chmod(0600);
  if (!err) err = writeArchive(*out, items);
  if (core::Error closed = out->Close(); !err) err = closed;
  if (err) platform::Remove(tmpPath);
  return err;
}

std::vector<std::string> DataJSONFiles(const std::string& dataDir) {
  std::vector<std::string> files;
  auto listed = platform::ReadDir(dataDir);
  if (listed.err) return files;
  for (const auto& entry : listed.entries) {  // ReadDir sorts by name
    const std::string& name = entry.Name();
    if (entry.IsDir() || !name.ends_with(".json") || core::EqualFold(name, "connected.json") ||
        name == kRestoreNoticeFile)
      continue;
    files.push_back(core::filepath::Join(dataDir, name));
  }
  return files;
}

core::Result<std::vector<ArchiveItem>> BackupArchiveItems(const std::string& staging, const QdrantSnapshot& snapshot) {
  using core::filepath::Join;
  std::vector<ArchiveItem> items{{"config.json", Join(staging, "config.json")}};
  if (platform::Lstat(Join(staging, "policy.json"))) items.push_back({"policy.json", Join(staging, "policy.json")});
  const std::string data = Join(staging, "data");
  for (const auto& path : DataJSONFiles(data)) items.push_back({"data/" + core::filepath::Base(path), path});
  const std::string versions = Join(data, "policy_versions");
  if (platform::Lstat(versions)) {
    core::Error err = platform::WalkDir(
        versions, [&](const std::string& path, const platform::DirEntry* d, const core::Error& walkErr) -> core::Error {
          if (walkErr) return walkErr;
          if (d == nullptr || d->IsDir() || core::ToLower(d->Name()).ends_with(".log")) return {};
          auto rel = core::filepath::Rel(data, path);
          if (!rel) return rel.error();
          items.push_back({"data/" + *rel, path});
          return {};
        });
    if (err) return std::unexpected(err);
  }
  items.push_back({"qdrant/" + snapshot.name, snapshot.path});
  return items;
}

namespace {

// Counts bytes against what the destination may still take.
struct Budget {
  uint64_t left = 0;
  bool take(uint64_t n) {
    if (n > left) return false;
    left -= n;
    return true;
  }
};

const core::Error& noSpace() {
  static const core::Error err = core::NewError("not enough free space to unpack the backup");
  return err;
}

// Creates each folder of rel (elements joined by "/") below root that is
// not there yet; an existing folder is fine, anything else fails.
core::Error makeFolders(const platform::Root& root, std::string_view rel) {
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view prefix = rel.substr(0, slash);
    auto there = root.Lstat(prefix);
    if (!there) {
      if (auto e = root.Mkdir(prefix, 0700)) return e;
    } else if (!there->IsDir()) {
      return core::Errorf("mkdir {}/{}: not a directory", root.Name(), prefix);
    }
    pos = slash + 1;
  }
  return {};
}

core::Error unpackFile(archive* a, const platform::Root& root, const std::string& rel, mode_t mode, uint64_t declared,
                       Budget& budget, std::vector<char>& buf) {
  if (std::string parent = core::filepath::Dir(rel); parent != ".")
    if (auto e = makeFolders(root, parent)) return e;
  auto file = root.Create(rel, mode);
  if (!file) return file.error();
  core::Error err;
  while (true) {
    la_ssize_t n = arc().read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      err = archiveError(a, "read archive");
      break;
    }
    // The declared size was counted already; data beyond it (a sparse
    // entry's holes, say) is counted as it comes.
    const auto got = static_cast<uint64_t>(n);
    if (got > declared) {
      if (!budget.take(got - declared)) {
        err = noSpace();
        break;
      }
      declared = 0;
    } else {
      declared -= got;
    }
    if (err = file->Write(std::string_view(buf.data(), static_cast<size_t>(n))); err) break;
  }
  if (core::Error closed = file->Close(); !err) err = closed;
  return err;
}

}  // namespace

core::Error NotABackup(const std::string& path) {
  return core::Wrap(fmt::format("{} is not a VE MO backup, so nothing was changed.", path), {ErrNotBackupArchive});
}

core::Error CheckBackupArchive(const std::string& path) {
  if (!archiveLibrary()) return archiveLibrary().error();
  auto in = platform::OpenRegularNoFollow(path);
  if (!in) return in.error().Is(platform::ErrNotRegular) ? NotABackup(path) : in.error();
  std::unique_ptr<archive, ReadCloser> a(arc().read_new());
  arc().read_support_filter_gzip(a.get());
  arc().read_support_format_tar(a.get());
  if (arc().read_open_fd(a.get(), in->file.fd(), kChunk) != ARCHIVE_OK) return NotABackup(path);
  if (arc().filter_count(a.get()) < 2 || arc().filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return NotABackup(path);
  archive_entry* entry = nullptr;
  const int rc = arc().read_next_header(a.get(), &entry);
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return NotABackup(path);
  return {};
}

core::Error UntarGz(const std::string& path, const std::string& dest, const UnpackLimits& limits) {
  if (!archiveLibrary()) return archiveLibrary().error();
  auto space = limits.freeSpace ? limits.freeSpace(dest) : platform::FreeSpace(dest);
  if (!space) return space.error();
  Budget budget{*space > limits.margin ? *space - limits.margin : 0};

  auto root = platform::Root::Open(dest);
  if (!root) return root.error();
  auto in = platform::OpenRegularNoFollow(path);
  if (!in) return in.error();

  std::unique_ptr<archive, ReadCloser> a(arc().read_new());
  arc().read_support_filter_gzip(a.get());
  arc().read_support_format_tar(a.get());
  if (arc().read_open_fd(a.get(), in->file.fd(), kChunk) != ARCHIVE_OK)
    return core::Errorf("{}: {}", ErrNotBackupArchive, archiveError(a.get(), "read " + path));
  // A backup is gzip-compressed: anything else (zeros, another kind of
  // file) is refused here, before a byte of it is read as tar.
  if (arc().filter_count(a.get()) < 2 || arc().filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return core::Errorf("{}: read {}: not gzip-compressed", ErrNotBackupArchive, path);

  std::vector<char> buf(kChunk);
  while (true) {
    archive_entry* entry = nullptr;
    int rc = arc().read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return core::Errorf("{}: {}", ErrNotBackupArchive, archiveError(a.get(), "read " + path));
    const char* raw = arc().entry_pathname(entry);
    std::string stored = raw != nullptr ? raw : "";
    std::string clean = core::filepath::Clean(stored);
    if (core::filepath::IsAbs(clean) || clean == ".." || clean.starts_with("../"))
      return core::Errorf("unsafe archive path {}", core::Quote(stored));
    const mode_t type = arc().entry_filetype(entry);
    const bool hardlink = arc().entry_hardlink(entry) != nullptr;
    if (hardlink || (type != AE_IFREG && type != AE_IFDIR))
      return core::Errorf("unsafe archive entry {}", core::Quote(stored));
    if (type == AE_IFDIR) {
      if (clean == ".") continue;
      if (auto e = makeFolders(*root, clean)) return e;
      continue;
    }
    if (clean == ".") return core::Errorf("unsafe archive path {}", core::Quote(stored));
    const la_int64_t size = arc().entry_size(entry);
    const uint64_t declared = size > 0 ? static_cast<uint64_t>(size) : 0;
    if (!budget.take(declared)) return noSpace();
    const mode_t mode = arc().entry_perm(entry) & 0777;
    if (auto e = unpackFile(a.get(), *root, clean, mode, declared, budget, buf)) return e;
  }
  return {};
}

using core::filepath::Join;

// Copies the governance files of the state folder baseDir and of cfg to a
// new folder dest laid out like the archive (config.json, policy.json,
// data/<name>.json, data/policy_versions/...), every copy private (0600,
// folders 0700). A missing config.json fails when requireConfig. Without
// leftOut, a data file that is not a regular file (a link, a FIFO) fails
// the copy; with it, such a file is left out and named there ("name.json",
// "policy_versions/<path>"), and a link is still never followed.
core::Error copyGovernance(const std::string& baseDir, const config::Config& cfg, const std::string& dest,
                           IfMissing config, std::vector<std::string>* leftOut, Flush flush) {
  const persist::fileOps& ops = persist::osFileOps();
  if (auto err = makeFolders(dest, ops, nullptr)) return err;
  if (auto err =
          copyIfExists(Join(baseDir, "config.json"), Join(dest, "config.json"), 0600, ops, nullptr, config, flush))
    return err;
  if (auto err = copyIfExists(cfg.PolicyPath, Join(dest, "policy.json"), 0600, ops, nullptr, IfMissing::Skip, flush)) {
    if (!leftOut || !err.Is(platform::ErrNotRegular)) return err;
    leftOut->push_back("policy.json");
  }
  for (const auto& path : DataJSONFiles(cfg.DataDir)) {
    const std::string name = core::filepath::Base(path);
    if (auto err = copyIfExists(path, Join(dest, "data", name), 0600, ops, nullptr, IfMissing::Skip, flush)) {
      if (!leftOut || !err.Is(platform::ErrNotRegular)) return err;
      leftOut->push_back(name);
    }
  }
  std::vector<std::string> versionsLeftOut;
  if (auto err = copyDir(Join(cfg.DataDir, "policy_versions"), Join(dest, "data", "policy_versions"), 0600, ops,
                         nullptr, leftOut ? &versionsLeftOut : nullptr, flush))
    return err;
  for (const std::string& rel : versionsLeftOut) leftOut->push_back("policy_versions/" + rel);
  return {};
}

namespace {

// The manifest's journal of dataDir copied into dest/data, when there is
// one, so that foldStagedManifest can fold it into the staged manifest.json.
core::Error stageManifestJournal(const std::string& dataDir, const std::string& dest) {
  const persist::fileOps& ops = persist::osFileOps();
  if (auto err = server::makeFolders(Join(dest, "data"), ops, nullptr)) return err;
  core::Error err = copyIfExists(Join(dataDir, "manifest.json.journal"), Join(dest, "data", "manifest.json.journal"),
                                 0600, ops, nullptr, IfMissing::Skip, Flush::No);
  if (err) return core::Errorf("stage the manifest's journal: {}", err);
  return {};
}

// Folds a staged journal into the staged manifest.json and removes the
// journal: the archive carries manifest.json whole.
core::Error foldStagedManifest(const std::string& dest) {
  const std::string data = Join(dest, "data");
  const std::string journal = Join(data, "manifest.json.journal");
  if (!platform::Lstat(journal)) return {};
  if (platform::Lstat(Join(data, "manifest.json"))) {
    auto staged = indexer::LoadManifest(data);
    if (core::Error err = staged->Fold()) return core::Errorf("fold the staged manifest: {}", err);
  }
  if (core::Error err = platform::Remove(journal); err && !err.Is(core::ErrNotExist))
    return core::Errorf("remove the staged manifest journal: {}", err);
  return {};
}

core::Error writeBackupStamp(const std::string& dataDir) {
  if (auto err = platform::MkdirAll(dataDir, 0700)) return err;
  return persist::WriteJSON(Join(dataDir, "backup.json"), backupStamp{core::Now().Local().FormatRFC3339()}, 0600);
}

}  // namespace

std::string localStamp() { return core::Now().Local().Format("20060102-150405"); }


// CreateQdrantSnapshot, named in record before it is asked for (with the
// snapshots the collection had then) and by its name once Qdrant gave it.
core::Result<std::string> askSnapshot(const core::Context& ctx, const store::Client& index,
                                      std::optional<workRecord>& record) {
  const std::string& collection = index.Collection;
  if (record) {
    const std::string at = core::Now().UTC().Format(kSnapshotTimeForm);
    // A list that cannot be had leaves the line out: the sweep never
    // guesses which snapshot this run made.
    if (auto before = listSnapshots(ctx, index.BaseURL, collection, index.Options().APIKey,
                                    store::kSnapshotListTimeout)) {
      std::vector<std::string> names;
      for (const snapshotEntry& e : *before) names.push_back(e.Name);
      record->asking(collection, at, names);
    }
  }
  auto name = createSnapshot(index);
  if (name && record) record->snapshot(collection, *name);
  return name;
}


namespace {

// The number of an archive name of the same second: 1 for
// "vemo-backup-<stamp>.tar.gz", N for "vemo-backup-<stamp>-N.tar.gz"; the
// stamp part in stem.
int archiveNumber(std::string_view name, std::string* stem) {
  constexpr std::string_view prefix = "vemo-backup-", suffix = ".tar.gz";
  std::string_view mid = name;
  if (mid.starts_with(prefix)) mid.remove_prefix(prefix.size());
  if (mid.ends_with(suffix)) mid.remove_suffix(suffix.size());
  constexpr size_t stampLen = 15;  // YYYYMMDD-HHMMSS
  int n = 1;
  if (mid.size() > stampLen + 1 && mid[stampLen] == '-') {
    int parsed = 0;
    bool digits = true;
    for (char c : mid.substr(stampLen + 1)) {
      if (c < '0' || c > '9' || parsed > 100000) {
        digits = false;
        break;
      }
      parsed = parsed * 10 + (c - '0');
    }
    if (digits && parsed >= 2) {
      n = parsed;
      mid = mid.substr(0, stampLen);
    }
  }
  if (stem) *stem = std::string(mid);
  return n;
}

// True when c needs no quoting in a POSIX shell word.
}  // namespace

namespace {
bool shellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string shellWord(std::string_view s) {
  if (!s.empty() && std::all_of(s.begin(), s.end(), shellSafe)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

// The backup's refusal for a search index that did not answer (err, the
// request's failure, kept in the chain with store::ErrNoAnswer): a request
// that ran out of its time says that time.
core::Error backupNoAnswer(const core::Error& err, std::chrono::milliseconds within) {
  constexpr std::string_view said = "The search index did not answer";
  static_assert(backupIndexNoAnswer.starts_with(said));
  return core::Wrap(httpclient::NoAnswerInTime(err)
                        ? httpclient::DidNotAnswerWithin("The search index", within) +
                              std::string(backupIndexNoAnswer.substr(said.size()))
                        : std::string(backupIndexNoAnswer),
                    {err, store::ErrNoAnswer});
}

}  // namespace

core::Result<std::string> RunBackup(const core::Context& ctx, const std::string& baseDir, const config::Config& cfg,
                                    const BackupLog& log, const BackupHold& hold, const BackupFold& fold,
                                    const std::string& qdrantAPIKey, const SnapshotBounds& bounds,
                                    std::shared_ptr<const store::Client> index) {
  auto say = [&log](std::string_view line) {
    if (log) log(line);
  };
  const std::string backups = Join(baseDir, "backups");
  if (auto err = platform::MkdirAll(backups, 0700)) return std::unexpected(err);
  const std::string stamp = localStamp();
  std::string name = "vemo-backup-" + stamp + ".tar.gz";
  std::string archivePath = Join(backups, name);
  std::string tmpPath = archivePath + ".tmp";

  // One quick question first: an index that does not answer is said so at
  // once, before the sweep and the snapshot would each wait for it.
  if (!index) index = indexClient(ctx, cfg.QdrantURL, cfg.Collection, qdrantAPIKey);
  {
    const std::chrono::milliseconds within = index->Options().Bounds.Count;
    auto points = index->Count();
    if (!points && points.error().Is(store::ErrNoAnswer) && !ctx.Done())
      return std::unexpected(backupNoAnswer(points.error(), within));
  }

  // What killed runs left behind goes first; then this run names what it
  // makes, so that a kill leaves nothing the next run cannot find.
  SweepEndedBackupWork(baseDir, cfg, qdrantAPIKey, kRunSweepTimeout);
  std::optional<workRecord> record = workRecord::open(baseDir);
  auto note = [&record](const std::string& path) {
    if (record) record->path(path);
  };

  say("snapshotting the base…");
  auto staging = makeRecordedTemp(record, "vemo-backup-");
  if (!staging) return std::unexpected(staging.error());
  core::ScopeExit dropStaging([dir = *staging] { (void)platform::RemoveAll(dir); });

  // The snapshot and the copies are taken as one state: nothing that holds
  // the library or learning locks can commit between them.
  std::string snapName;
  core::Error err;
  // Data files that are not regular files (a link a person or a tool put
  // there): left out of the archive and named, rather than failing every
  // backup until someone finds them.
  std::vector<std::string> leftOut;
  {
    std::function<void()> release = hold ? hold() : nullptr;
    if (fold) err = fold();
    if (!err) {
      auto created = askSnapshot(ctx, *index, record);
      if (created) {
        snapName = *created;
        // Without the running library's fold (a backup from the command
        // line beside a running VE MO), the records still in the journal
        // are staged with manifest.json and folded into the staged copy, so
        // the archive names every document its snapshot holds. The journal
        // is copied first: a fold between the two copies leaves a journal
        // that no longer continues the copied manifest.json, which the load
        // ignores, and manifest.json then holds its lines already.
        if (!fold) err = stageManifestJournal(cfg.DataDir, *staging);
        if (!err) err = copyGovernance(baseDir, cfg, *staging, IfMissing::Fail, &leftOut);
        if (!err && !fold) err = foldStagedManifest(*staging);
      } else {
        err = created.error();
      }
    }
    if (release) release();
  }
  for (const std::string& name : leftOut) say("left out, not a regular file: " + name);
  if (err) {
    DeleteQdrantSnapshot(cfg.QdrantURL, cfg.Collection, snapName, qdrantAPIKey);
    if (err.Is(store::ErrNoAnswer)) {
      // A held request a stop or a cancel ended: the run was cancelled, not
      // failed, and says so in its chain (a shutdown counts it as one).
      if (ctx.Done()) return std::unexpected(core::Join(ctx.Err(), err));
      return std::unexpected(backupNoAnswer(err, index->Options().Bounds.Snapshot));
    }
    return std::unexpected(err);
  }
  // A snapshot whose download fails stays on Qdrant.
  auto snapPath =
      downloadQdrantSnapshot(ctx, cfg.QdrantURL, cfg.Collection, snapName, qdrantAPIKey, note, "", bounds.download);
  if (!snapPath && httpclient::NoAnswerInTime(snapPath.error()) && !ctx.Done())
    return std::unexpected(backupNoAnswer(snapPath.error(), bounds.download));
  if (!snapPath) return std::unexpected(snapPath.error());
  core::ScopeExit dropSnapshot([&] {
    DeleteQdrantSnapshot(cfg.QdrantURL, cfg.Collection, snapName, qdrantAPIKey);
    (void)platform::Remove(*snapPath);
  });

  say("archiving…");
  auto items = BackupArchiveItems(*staging, QdrantSnapshot{*snapPath, snapName});
  if (!items) return std::unexpected(items.error());
  // The temporary name is taken exclusively: a backup of the same second
  // (finished or still writing) moves this one to the next number.
  for (int n = 2;; ++n) {
    note(tmpPath);
    core::Error written = WriteBackupArchive(tmpPath, *items);
    if (!written) break;
    if (!written.Is(core::ErrExist) || n > 1000) return std::unexpected(written);
    name = fmt::format("vemo-backup-{}-{}.tar.gz", stamp, n);
    archivePath = Join(backups, name);
    tmpPath = archivePath + ".tmp";
  }
  // Linked rather than renamed into place, so that an archive another
  // backup finished in the same second is never replaced; a name taken
  // meanwhile moves the archive to the next number.
  core::Error placed;
  for (int n = archiveNumber(name, nullptr) + 1;; ++n) {
    placed = platform::Link(tmpPath, archivePath);
    if (!placed.Is(core::ErrExist) || n > 1000) break;
    name = fmt::format("vemo-backup-{}-{}.tar.gz", stamp, n);
    archivePath = Join(backups, name);
  }
  (void)platform::Remove(tmpPath);
  if (placed) return std::unexpected(placed);
  if (auto e = writeBackupStamp(cfg.DataDir)) return std::unexpected(e);
  if (auto info = platform::Stat(archivePath))
    say(fmt::format("{}backups/{} ({:.1f} MB)", BackupWrittenLine, name, static_cast<double>(info->Size) / 1048576.0));
  return archivePath;
}

core::Result<BackupReport> ReadBackupStatus(const std::string& baseDir, const config::Config& cfg) {
  BackupReport report;
  if (auto raw = platform::ReadFile(Join(cfg.DataDir, "backup.json"))) {
    backupStamp stamp;
    if (!core::json::Unmarshal(*raw, stamp)) report.LastBackup = stamp.LastBackup;
  }
  auto paths = platform::Glob(Join(baseDir, "backups", "vemo-backup-*.tar.gz"));
  if (!paths) return std::unexpected(paths.error());
  // Newest first: by the stamp, then by the number of the same second.
  std::sort(paths->begin(), paths->end(), [](const std::string& a, const std::string& b) {
    std::string sa, sb;
    const int na = archiveNumber(core::filepath::Base(a), &sa), nb = archiveNumber(core::filepath::Base(b), &sb);
    if (sa != sb) return sa > sb;
    if (na != nb) return na > nb;
    return a > b;
  });
  for (const auto& path : *paths) {
    auto info = platform::Stat(path);
    if (!info) continue;
    report.Backups.push_back(BackupFile{"backups/" + core::filepath::Base(path),
                                        static_cast<double>(info->Size) / 1048576.0,
                                        info->ModTime.Local().FormatRFC3339()});
  }
  return report;
}

std::string RestoreCommand(const std::string& program, const std::string& archivePath) {
  return shellWord(program.empty() ? std::string("vemo") : program) + " -restore " + shellWord(archivePath);
}

}  // namespace vemo::server
