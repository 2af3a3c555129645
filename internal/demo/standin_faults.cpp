/*
 * Turns a comma-separated fault text into the settings of one mode, with an error for each item it
 * cannot use. Items are taken from left to right into one struct, which is why a later item
 * overrides an earlier one. Each item loses its mode prefix, is cut into key and value, and then
 * goes through a chain of key comparisons that sets the matching field. The environment reader
 * only supplies the text to the same parser.
 */
#include "internal/demo/standin_faults.h"

#include <charconv>
#include <optional>
#include <system_error>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/platform/env.h"

namespace vemo::demo {
namespace {

// The whole of text as a number of type T, or nullopt.
template <class T>
std::optional<T> wholeNumber(std::string_view text) {
  T n{};
  // from_chars stops at the first character that does not fit, so the end pointer is checked too:
  // "12ms" parses 12 but is refused. Empty text, a leading space or plus sign and an out-of-range
  // number are refused as well.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

// "A:B:..." as numbers, or nullopt when one of them is not a whole number.
std::optional<std::vector<int>> statusList(std::string_view text) {
  std::vector<int> codes;
  for (std::string_view code : core::Split(text, ":")) {
    auto n = wholeNumber<int>(code);
    // One bad code drops the whole list: "503:x" gives nullopt, not a list holding 503.
    if (!n) return std::nullopt;
    codes.push_back(*n);
  }
  return codes;
}

}  // namespace

ParsedStandInFaults ParseStandInFaults(std::string_view spec, std::string_view mode) {
  ParsedStandInFaults parsed;
  StandInFaults& f = parsed.Faults;
  for (std::string_view item : core::Split(spec, ",")) {
    item = core::TrimSpace(item);
    if (item.empty()) continue;
    // Only the two mode names count as a prefix. In "status-seq=503:200" the text before the colon
    // is "status-seq=503", so the item stays whole.
    if (auto [scope, rest, scoped] = core::Cut(item, ":"); scoped && (scope == "qdrant" || scope == "ollama")) {
      // Skipped before its key is looked at, so a misspelt item for the other mode is not reported
      // in this one.
      if (scope != mode) continue;
      item = core::TrimSpace(rest);
    }
    auto [key, value, hasValue] = core::Cut(item, "=");
    bool valid = true;
    // Sets out when value is a whole number of out's type; else the item is
    // ignored.
    auto number = [&](auto& out) {
      // The field's own type decides what is accepted: late=0.5 fits a double, status=0.5 is
      // refused for an int, and version-size=-1 for an unsigned size. A key without "=" has an
      // empty value and is refused too.
      auto n = wholeNumber<std::remove_reference_t<decltype(out)>>(value);
      if (n) {
        out = *n;
      } else {
        valid = false;
      }
    };
    if (key == "exit") f.exitAtOnce = true;
    else if (key == "exit-if") f.exitIfFile = std::string(value);
    else if (key == "silent") f.silent = true;
    else if (key == "status") number(f.status);
    else if (key == "late") number(f.lateSeconds);
    else if (key == "late-until") f.lateUntilFile = std::string(value);
    else if (key == "bind-any") f.bindAny = true;
    else if (key == "child") f.child = true;
    else if (key == "ignore-term") f.ignoreTerm = true;
    else if (key == "grandchild") f.grandchild = true;
    else if (key == "outlive-stop") number(f.outliveStopSeconds);
    else if (key == "slow-exit") {
      // Both slow-exit keys set the path and the flag, so the later one replaces the earlier
      // completely, whichever way round they come.
      f.slowExitFile = std::string(value);
      f.slowExitClosed = false;
    }
    else if (key == "slow-exit-closed") {
      f.slowExitFile = std::string(value);
      f.slowExitClosed = true;
    }
    else if (key == "hold-embed")
      f.holdEmbedWord = std::string(value);
    else if (key == "hold-load")
      f.holdLoadFile = std::string(value);
    else if (key == "stop-if")
      f.stopIfFile = std::string(value);
    else if (key == "hold")
      f.holdRoute = std::string(value);
    else if (key == "record") f.record = std::string(value);
    else if (key == "pull-fail") number(f.pullFailures);
    else if (key == "pull-state") f.pullState = std::string(value);
    else if (key == "pull-lines") number(f.pullLines);
    else if (key == "pull-pace") number(f.pullPaceMs);
    else if (key == "exit-status") number(f.exitStatus);
    else if (key == "version-file") f.versionFile = std::string(value);
    else if (key == "version-exit") number(f.versionExit);
    else if (key == "exit-after") number(f.exitAfterMs);
    else if (key == "version") f.apiVersion = std::string(value);
    else if (key == "version-size") number(f.versionSize);
    else if (key == "version-twice") f.versionTwice = true;
    else if (key == "version-redirect") f.versionRedirect = true;
    else if (key == "models-null") f.modelsNull = true;
    else if (key == "status-seq") {
      if (auto codes = statusList(value)) {
        f.statusSequence = std::move(*codes);
      } else {
        valid = false;
      }
    }
    else {
      parsed.Ignored.push_back(core::Errorf("ignoring unknown fault {}", core::Quote(item)));
      // Skips the check below, so that an unknown key is listed once.
      continue;
    }
    // The field keeps what it had: "status=503,status=x" leaves 503 and lists the second item.
    if (!valid) parsed.Ignored.push_back(core::Errorf("ignoring fault {}", core::Quote(item)));
  }
  return parsed;
}

ParsedStandInFaults ReadStandInFaults(std::string_view mode) {
  // Nothing is cached here, so each call reads the variable again.
  return ParseStandInFaults(platform::Getenv(kStandInFaultsVariable), mode);
}

}  // namespace vemo::demo
