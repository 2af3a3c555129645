// POST /api/ingest, /api/crawl and /api/upload: the checks in their order,
// the guide's notice and the start of the import job; the upload's
// streaming staging below one confined folder handle and the stable upload
// identities.
#include <algorithm>

#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/httpserver/multipart.h"
#include "internal/httpserver/server.h"
#include "internal/indexer/folder_import.h"
#include "internal/indexer/ids.h"
#include "internal/net/mime.h"
#include "internal/platform/file.h"
#include "internal/platform/filepath.h"
#include "internal/platform/root.h"
#include "internal/platform/walk.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/sources/crawl_guard.h"

namespace vemo::server::library {

namespace {

constexpr std::string_view contractText = "Settings changed the embedding contract — restart VE MO before ingesting.";

struct ingestRequest {
  std::string Path;
  bool Dir = false;
  // Only count what the import would take, for its estimate; start nothing.
  bool Review = false;
  std::optional<bool> Summarize;
  std::optional<bool> Analyze;
  std::string System, Collection, Perspective, Guideline, ConnectionScope, ConnectionCategory, Profile, EnrichmentMode,
      EvidenceBasis;
};

// The answer to an import's review: the files it would try, and the files
// per minute this computer's finished imports took by preparation. A count
// that stopped early (Server::reviewMostFiles, Server::reviewCountBound)
// is marked More, and FilesText says what is known in words ("more than
// 50000", "at least 1200"), for the page to show instead of the number.
struct ingestReview {
  int64_t Files = 0;
  bool More = false;
  std::string FilesText;
  std::map<std::string, double> ImportRates;
  std::string Path;
};

struct crawlRequest {
  std::string Seed;
  std::string Scope;
  int64_t MaxDepth = 0;
  int64_t MaxPages = 0;
  std::optional<bool> Summarize;
  std::optional<bool> Analyze;
  std::string System, Collection, Perspective, Guideline, ConnectionScope, ConnectionCategory, Profile, EnrichmentMode,
      EvidenceBasis;
};

}  // namespace
}  // namespace vemo::server::library

namespace vemo::core::json {
template <>
struct Record<server::library::ingestRequest> {
  using T = server::library::ingestRequest;
  static constexpr std::string_view Name = "ingestRequest";
  static auto Fields() {
    return std::tuple_cat(std::tuple{Field("path", &T::Path), Field("dir", &T::Dir), Field("review", &T::Review)},
                          server::library::importOptionFields<T>());
  }
};
template <>
struct Record<server::library::ingestReview> {
  using T = server::library::ingestReview;
  static constexpr std::string_view Name = "ingestReview";
  static auto Fields() {
    return std::tuple{Field("files", &T::Files), Field("more", &T::More, OmitEmpty),
                      Field("files_text", &T::FilesText, OmitEmpty),
                      Field("import_rates", &T::ImportRates, OmitEmpty), Field("path", &T::Path)};
  }
};
template <>
struct Record<server::library::crawlRequest> {
  using T = server::library::crawlRequest;
  static constexpr std::string_view Name = "crawlRequest";
  static auto Fields() {
    return std::tuple_cat(std::tuple{Field("seed", &T::Seed), Field("scope", &T::Scope),
                                     Field("max_depth", &T::MaxDepth), Field("max_pages", &T::MaxPages)},
                          server::library::importOptionFields<T>());
  }
};
}  // namespace vemo::core::json

