#include "internal/server/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/net/url.h"
#include "internal/platform/file.h"
#include "internal/platform/root.h"
#include "internal/platform/walk.h"

namespace vemo::server {
namespace {

struct snapshotResult {
  std::string Name;
};
struct snapshotAnswer {
  snapshotResult Result;
};

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::snapshotResult> {
  static constexpr std::string_view Name = "snapshotResult";
  static auto Fields() { return std::tuple{Field("name", &server::snapshotResult::Name)}; }
};
template <>
struct Record<server::snapshotAnswer> {
  static constexpr std::string_view Name = "snapshotAnswer";
  static auto Fields() { return std::tuple{Field("result", &server::snapshotAnswer::Result)}; }
};
}  // namespace vemo::core::json

namespace vemo::server {

namespace {

constexpr size_t kChunk = 256 << 10;

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

core::Error archiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return core::Errorf("{}: {}", what, msg != nullptr ? msg : "archive error");
}

// Adds one file's entry and content to the archive being written.
core::Error writeItem(archive* a, const ArchiveItem& item, std::vector<char>& buf) {
  auto file = platform::OpenRegularNoFollow(item.path);
  if (!file) return file.error();
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  const auto& info = file->info;
  archive_entry_set_pathname(entry.get(), item.name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), static_cast<mode_t>(info.Perm()));
  archive_entry_set_size(entry.get(), info.Size);
  archive_entry_set_mtime(entry.get(), info.ModTime.Unix(), static_cast<long>(info.ModTime.Nanosecond()));
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return archiveError(a, "write " + item.name);
  int64_t left = info.Size;
  while (left > 0) {
    auto n = file->file.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return n.error();
    if (*n == 0) return core::Errorf("read {}: file shrank while archived", item.path);
    size_t take = std::min<size_t>(*n, static_cast<size_t>(left));
    if (archive_write_data(a, buf.data(), take) < 0) return archiveError(a, "write " + item.name);
    left -= static_cast<int64_t>(take);
  }
  return {};
}

core::Error writeArchive(platform::File& out, const std::vector<ArchiveItem>& items) {
  std::unique_ptr<archive, WriteCloser> a(archive_write_new());
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK)
    return archiveError(a.get(), "write " + out.Name());
  if (archive_write_open_fd(a.get(), out.fd()) != ARCHIVE_OK) return archiveError(a.get(), "write " + out.Name());
  std::vector<char> buf(kChunk);
  for (const auto& item : items)
    if (auto e = writeItem(a.get(), item, buf)) return e;
  // The tar end blocks and the gzip trailer are written here.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return archiveError(a.get(), "write " + out.Name());
  return {};
}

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

}  // namespace

core::Result<QdrantSnapshot> CreateQdrantSnapshot(const core::Context& ctx, const std::string& qdrantURL,
                                                  const std::string& collection) {
  httpclient::Client client(qdrantClientOptions(std::chrono::minutes(10)));
  const std::string base = snapshotsURL(qdrantURL, collection);
  auto created =
      client.Do(ctx, httpclient::Request{.Method = "POST", .URL = base + "?wait=true", .Headers = {}, .Body = {}});
  if (!created) return std::unexpected(core::Errorf("qdrant snapshot: {}", created.error()));
  if (created->StatusCode >= 300)
    return std::unexpected(httpBodyErr("qdrant snapshot", created->StatusCode, created->Body));
  snapshotAnswer answer;
  if (auto err = core::json::Unmarshal(created->Body, answer)) return std::unexpected(err);
  if (answer.Result.Name.empty())
    return std::unexpected(core::NewError("qdrant snapshot response did not include a name"));

  auto file = platform::CreateTemp("", "vemo-qdrant-snapshot-*");
  if (!file) return std::unexpected(file.error());
  const std::string path = file->Name();
  int status = 0;
  std::string errorBody;
  core::Error writeErr = file->Chmod(0600);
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
  core::Error err = writeErr;
  if (!err) {
    auto got = client.Stream(
        ctx,
        httpclient::Request{
            .Method = "GET", .URL = base + "/" + net::PathEscape(answer.Result.Name), .Headers = {}, .Body = {}},
        handler);
    if (!got && status == 0)
      err = core::Errorf("qdrant snapshot download: {}", got.error());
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
  return QdrantSnapshot{path, answer.Result.Name};
}

void DeleteQdrantSnapshot(const std::string& qdrantURL, const std::string& collection, const std::string& name) {
  if (name.empty()) return;
  httpclient::Client client(qdrantClientOptions(std::chrono::minutes(2)));
  (void)client.Do(core::Context::Background(), httpclient::Request{.Method = "DELETE",
                                                                   .URL = snapshotsURL(qdrantURL, collection) + "/" +
                                                                          net::PathEscape(name) + "?wait=true",
                                                                   .Headers = {},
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
    if (entry.IsDir() || !name.ends_with(".json") || core::EqualFold(name, "connected.json")) continue;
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
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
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

core::Error UntarGz(const std::string& path, const std::string& dest, const UnpackLimits& limits) {
  auto space = limits.freeSpace ? limits.freeSpace(dest) : platform::FreeSpace(dest);
  if (!space) return space.error();
  Budget budget{*space > limits.margin ? *space - limits.margin : 0};

  auto root = platform::Root::Open(dest);
  if (!root) return root.error();
  auto in = platform::OpenRegularNoFollow(path);
  if (!in) return in.error();

  std::unique_ptr<archive, ReadCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), in->file.fd(), kChunk) != ARCHIVE_OK) return archiveError(a.get(), "read " + path);

  std::vector<char> buf(kChunk);
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveError(a.get(), "read " + path);
    const char* raw = archive_entry_pathname(entry);
    std::string stored = raw != nullptr ? raw : "";
    std::string clean = core::filepath::Clean(stored);
    if (core::filepath::IsAbs(clean) || clean == ".." || clean.starts_with("../"))
      return core::Errorf("unsafe archive path {}", core::Quote(stored));
    const mode_t type = archive_entry_filetype(entry);
    const bool hardlink = archive_entry_hardlink(entry) != nullptr;
    if (hardlink || (type != AE_IFREG && type != AE_IFDIR))
      return core::Errorf("unsafe archive entry {}", core::Quote(stored));
    if (type == AE_IFDIR) {
      if (clean == ".") continue;
      if (auto e = makeFolders(*root, clean)) return e;
      continue;
    }
    if (clean == ".") return core::Errorf("unsafe archive path {}", core::Quote(stored));
    const la_int64_t size = archive_entry_size(entry);
    const uint64_t declared = size > 0 ? static_cast<uint64_t>(size) : 0;
    if (!budget.take(declared)) return noSpace();
    const mode_t mode = archive_entry_perm(entry) & 0777;
    if (auto e = unpackFile(a.get(), *root, clean, mode, declared, budget, buf)) return e;
  }
  return {};
}

}  // namespace vemo::server
