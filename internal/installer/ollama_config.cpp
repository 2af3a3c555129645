/*
 * Reads the Ollama address and model names from a placed config.json, and finds an Ollama program
 * and asks it for its version. The loader checks the file's type and mode and reads it while the
 * folder is held, and the decoder walks the JSON into a small record before applying the address
 * and model rules. The program search tries candidates in order and returns the first that passes
 * the file checks; the version comes from a run bounded in time and output. Apart from two
 * patterns compiled at start, the functions keep no state between calls.
 */
#include "internal/installer/ollama_config.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <set>

#include "internal/core/context.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/paths.h"
#include "internal/installer/private_mode.h"
#include "internal/net/netip.h"
#include "internal/net/url.h"
#include "internal/platform/file.h"
#include "internal/platform/filepath.h"
#include "internal/platform/process.h"

namespace vemo::installer {
namespace {

// The members of config.json the installer reads, gathered while the object
// is walked member by member (never decoded into a record).
struct configWalk {
  // Stays false when the JSON value is not an object, which lets the decoder tell "[]" from "{}".
  bool object = false;
  // Holds skipped keys as well, so a repeated key is refused even when the installer has no use
  // for it.
  std::set<std::string, std::less<>> seen;
  // A missing key and a null both leave an empty string. The decoder later refuses that for the
  // address and the two models, but not for qdrant_url.
  std::string ollamaURL, qdrantURL, embedModel, genModel;
};

// Null and strings are handled before this is called, so they need no case of their own.
const char* kindName(core::json::Reader::Token t) {
  using T = core::json::Reader::Token;
  switch (t) {
    case T::Number:
      return "number";
    case T::Bool:
      return "bool";
    case T::Array:
      return "array";
    case T::Object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace
}  // namespace vemo::installer

// The namespaces are closed above because a specialization has to be declared in a namespace that
// encloses its template. It must also stand before the decoder's first use of configWalk.
template <>
struct vemo::core::json::Codec<vemo::installer::configWalk> {
  static void Decode(Reader& r, vemo::installer::configWalk& w) {
    if (r.Peek() != Reader::Token::Object) {
      // The value is consumed without an error here; the decoder reports it through the unset
      // object flag.
      r.SkipValue();
      return;
    }
    w.object = true;
    r.BeginObject();
    std::string_view key;
    while (r.NextMember(key)) {
      std::string k(key);
      // JSON readers differ on which of two equal keys counts, so with
      // {"gen_model":"a","gen_model":"b"} another reader might use a different model from the one
      // checked here. The walk stops at the second key instead.
      if (!w.seen.insert(k).second) {
        r.Abort(vemo::core::Errorf("config.json contains duplicate key {}", vemo::core::Quote(k)));
        return;
      }
      // Keys match exactly, letter case included: "Ollama_URL" is skipped like an unknown key.
      std::string* into = k == "ollama_url"    ? &w.ollamaURL
                          : k == "qdrant_url"  ? &w.qdrantURL
                          : k == "embed_model" ? &w.embedModel
                          : k == "gen_model"   ? &w.genModel
                                               : nullptr;
      if (into == nullptr) {
        r.SkipValue();
        continue;
      }
      switch (Reader::Token t = r.Peek()) {
        case Reader::Token::Null:
          r.ReadNull();
          into->clear();
          break;
        case Reader::Token::String:
          into->assign(vemo::core::TrimSpace(r.ReadString()));
          break;
        default:
          r.Abort(vemo::core::Errorf("decode config.json {}: json: cannot unmarshal {} into Go value of type string",
                                     k, vemo::installer::kindName(t)));
          return;
      }
    }
  }
  static void Encode(Writer&, const vemo::installer::configWalk&) {}
  static bool IsEmpty(const vemo::installer::configWalk&) { return false; }
  static std::string GoType() { return "config"; }
};

namespace vemo::installer {
namespace {

// Captures the number without a leading "v": "ollama version is 0.32.0" gives "0.32.0". Three
// numeric parts are required, and a suffix after "-" or "+" is kept. The function-local static
// makes the pattern ready for the start-up check below.
const RE2& ollamaVersionRE() {
  static const RE2 re(R"((?i)(?:client\s+)?version(?:\s+is|:)?\s+v?([0-9]+\.[0-9]+\.[0-9]+(?:[-+][0-9A-Za-z.-]+)?))");
  return re;
}
// A name with an optional tag after one colon: "llama3:8b" matches, ":8b" and "a:b:c" do not.
// Slashes are allowed in the name but not in the tag.
const RE2& ollamaModelRE() {
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9._/-]*(?::[A-Za-z0-9][A-Za-z0-9._-]*)?$)");
  return re;
}

// The regular expressions are compiled at program start; a bad pattern stops
// the program there rather than at the first use.
[[maybe_unused]] const bool patternsCompiled = [] {
  if (!ollamaVersionRE().ok() || !ollamaModelRE().ok()) std::abort();
  return true;
}();

constexpr std::chrono::seconds ollamaVersionTimeout{30};

// The suffix text is not kept, so "1.2.3-rc1" and "1.2.3-rc2" compare as equal.
struct parsedVersion {
  uint64_t part[3] = {0, 0, 0};
  bool prerelease = false;
};

// Needs exactly three numbers: " v0.32.0-rc1" gives 0, 32, 0 and a pre-release, while "0.32" gives
// nothing.
std::optional<parsedVersion> parseVersion(std::string_view v) {
  v = core::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  parsedVersion out;
  // The first of the two signs decides: "1.2.3-rc+b" is a pre-release, "1.2.3+a-b" is a release
  // with build data.
  if (size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) {
    out.prerelease = v[cut] == '-';
    v = v.substr(0, cut);
  }
  for (int i = 0; i < 3; ++i) {
    size_t dot = v.find('.');
    std::string_view piece = i < 2 ? v.substr(0, dot) : v;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (piece.empty()) return std::nullopt;
    // For an unsigned number from_chars takes neither a sign nor leading space, and it reports a
    // value too large for 64 bits as an error.
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out.part[i], 10);
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    if (i < 2) v.remove_prefix(dot + 1);
  }
  return out;
}

bool writableByOthers(const platform::FileInfo& info) { return (info.Mode & (S_IWGRP | S_IWOTH)) != 0; }
// Root counts as an owner because programs in system folders such as /usr/bin normally belong to
// it.
bool ownedByUserOrRoot(const platform::FileInfo& info) { return info.Uid == ::geteuid() || info.Uid == 0; }

}  // namespace

core::Result<ollamaSetupConfig> loadPlacedOllamaConfig(const std::string& target) {
  auto guard = openDirectoryIdentityGuard(target);
  if (!guard) return std::unexpected(core::Errorf("hold install target: {}", guard.error()));
  const std::string path = core::filepath::Join({target, "config.json"});
  auto info = platform::Lstat(path);
  if (!info) return std::unexpected(core::Errorf("inspect {}: {}", "config.json", info.error()));
  // Lstat describes the name itself, so a link is refused here even when it leads to a regular
  // file.
  if (info->IsSymlink() || !info->IsRegular()) {
    return std::unexpected(core::NewError("placed config.json must be a regular no-follow file"));
  }
  if (auto err = rejectPlatformReparsePoint(path)) return std::unexpected(err);
  if (auto err = verifyPlacedPathMode(path, *info, 0600)) return std::unexpected(err);
  auto contents = readExactRegularNoFollow(path, info->Size);
  if (!contents) return std::unexpected(contents.error());
  // The steps above reach the file by its path, so the folder is verified once more before the
  // bytes are decoded. Without this, a folder exchanged during the read could supply the
  // configuration.
  if (auto err = (*guard)->Verify()) return std::unexpected(core::Errorf("revalidate install target: {}", err));
  return decodeOllamaSetupConfig(*contents);
}

core::Result<ollamaSetupConfig> decodeOllamaSetupConfig(std::string_view contents) {
  core::json::Decoder decoder(contents);
  configWalk walk;
  if (auto err = decoder.Decode(walk)) {
    // The walk's own refusals already carry their text; syntax errors of the
    // first value are the decoder's.
    if (err.As<core::json::SyntaxError>() != nullptr || err.Is(core::json::ErrEOF) ||
        err.Is(core::json::ErrUnexpectedEOF)) {
      return std::unexpected(core::Errorf("decode config.json: {}", err));
    }
    return std::unexpected(err);
  }
  if (!walk.object) return std::unexpected(core::NewError("config.json must contain one JSON object"));
  core::json::Value rest;
  core::Error trailer = decoder.Decode(rest);
  // The second decode is expected to fail with end of input. Success means another value followed,
  // as in "{} {}"; a different error means trailing text that is not JSON.
  if (!trailer) return std::unexpected(core::NewError("config.json contains a second JSON value"));
  if (!trailer.Is(core::json::ErrEOF)) return std::unexpected(core::Errorf("decode config.json trailer: {}", trailer));

  auto host = validateLoopbackOllamaURL(walk.ollamaURL);
  if (!host) return std::unexpected(host.error());
  ollamaSetupConfig cfg;
  cfg.URL = walk.ollamaURL;
  cfg.Host = *host;
  cfg.QdrantURL = walk.qdrantURL;
  cfg.EmbedModel = walk.embedModel;
  cfg.GenModel = walk.genModel;
  std::set<std::string, std::less<>> normal;
  for (const auto& [key, model] : {std::pair<std::string_view, const std::string*>{"embed_model", &walk.embedModel},
                                   {"gen_model", &walk.genModel}}) {
    // Both models are required, because a missing one is an empty string and that is refused here.
    // The key is put before the message to show which of the two failed.
    if (auto err = validateOllamaModel(*model)) return std::unexpected(core::Errorf("config.json {}: {}", key, err));
    // Duplicates are found by normal form but the name is listed as written: "m:latest" for
    // embedding and "m" for generation give the one entry "m:latest".
    if (normal.insert(normalizeOllamaModel(*model)).second) cfg.Models.push_back(*model);
  }
  return cfg;
}

core::Result<std::string> validateLoopbackOllamaURL(std::string_view value) {
  value = core::TrimSpace(value);
  if (value.empty()) return std::unexpected(core::NewError("config.json ollama_url is required"));
  auto u = net::URL::Parse(value);
  if (!u) return std::unexpected(core::Errorf("config.json ollama_url is invalid: {}", u.error()));
  if (u->Scheme != "http" || u->User || !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() ||
      !u->RawFragment.empty() || !u->Opaque.empty() || (!u->Path.empty() && u->Path != "/") ||
      value.find('#') != std::string_view::npos) {
    return std::unexpected(core::NewError("config.json ollama_url must be a plain loopback HTTP origin"));
  }
  const std::string hostname = u->Hostname();
  // "localhost" in ASCII letter case only (no Unicode case folding).
  bool loopback = hostname.size() == 9 && core::ToLower(hostname) == "localhost";
  if (!loopback) {
    auto ip = net::ParseIP(hostname);
    loopback = ip && ip->IsLoopback();
  }
  if (!loopback) return std::unexpected(core::NewError("config.json ollama_url must use localhost or a loopback IP"));
  const std::string port = u->Port();
  if (port.empty()) return std::unexpected(core::NewError("config.json ollama_url must include an explicit port"));
  int n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n, 10);
  // from_chars accepts a minus sign for an int, so the lower bound also refuses negative numbers.
  // The end check refuses text after the digits, as in "80x".
  if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535) {
    return std::unexpected(core::NewError("config.json ollama_url has an invalid port"));
  }
  return u->Host;
}