namespace vemo::server::library {

namespace {

int clampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// A path that names a folder on this computer: imported (and reviewed) as
// the folder it is, whichever kind the person chose.
bool isFolderPath(const std::string& path) {
  auto info = platform::Stat(path);
  return info && info->IsDir();
}

// The refusal of a request member of the wrong JSON type, naming the member
// and the values it takes; empty for any other decoding failure.
std::string memberTypeRefusal(const core::Error& err) {
  const auto* mismatch = err.As<core::json::UnmarshalTypeError>();
  if (mismatch == nullptr || mismatch->Field.empty()) return {};
  std::string_view type = mismatch->Type;
  if (type.starts_with('*')) type.remove_prefix(1);
  std::string_view takes;
  if (type == "bool") {
    takes = "true or false";
  } else if (type == "string") {
    takes = "text in quotes";
  } else if (type.starts_with("int") || type.starts_with("uint")) {
    takes = "a whole number";
  } else {
    return {};
  }
  return fmt::format("{} must be {}", mismatch->Field, takes);
}

// The review of an import: the files it would try, counted as the import
// finds them, so that the page can say how long a large folder takes before
// its import starts. The count is bounded in files and time, so that the
// review of any folder (the whole disk) answers at once.
void reviewIngest(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r, const ingestRequest& req) {
  const std::string display(core::TrimSpace(req.Path));
  const std::string path = normalizeLocalIngestPath(req.Path);
  // Nothing there is said, never counted as an empty folder.
  if (auto info = platform::Stat(path); !info && info.error().Is(core::ErrNotExist)) {
    httpserver::Error(w, fmt::format("There is no file or folder at {} on this computer.", display), 404);
    return;
  }
  ingestReview out{1, false, "", importRates(s.Cfg.DataDir), display};
  if (req.Dir || isFolderPath(path)) {
    auto [ctx, cancel] = core::WithTimeout(r.Context(), s.reviewCountBound);
    core::CancelScope release(cancel);
    indexer::ImportableCount n = indexer::CountImportableFiles(ctx, path, s.reviewMostFiles);
    out.Files = n.Files;
    if (n.MoreThanMost) {
      out.More = true;
      out.FilesText = fmt::format("more than {}", n.Files);
    } else if (n.Cut) {
      out.More = true;
      out.FilesText = fmt::format("at least {}", n.Files);
    }
  }
  writeJSON(w, out);
}

void handleIngest(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!s.requireHealthyManifest(w)) return;
  ingestRequest req;
  core::Error decodeErr = readJSON(r, req);
  if (std::string refusal = memberTypeRefusal(decodeErr); !refusal.empty()) {
    httpserver::Error(w, refusal, 400);
    return;
  }
  if (decodeErr || req.Path.empty()) {
    httpserver::Error(w, "path required", 400);
    return;
  }
  if (s.contractPending()) {
    httpserver::Error(w, contractText, 409);
    return;
  }
  if (req.Review) {
    reviewIngest(s, w, r, req);
    return;
  }
  bool summarize = req.Summarize.value_or(true);
  bool analyze = req.Analyze.value_or(true);
  localImportRequest l;
  l.DisplayPath = std::string(core::TrimSpace(req.Path));
  l.IdentityPath = normalizeLocalIngestPath(req.Path);
  s.zuNoticeImport(r.Context(), l.DisplayPath, "a file or folder on this computer");
  l.Opts = normalizeImportJobOptions(req.Profile, req.EnrichmentMode, req.EvidenceBasis, req.ConnectionScope,
                                     req.ConnectionCategory, summarize, analyze);
  l.Opts.Topic = std::string(core::TrimSpace(req.Guideline));
  // A folder given as "A file" is imported as the folder it is, with the
  // preparation and filing asked for.
  l.Dir = req.Dir || isFolderPath(l.IdentityPath);
  l.Summarize = summarize;
  l.Analyze = analyze;
  l.System = req.System;
  l.Collection = req.Collection;
  l.Perspective = req.Perspective;
  l.Guideline = req.Guideline;
  l.ConnectionScope = req.ConnectionScope;
  l.ConnectionCategory = req.ConnectionCategory;
  auto job = startLocalImport(s, std::move(l));
  s.writeJobJSON(w, *job);
}

void handleCrawl(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!s.requireHealthyManifest(w)) return;
  crawlRequest req;
  core::Error decodeErr = readJSON(r, req);
  if (std::string refusal = memberTypeRefusal(decodeErr); !refusal.empty()) {
    httpserver::Error(w, refusal, 400);
    return;
  }
  if (decodeErr || req.Seed.empty()) {
    httpserver::Error(w, "seed required", 400);
    return;
  }
  auto scope = sources::ParseCrawlScopeMode(req.Scope);
  if (!scope) {
    httpserver::Error(w, scope.error().message(), 400);
    return;
  }
  auto seed = sources::parseCrawlSeed(req.Seed);
  core::Error seedErr = seed ? sources::validatePublicCrawlSeed(r.Context(), *seed, s.crawlNet) : seed.error();
  if (seedErr) {
    httpserver::Error(w, seedErr.message(), 400);
    return;
  }
  if (s.contractPending()) {
    httpserver::Error(w, contractText, 409);
    return;
  }
  int64_t maxPages = req.MaxPages;
  if (maxPages <= 0 || maxPages > s.Cfg.CrawlMaxPages) maxPages = s.Cfg.CrawlMaxPages;
  bool summarize = req.Summarize.value_or(true);
  bool analyze = req.Analyze.value_or(true);
  websiteImportRequest c;
  c.Opts = normalizeImportJobOptions(req.Profile, req.EnrichmentMode, req.EvidenceBasis, req.ConnectionScope,
                                     req.ConnectionCategory, summarize, analyze);
  c.Opts.Topic = std::string(core::TrimSpace(req.Guideline));
  s.zuNoticeImport(r.Context(), req.Seed, "a website");
  c.Seed = req.Seed;
  c.Scope = *scope;
  c.MaxDepth = clampInt(req.MaxDepth);
  c.MaxPages = clampInt(maxPages);
  c.Summarize = summarize;
  c.Analyze = analyze;
  c.System = req.System;
  c.Collection = req.Collection;
  c.Perspective = req.Perspective;
  c.Guideline = req.Guideline;
  c.ConnectionScope = req.ConnectionScope;
  c.ConnectionCategory = req.ConnectionCategory;
  auto job = startWebsiteImport(s, std::move(c));
  s.writeJobJSON(w, *job);
}

