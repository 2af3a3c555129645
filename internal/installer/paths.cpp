/*
 * Works out the default install folder, compares folder names and tidies text, by string handling
 * plus environment and home lookups. DefaultInstallRoot goes by its goos argument and not by the
 * running system, and uses the process's own lookups when the given ones are empty. A missing or
 * relative base folder comes back as an error.
 */
#include "internal/installer/paths.h"

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/platform/env.h"
#include "internal/platform/folders.h"

namespace vemo::installer {

namespace {

std::string lookupEnv(const getenvFunc& getenv, std::string_view name) {
  return getenv ? getenv(name) : platform::Getenv(name);
}

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A drive path with a separator after the colon, or a UNC path.
bool windowsAbsoluteText(std::string_view s) {
  if (s.starts_with("\\\\")) return true;
  return s.size() >= 3 && isASCIILetter(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

}  // namespace

core::Result<std::string> requiredHome(userHomeDirFunc userHomeDir) {
  auto home = userHomeDir ? userHomeDir() : platform::UserHomeDir();
  if (!home) return std::unexpected(core::Errorf("resolve home directory: {}", home.error()));
  std::string trimmed(core::TrimSpace(*home));
  if (trimmed.empty()) return std::unexpected(core::NewError("home directory is empty"));
  if (!core::filepath::IsAbs(trimmed))
    return std::unexpected(core::Errorf("home directory is not absolute: {}", core::Quote(trimmed)));
  return core::filepath::Clean(trimmed);
}

core::Result<std::string> DefaultInstallRoot(std::string_view goos, getenvFunc getenv, userHomeDirFunc userHomeDir) {
  if (goos == "windows") {
    std::string local(core::TrimSpace(lookupEnv(getenv, "LOCALAPPDATA")));
    if (local.empty()) return std::unexpected(core::NewError("LOCALAPPDATA is not set"));
    // Checked by text rules of its own: "C:\x" and "\\server\share" pass, while "C:x" fails
    // because it depends on the drive's current folder.
    if (!windowsAbsoluteText(local))
      return std::unexpected(core::Errorf("LOCALAPPDATA is not absolute: {}", core::Quote(local)));
    return joinWindows({local, "Programs", "VE MO"});
  }
  if (goos == "darwin") {
    auto home = requiredHome(userHomeDir);
    if (!home) return home;
    return core::filepath::Join(*home, "Applications", "VE MO");
  }
  if (goos == "linux") {
    // Used untrimmed, so a value of blanks counts as set and fails the absolute check; an empty
    // one falls through to the home folder.
    const std::string xdg = lookupEnv(getenv, "XDG_DATA_HOME");
    if (!xdg.empty()) {
      if (!core::filepath::IsAbs(xdg))
        return std::unexpected(core::Errorf("XDG_DATA_HOME is not absolute: {}", core::Quote(xdg)));
      return core::filepath::Join(xdg, "VE MO");
    }
    auto home = requiredHome(userHomeDir);
    if (!home) return home;
    return core::filepath::Join(*home, ".local", "share", "VE MO");
  }
  return std::unexpected(core::Errorf("no default install location for operating system {}", core::Quote(goos)));
}

// For example, "C:\Users\a\", "Programs" and "VE MO" give "C:\Users\a\Programs\VE MO". Separators
// inside a part are kept as written.
std::string joinWindows(const std::vector<std::string_view>& parts) {
  if (parts.empty()) return "";
  constexpr std::string_view seps = "/\\";
  std::string out(core::TrimRight(parts[0], seps));
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = core::Trim(parts[i], seps);
    if (p.empty()) continue;
    out += '\\';
    out += p;
  }
  return out;
}

// On Windows "C:/Apps/VE MO" and "c:\apps\ve mo" are equal; elsewhere a difference in case makes
// two folders. The comparison is of text, so links are not resolved.
bool sameInstallTarget(std::string_view left, std::string_view right, std::string_view goos) {
  if (goos == "windows") {
    auto norm = [](std::string_view p) {
      return core::ToLower(core::ReplaceAll(core::filepath::WindowsClean(p), "/", "\\"));
    };
    return norm(left) == norm(right);
  }
  return core::filepath::Clean(left) == core::filepath::Clean(right);
}

std::string cleanDiagnostic(std::string_view value) {
  std::string s(core::TrimSpace(value));
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  std::string out;
  out.reserve(s.size());
  // Runs after line breaks and tabs became spaces, so "a\r\n\tb" first turns into three spaces and
  // then ends as "a b".
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  if (out.empty()) return "unknown";
  return out;
}

std::string plainOrUnknown(std::string_view value) { return cleanDiagnostic(core::TrimSpace(value)); }

}  // namespace vemo::installer