// The name is not trimmed here, so one with surrounding space fails the pattern. The pattern alone
// would accept "a/../b" and "a//b", which is why the two searches follow it.
core::Error validateOllamaModel(std::string_view model) {
  if (model.empty()) return core::NewError("model name is required");
  if (model.size() <= maxOllamaModelBytes && RE2::FullMatch(model, ollamaModelRE()) &&
      model.find("..") == std::string_view::npos && model.find("//") == std::string_view::npos) {
    return {};
  }
  return core::Errorf("model name {} is not in the supported safe form", core::Quote(cleanDiagnostic(model)));
}

std::string normalizeOllamaModel(std::string_view model) {
  model = core::TrimSpace(model);
  constexpr std::string_view latest = ":latest";
  // The suffix must match in letter case. Other tags stay, so "m:8b" and "m" remain different
  // models.
  if (model.size() >= latest.size() && model.ends_with(latest)) model.remove_suffix(latest.size());
  return std::string(model);
}

bool ollamaVersionAtLeast(std::string_view value, std::string_view minimum) {
  auto v = parseVersion(value);
  auto m = parseVersion(minimum);
  // A version that cannot be read counts as too old, not as new enough.
  if (!v || !m) return false;
  for (int i = 0; i < 3; ++i) {
    // The first part that differs decides, compared as a number: 0.9.0 is below 0.32.0.
    if (v->part[i] != m->part[i]) return v->part[i] > m->part[i];
  }
  // With equal numbers, a release satisfies both kinds of minimum and a pre-release satisfies just
  // a pre-release: 0.32.0-rc1 is not enough for 0.32.0.
  if (v->prerelease == m->prerelease) return true;
  return !v->prerelease;
}