// --- upload staging ---

std::function<core::Error(const std::string&)> stagingRemover(const Server& s) {
  if (s.removeUploadFolder) return s.removeUploadFolder;
  return [](const std::string& dir) { return platform::RemoveAll(dir); };
}

// The answer to a failed read of the body or of a part.
void uploadReadError(httpserver::ResponseWriter& w, const core::Error& err) {
  if (err.Is(errUploadFileTooLarge) || err.Is(httpserver::ErrBodyTooLarge)) {
    httpserver::Error(w, "upload is too large", 413);
    return;
  }
  httpserver::Error(w, err.message(), 400);
}

// Reads what is left of the current part and drops it.
void drainPart(httpserver::MultipartReader& mr) {
  (void)mr.CopyPart([](std::string_view) { return core::Error(); });
}

// Marks a failure to write the staged copy, as opposed to one reading the body.
const core::Error errStagingWrite = core::NewError("staging write failed");

// Copies the current part into dst: at most limit + 1 bytes are read; more
// than limit is errUploadFileTooLarge; a failed write carries errStagingWrite.
core::Result<int64_t> copyUploadWithLimit(platform::File& dst, httpserver::MultipartReader& src, int64_t limit) {
  std::vector<char> buf(64 << 10);
  int64_t copied = 0;
  while (copied <= limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - copied));
    auto n = src.Read(std::span<char>(buf.data(), want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return copied;
    if (core::Error err = dst.Write(std::string_view(buf.data(), *n))) {
      return std::unexpected(core::Wrap(err.message(), {err, errStagingWrite}));
    }
    copied += static_cast<int64_t>(*n);
  }
  return std::unexpected(errUploadFileTooLarge);
}

// The longest name of one folder entry the file systems we run on store.
constexpr size_t maxStoredNameBytes = 255;

// A refusal of an uploaded name that cannot be stored: a plain sentence with
// the name as the browser sent it, never a path of this computer.
core::Error unstorable(std::string_view rel, std::string_view why) {
  return core::Errorf("cannot store {}: {}", core::Quote(rel), why);
}

// Why rel cannot be stored below root as a file, or empty: a name in it
// longer than the file system takes, or a folder of it that an earlier file
// of the same upload holds as a file ("d" beside "d/x.md").
core::Error unstorableUploadName(const platform::Root& root, std::string_view rel) {
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string_view segment = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.size() > maxStoredNameBytes) {
      return unstorable(rel, fmt::format("a name in it is longer than {} bytes", maxStoredNameBytes));
    }
    if (slash == std::string_view::npos) return {};
    std::string_view folder = rel.substr(0, slash);
    if (auto info = root.Lstat(folder); info && !info->IsDir()) {
      return unstorable(rel, fmt::format("{} is a file of this upload, so it cannot also be a folder",
                                         core::Quote(folder)));
    }
    start = slash + 1;
  }
}

// The first name below root where nothing exists: rel itself, else
// "<stem>-<n><ext>" for n = 2, 3, … (at most 10,000 tries; a name that
// cannot be examined counts as taken). A numbered name that would outgrow
// the file system's name length, or no free name, cannot be stored.
core::Result<std::string> uniqueUploadPath(const platform::Root& root, const std::string& rel) {
  auto free = [&root](const std::string& candidate) {
    auto info = root.Lstat(candidate);
    return !info && info.error().Is(core::ErrNotExist);
  };
  if (free(rel)) return rel;
  auto split = core::filepath::Split(rel);
  std::string dir(split.dir);
  std::string ext = core::filepath::Ext(split.file);
  std::string stem(split.file.substr(0, split.file.size() - ext.size()));
  for (int n = 2; n <= 10001; ++n) {
    std::string leaf = fmt::format("{}-{}{}", stem, n, ext);
    if (leaf.size() > maxStoredNameBytes) {
      return std::unexpected(unstorable(rel, "the upload holds it twice and its name is too long to number"));
    }
    std::string candidate = dir + leaf;
    if (free(candidate)) return candidate;
  }
  return std::unexpected(unstorable(rel, "the upload holds too many files of this name"));
}

// A new empty file for one part's bytes, in the folder of path (below
// root): a dot name with a random part that no file of the upload holds at
// that moment, so that it can never meet an uploaded name, and short
// whatever the uploaded name's length. Returns its name and the file.
struct stagingTemp {
  std::string name;
  platform::File file;
};
core::Result<stagingTemp> createStagingTemp(const platform::Root& root, std::string_view path) {
  const std::string_view dir = core::filepath::Split(path).dir;
  core::Error last;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto random = core::RandomBytes(8);
    if (!random) return std::unexpected(random.error());
    std::string name = std::string(dir) + ".part-" + core::HexEncode(*random);
    auto out = root.CreateExclusive(name, 0644);
    if (out) return stagingTemp{std::move(name), std::move(*out)};
    last = out.error();
    if (!last.Is(core::ErrExist)) break;
  }
  return std::unexpected(last);
}

// A staging step that failed on this computer, as a plain sentence about
// the uploaded name with the system's reason, and its status: what the
// name itself makes impossible is the client's (400), the rest the
// server's (500).
int errnoOf(const core::Error& err) {
  if (int n = err.errnum()) return n;
  if (const auto* p = err.As<core::PathError>()) return p->Errno;
  if (const auto* l = err.As<core::LinkError>()) return l->Errno;
  if (const auto* c = err.As<core::SyscallError>()) return c->Errno;
  return 0;
}

std::pair<core::Error, int> stagingFailure(std::string_view rel, const core::Error& err) {
  const int errnum = errnoOf(err);
  std::string reason = errnum != 0 ? core::ErrnoText(errnum) : std::string("it could not be written");
  bool byName = errnum == ENAMETOOLONG || errnum == ENOTDIR || errnum == EISDIR || errnum == EEXIST ||
                errnum == EILSEQ || errnum == EINVAL;
  return {core::Wrap(fmt::format("cannot store {}: {}", core::Quote(rel), reason), {err}), byName ? 400 : 500};
}

// Creates the folders above rel below root (mode 0755), keeping existing ones.
core::Error makeUploadParents(const platform::Root& root, std::string_view rel) {
  size_t pos = 0;
  while (true) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) return {};
    core::Error err = root.Mkdir(rel.substr(0, slash), 0755);
    if (err && !err.Is(core::ErrExist)) return err;
    pos = slash + 1;
  }
}

struct uploadForm {
  std::string System, Collection, Perspective, Guideline, ConnectionScope, ConnectionCategory;
  std::string Profile = "balanced";
  std::string EnrichmentMode = "local";
  std::string EvidenceBasis = "sources";
  bool Summarize = true;
  bool Analyze = true;
  std::string DuplicateAction, DuplicateOf, DuplicateOfHash;