core::Result<std::string> locateOllama(std::string_view goos, const ollamaGetenvFunc& getenv,
                                       const ollamaHomeDirFunc& userHomeDir, const lookPathFunc& lookPath) {
  std::string explicitPath(core::TrimSpace(getenv("VEMO_OLLAMA_PATH")));
  if (!explicitPath.empty()) {
    auto ok = requireOllamaExecutable(explicitPath, goos);
    // A set variable is final. Falling back to the search would start a different program from the
    // one the user named. A value of white space alone counts as unset.
    if (!ok) return std::unexpected(core::Errorf("VEMO_OLLAMA_PATH is not a verified executable: {}", ok.error()));
    return ok;
  }
  const std::string name = goos == "windows" ? "ollama.exe" : "ollama";
  std::vector<std::string> candidates;
  if (auto found = lookPath(name)) candidates.push_back(*found);
  // The home folder is asked for on every system; only Linux uses it here.
  auto home = userHomeDir ? userHomeDir() : core::Result<std::string>(std::string());
  if (goos == "linux") {
    candidates.push_back("/usr/local/bin/ollama");
    candidates.push_back("/usr/bin/ollama");
    // A failed home lookup costs just this candidate, and a relative home is ignored because its
    // meaning would depend on the working directory.
    if (home && core::filepath::IsAbs(*home)) {
      candidates.push_back(core::filepath::Join({*home, ".local", "bin", "ollama"}));
    }
  }
  std::set<std::string, std::less<>> seen;
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    std::string clean = core::filepath::Clean(c);
    // The search path often leads to one of the fixed places too; cleaned paths let the same
    // candidate be checked once.
    if (!seen.insert(clean).second) continue;
    // A refused candidate does not end the search and its reason is dropped, so the final error
    // says no more than that nothing was found.
    if (auto ok = requireOllamaExecutable(clean, goos)) return ok;
  }
  return std::unexpected(core::Errorf("exec: {}: {}", core::Quote(name), platform::ErrNotFound));
}