  void set(std::string_view name, std::string value) {
    if (name == "system")
      System = std::move(value);
    else if (name == "collection")
      Collection = std::move(value);
    else if (name == "perspective")
      Perspective = std::move(value);
    else if (name == "guideline")
      Guideline = std::move(value);
    else if (name == "connection_scope")
      ConnectionScope = std::move(value);
    else if (name == "connection_category")
      ConnectionCategory = std::move(value);
    else if (name == "profile")
      Profile = std::move(value);
    else if (name == "enrichment_mode")
      EnrichmentMode = std::move(value);
    else if (name == "evidence_basis")
      EvidenceBasis = std::move(value);
    else if (name == "summarize")
      Summarize = uploadBool(value, true);
    else if (name == "analyze")
      Analyze = uploadBool(value, true);
    else if (name == "duplicate_action")
      DuplicateAction = core::ToLower(value);
    else if (name == "duplicate_of")
      DuplicateOf = std::move(value);
    else if (name == "duplicate_of_hash")
      DuplicateOfHash = std::move(value);
  }
};

void handleUpload(Server& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!s.requireHealthyManifest(w)) return;
  if (s.contractPending()) {
    httpserver::Error(w, contractText, 409);
    return;
  }
  auto reader = httpserver::MultipartReader::FromRequest(r);
  if (!reader) {
    httpserver::Error(w, "multipart upload required", 400);
    return;
  }
  httpserver::MultipartReader& mr = *reader;
  auto made = makeUploadDir(s.Cfg.DataDir);
  if (!made) {
    httpserver::Error(w, made.error().message(), 500);
    return;
  }
  const std::string dir = *made;
  const auto remove = stagingRemover(s);
  auto abort = [&](const core::Error& primary, int status) {
    core::Error err = cleanupUploadErrorWith(dir, primary, remove);
    if (err.Is(errImportCleanup)) {
      httpserver::Error(w, err.message(), 500);
      return;
    }
    httpserver::Error(w, primary.message(), status);
  };
  auto abortRead = [&](const core::Error& primary) {
    core::Error err = cleanupUploadErrorWith(dir, primary, remove);
    if (err.Is(errImportCleanup)) {
      httpserver::Error(w, err.message(), 500);
      return;
    }
    uploadReadError(w, primary);
  };
  auto root = platform::Root::Open(dir);
  if (!root) {
    abort(root.error(), 500);
    return;
  }

  uploadForm form;
  std::vector<std::string> files;  // relative to the staging folder
  std::map<std::string, std::string> displayPaths;
  while (true) {
    auto next = mr.NextPart();
    if (!next) {
      abortRead(next.error());
      return;
    }
    if (!*next) break;
    const httpserver::Part& part = **next;
    auto name = uploadPartFilename(part.Headers);
    if (!name) {
      drainPart(mr);
      abort(name.error(), 400);
      return;
    }
    if (name->present && !name->filename.empty()) {
      if (files.size() >= static_cast<size_t>(maxUploadFiles)) {
        drainPart(mr);
        abort(core::NewError("choose no more than 100 files at once"), 413);
        return;
      }
      auto rel = cleanUploadRel(name->filename);
      if (!rel) {
        drainPart(mr);
        abort(rel.error(), 400);
        return;
      }
      if (auto dest = uploadDestination(dir, *rel); !dest) {
        drainPart(mr);
        abort(dest.error(), 400);
        return;
      }
      if (core::Error err = unstorableUploadName(*root, *rel)) {
        drainPart(mr);
        abort(err, 400);
        return;
      }
      auto unique = uniqueUploadPath(*root, *rel);
      if (!unique) {
        drainPart(mr);
        abort(unique.error(), 400);
        return;
      }
      const std::string path = std::move(*unique);
      auto failed = [&](const core::Error& err) {
        auto [plain, status] = stagingFailure(*rel, err);
        abort(plain, status);
      };
      if (core::Error err = makeUploadParents(*root, path)) {
        drainPart(mr);
        failed(err);
        return;
      }
      auto tmp = createStagingTemp(*root, path);
      if (!tmp) {
        drainPart(mr);
        failed(tmp.error());
        return;
      }
      auto copied = copyUploadWithLimit(tmp->file, mr, maxUploadFileBytes);
      core::Error closeErr = tmp->file.Close();
      drainPart(mr);
      if (!copied) {
        if (copied.error().Is(errStagingWrite)) {
          failed(copied.error());
        } else {
          abortRead(copied.error());
        }
        return;
      }
      if (closeErr) {
        failed(closeErr);
        return;
      }
      if (core::Error err = root->Rename(tmp->name, path)) {
        failed(err);
        return;
      }
      files.push_back(path);
      displayPaths[path] = *rel;
      continue;
    }
    std::string value;
    std::vector<char> buf(maxUploadFieldBytes);
    while (value.size() < maxUploadFieldBytes) {
      auto n = mr.Read(std::span<char>(buf.data(), maxUploadFieldBytes - value.size()));
      if (!n) {
        abortRead(n.error());
        return;
      }
      if (*n == 0) break;
      value.append(buf.data(), *n);
    }
    drainPart(mr);
    form.set(part.FormName, std::string(core::TrimSpace(value)));
  }
  (void)root->Close();

  if (files.empty()) {
    abort(core::NewError("choose at least one file"), 400);
    return;
  }
  if (!form.DuplicateAction.empty()) {
    if (form.DuplicateAction != "keep_copy") {
      abort(core::NewError("unknown duplicate action"), 400);
      return;
    }
    if (form.DuplicateOf.empty()) {
      abort(core::NewError("keep_copy requires a duplicate_of source"), 400);
      return;
    }
    if (files.size() != 1) {
      abort(core::NewError("keep_copy accepts exactly one file"), 400);
      return;
    }
  } else if (!form.DuplicateOf.empty() || !form.DuplicateOfHash.empty()) {
    abort(core::NewError("duplicate_of and duplicate_of_hash require the keep_copy action"), 400);
    return;
  }

  std::string jobName = files.size() == 1 ? "upload " + core::filepath::Base(files.front())
                                          : fmt::format("upload {} files", files.size());
  s.zuNoticeImport(r.Context(), std::string_view(jobName).substr(7), "chosen in the browser");
  ImportJobOptions opts =
      normalizeImportJobOptions(form.Profile, form.EnrichmentMode, form.EvidenceBasis, form.ConnectionScope,
                                form.ConnectionCategory, form.Summarize, form.Analyze);
  opts.Topic = std::string(core::TrimSpace(form.Guideline));

  std::vector<std::string> fullPaths;
  std::map<std::string, std::string> fullDisplay;
  for (const auto& f : files) {
    std::string full = core::filepath::Join(dir, f);
    fullPaths.push_back(full);
    fullDisplay[full] = displayPaths[f];
  }
  const int staged = static_cast<int>(files.size());
  importCleanup cleanup = [dir, remove] { return remove(dir); };
  // Recorded from the request on, so that a start after a crash says it was
  // cut short, also while it waited for the local AI or the library; its
  // files came from the page, so the rest is added again there.
  const bool keepCopy = form.DuplicateAction == "keep_copy";
  const std::string prefix = keepCopy ? std::string(sources::UploadCopyOriginPrefix) + core::filepath::Base(dir) + "/"
                                      : std::string(sources::UploadStableOriginPrefix);
  ImportRecord record;
  record.Kind = "upload";
  record.DisplayPath =
      fullPaths.size() == 1 ? fullDisplay.begin()->second : fmt::format("{} files", fullPaths.size());
  record.FilesTotal = static_cast<int64_t>(fullPaths.size());
  {
    const indexer::Manifest* manifest = s.Indexer ? s.Indexer->Manifest.get() : nullptr;
    for (const auto& [name, identity] :
         uploadSourceIdentities(manifest, dir, fullPaths, fullDisplay, prefix, !keepCopy).sources) {
      record.Origins.push_back(identity.IdentityOrigin);
    }
  }
  auto recording = std::make_shared<importRecording>(s, std::move(record));
  importRun run = [&s, dir, form, opts, fullPaths, fullDisplay, recording](const core::Context& ctx, const jobLog& log,
                                                                           indexer::Indexer& ix) {
    setImportSettings(ix, opts.EnrichmentMode, form.Summarize, form.Analyze,
                      {form.System, form.Collection, form.Perspective, form.Guideline, form.ConnectionScope,
                       form.ConnectionCategory});
    std::string prefix(sources::UploadStableOriginPrefix);
    bool matchExisting = true;
    if (form.DuplicateAction == "keep_copy") {
      prefix = std::string(sources::UploadCopyOriginPrefix) + core::filepath::Base(dir) + "/";
      if (!form.DuplicateOfHash.empty()) {
        ix.KeepChangedOf = form.DuplicateOf;
        ix.KeepChangedOfHash = form.DuplicateOfHash;
      } else {
        ix.KeepDuplicateOf = form.DuplicateOf;
      }
      matchExisting = false;
    }
    const indexer::Manifest* manifest = ix.Manifest.get();
    auto ids = uploadSourceIdentities(manifest, dir, fullPaths, fullDisplay, prefix, matchExisting);
    if (ids.matchedLegacy) log("matched an earlier browser upload by filename; this import will replace that document");
    // As the library holds them now, under its lock.
    std::vector<std::string> origins;
    for (const auto& [name, identity] : ids.sources) origins.push_back(identity.IdentityOrigin);
    recording->setOrigins(std::move(origins));
    return runRecordedImport(s, recording->record(), ctx, ix, log,
                             [&] { return indexer::ingestDirResultAtSources(ix, ctx, dir, ids.sources, nullptr); },
                             recording);
  };
  auto job = startImportBatchJob(s, std::move(jobName), std::move(opts), std::move(cleanup),
                                 indexer::IngestResult{.Cancelled = staged}, std::move(run), std::move(recording));
  s.writeJobJSON(w, *job);
}

}  // namespace