core::Result<std::string> requireOllamaExecutable(const std::string& candidate, std::string_view goos) {
  auto abs = platform::Abs(candidate);
  if (!abs) return std::unexpected(abs.error());
  // Links are resolved first, and the checks and the result both use the resolved path. A
  // candidate may therefore be a link, but the caller gets the file that was examined.
  auto resolved = platform::EvalSymlinks(*abs);
  if (!resolved) return std::unexpected(resolved.error());
  auto info = platform::Lstat(*resolved);
  if (!info) return std::unexpected(info.error());
  if (info->IsSymlink() || !info->IsRegular()) {
    return std::unexpected(core::NewError("Ollama path is not a regular executable"));
  }
  // The owner and mode rules below are for Unix systems; for Windows the check ends with the
  // reparse point test.
  if (goos == "windows") {
    if (auto err = rejectPlatformReparsePoint(*resolved)) return std::unexpected(err);
    return *resolved;
  }
  if ((info->Mode & 0111) == 0) return std::unexpected(core::NewError("Ollama path is not executable"));
  // The program runs with the user's rights: nobody else may be able to
  // change it or swap it within its folder.
  auto folder = platform::Stat(core::filepath::Dir(*resolved));
  if (!folder) return std::unexpected(folder.error());
  if (!ownedByUserOrRoot(*info) || writableByOthers(*info) || !ownedByUserOrRoot(*folder) ||
      writableByOthers(*folder)) {
    return std::unexpected(core::Errorf("Ollama path {} can be changed by other accounts", *resolved));
  }
  return *resolved;
}

core::Result<std::string> parseOllamaCLIVersion(std::string_view output) {
  std::string version;
  if (!RE2::PartialMatch(output, ollamaVersionRE(), &version)) {
    return std::unexpected(core::Errorf("unrecognized ollama --version output: {}", cleanDiagnostic(output)));
  }
  if (version.starts_with('v')) version.erase(0, 1);
  return version;
}

core::Result<std::string> readOllamaCLIVersionWithTimeout(const std::string& path, std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout);
  core::CancelScope scope(cancel);
  platform::Command cmd;
  cmd.Path = path;
  cmd.Args = {path, "--version"};
  cmd.CombinedOutput = true;
  cmd.MaxStdout = maxOllamaVersionOutput;
  platform::RunResult r = platform::Run(ctx, std::move(cmd));
  // Checked before the exit result: cut-off output must not reach the parser, even after a
  // successful run.
  if (r.StdoutDropped > 0) return std::unexpected(core::NewError("ollama --version output exceeded the safety bound"));
  if (r.Err) {
    core::Error cause = r.Err;
    // The context's error is added so that a run ended by the timeout can be told from a program
    // that failed by itself.
    if (core::Error ended = ctx.Err()) cause = core::Errorf("{} ({})", r.Err, ended);
    return std::unexpected(core::Errorf("ollama --version failed: {}", cause));
  }
  return parseOllamaCLIVersion(r.Stdout);
}

core::Result<std::string> readOllamaCLIVersion(const std::string& path) {
  return readOllamaCLIVersionWithTimeout(path, ollamaVersionTimeout);
}

}  // namespace vemo::installer