std::string normalizeLocalIngestPath(std::string_view submitted) {
  std::string p = core::filepath::Clean(submitted);
  if (auto abs = platform::Abs(p)) p = *abs;
  if (auto resolved = platform::EvalSymlinks(p)) p = *resolved;
  return core::filepath::Clean(p);
}

bool uploadBool(std::string_view v, bool def) {
  std::string t = core::ToLower(core::TrimSpace(v));
  if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false") return false;
  return def;
}

core::Result<uploadPartName> uploadPartFilename(const net::Header& headers) {
  net::MediaType mt = net::ParseMediaType(headers.Get("Content-Disposition"));
  if (mt.err || !core::EqualFold(mt.mediaType, "form-data"))
    return std::unexpected(core::NewError("invalid multipart content disposition"));
  uploadPartName out;
  if (auto it = mt.params.find("filename"); it != mt.params.end()) {
    out.filename = it->second;
    out.present = true;
  }
  return out;
}

core::Result<std::string> cleanUploadRel(std::string_view name) {
  auto unsafe = [name] { return std::unexpected(core::Errorf("unsafe upload filename {}", core::Quote(name))); };
  auto driveLetter = [](std::string_view t) {
    return t.size() >= 2 && t[1] == ':' && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
  };
  // The manifest keeps origins as JSON text, which cannot carry invalid UTF-8.
  if (!core::ValidUTF8(name)) return unsafe();
  std::string t = sources::TrimUploadDisplayPath(name);
  if (t.empty() || t.find('\0') != std::string::npos || t.front() == '/' || driveLetter(t)) return unsafe();
  for (std::string_view seg : core::Split(t, "/")) {
    if (seg.empty() || seg == "." || seg == ".." || driveLetter(seg)) return unsafe();
  }
  std::string cleaned = core::filepath::Clean(t);
  if (cleaned.empty() || cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return unsafe();
  return cleaned;
}

core::Result<std::string> makeUploadDir(const std::string& dataDir) {
  std::string imports = core::filepath::Join(dataDir, "imports");
  if (core::Error err = platform::MkdirAll(imports, 0700)) return std::unexpected(err);
  return platform::MkdirTemp(imports, "upload-*");
}

core::Result<std::string> uploadDestination(std::string_view root, std::string_view rel) {
  auto unsafe = [] { return std::unexpected(core::NewError("unsafe upload path")); };
  if (rel.empty() || core::filepath::IsAbs(rel)) return unsafe();
  std::string joined = core::filepath::Join(root, rel);
  auto back = core::filepath::Rel(root, joined);
  if (!back || *back == ".." || core::filepath::IsAbs(*back) || back->starts_with("../")) return unsafe();
  return joined;
}

std::optional<std::string> legacyUploadRelativePath(std::string_view origin) {
  if (origin.size() <= 8 || !origin.starts_with(sources::UploadOriginPrefix)) return std::nullopt;
  std::string_view rest = origin.substr(sources::UploadOriginPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size()) return std::nullopt;
  std::string_view ns = rest.substr(0, slash);
  if (!ns.starts_with("upload-") || ns.size() <= 7 || ns == "upload-stable") return std::nullopt;
  return std::string(rest.substr(slash + 1));
}

namespace {

// Among the records whose relative path (by rel) normalises like
// relativePath, the latest indexed; ties: the smallest origin.
std::optional<std::string> latestMatchingUpload(
    const indexer::Manifest* manifest, std::string_view relativePath,
    const std::function<std::optional<std::string>(std::string_view)>& rel) {
  if (!manifest) return std::nullopt;
  const std::string want = sources::NormalizeUploadIdentityPath(relativePath);
  std::optional<indexer::DocRecord> best;
  for (auto& r : manifest->List()) {
    auto path = rel(r.Origin);
    if (!path || sources::NormalizeUploadIdentityPath(*path) != want) continue;
    if (!best || r.IndexedAt.After(best->IndexedAt) || (r.IndexedAt.Equal(best->IndexedAt) && r.Origin < best->Origin))
      best = std::move(r);
  }
  if (!best) return std::nullopt;
  return best->Origin;
}

}  // namespace

std::optional<std::string> matchingStableUploadOrigin(const indexer::Manifest* manifest,
                                                      std::string_view relativePath) {
  return latestMatchingUpload(manifest, relativePath, [](std::string_view origin) -> std::optional<std::string> {
    if (!origin.starts_with(sources::UploadStableOriginPrefix)) return std::nullopt;
    return std::string(origin.substr(sources::UploadStableOriginPrefix.size()));
  });
}

std::optional<std::string> matchingLegacyUploadOrigin(const indexer::Manifest* manifest,
                                                      std::string_view relativePath) {
  return latestMatchingUpload(manifest, relativePath, legacyUploadRelativePath);
}

uploadIdentities uploadSourceIdentities(const indexer::Manifest* manifest, const std::string& uploadDir,
                                        const std::vector<std::string>& files,
                                        const std::map<std::string, std::string>& displayPaths,
                                        std::string_view identityPrefix, bool matchExisting) {
  uploadIdentities out;
  for (const auto& file : files) {
    auto rel = core::filepath::Rel(uploadDir, file);
    if (!rel || *rel == "." || core::filepath::IsAbs(*rel)) continue;
    auto display = displayPaths.find(file);
    if (display == displayPaths.end() || display->second.empty()) continue;
    sources::SourceIdentity id;
    id.DisplayOrigin = sources::UploadDisplayOrigin(display->second);
    if (!matchExisting) {
      id.IdentityOrigin = std::string(identityPrefix) + sources::NormalizeUploadIdentityPath(display->second);
    } else {
      std::string stable = sources::UploadStableOrigin(display->second);
      if (manifest && manifest->Get(indexer::DocIDFor(stable))) {
        id.IdentityOrigin = stable;
      } else if (auto m = matchingStableUploadOrigin(manifest, display->second)) {
        id.IdentityOrigin = *m;
      } else if (auto l = matchingLegacyUploadOrigin(manifest, display->second)) {
        id.IdentityOrigin = *l;
        out.matchedLegacy = true;
      } else {
        id.IdentityOrigin = stable;
      }
    }
    out.sources[*rel] = std::move(id);
  }
  return out;
}

core::Error cleanupUploadErrorWith(const std::string& dir, core::Error primary,
                                   const std::function<core::Error(const std::string&)>& remove) {
  core::Error err = remove ? remove(dir) : platform::RemoveAll(dir);
  if (!err) return primary;
  return core::Join(primary, core::Errorf("{}: {}", errImportCleanup, err));
}

core::Error removeStaleUploadFolders(const std::string& dataDir) {
  if (core::TrimSpace(dataDir).empty()) return {};
  std::string imports = core::filepath::Join(dataDir, "imports");
  platform::DirEntries listing = platform::ReadDir(imports);
  core::Error joined;
  if (listing.err && !listing.err.Is(core::ErrNotExist)) joined = listing.err;
  for (const auto& e : listing.entries) {
    if (!e.IsDir() || !e.Name().starts_with("upload-")) continue;
    joined = core::Join(joined, platform::RemoveAll(core::filepath::Join(imports, e.Name())));
  }
  return joined;
}

void registerImportRoutes(Server& s, const routeAdder& add) {
  add("POST /api/ingest", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleIngest(s, w, r); });
  add("POST /api/upload", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleUpload(s, w, r); });
  add("POST /api/crawl", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) { handleCrawl(s, w, r); });
}

}  // namespace vemo::server::library
