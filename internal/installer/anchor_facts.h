// The facts about every folder between the per-user install folder and the
// user's home folder, and the decision, by a fixed ordered list of coded
// conditions, whether the app may be installed underneath. The app is
// installed only inside the user's data folder ($XDG_DATA_HOME or
// ~/.local/share) inside the user's own home folder, and only where nobody
// but the user, root and the user's own group can change anything on the
// way. Collecting never fails and changes nothing; the decision is a pure
// function of the facts. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/installer/paths.h"

namespace vemo::installer {

inline constexpr int maximumAnchorChainSteps = 64;

// Someone who can change a folder: a user, a group, or every other account.
enum class anchorPrincipalKind { User, Group, Other };

// Where a write-capable principal was found.
enum class anchorGrantSource { ModeBits, AccessACL, DefaultACL };

struct anchorPrincipal {
  anchorPrincipalKind Kind = anchorPrincipalKind::Other;
  uint32_t ID = 0;    // uid or gid (unused for Other)
  std::string Name;   // account or group name, empty when unknown
  anchorGrantSource Source = anchorGrantSource::ModeBits;
};

// One folder above the install folder.
struct anchorElement {
  std::string Path;
  std::string ResolvedPath;  // the entry's real path, a final link not followed; empty when unknown
  bool Exists = false;
  bool Directory = false;
  bool SymbolicLink = false;
  bool HasUnsupportedEntry = false;
  uint16_t UnsupportedEntryType = 0;  // the raw ACL tag
  std::optional<uint32_t> OwnerUID;
  std::string OwnerName;  // also "could not be read: …" when the folder's details are unreadable
  std::optional<uint32_t> GroupID;
  uint32_t Mode = 0;      // permission bits (07777)
  std::vector<anchorPrincipal> WriteCapableEntries;
};

struct anchorFacts {
  std::string Target;
  std::string ResolvedTarget;
  std::string DataHome;
  std::string ResolvedDataHome;
  std::string Home;
  std::string ResolvedHome;
  std::optional<uint32_t> CurrentUID;
  std::string CurrentUser;
  std::optional<uint32_t> OwnGroup;  // the user's own group, when it has one
  std::vector<anchorElement> Chain;  // nearest folder first
};

struct anchorDecision {
  bool Allowed = false;
  std::string Condition;  // empty when allowed
  std::string Path;       // the folder concerned, may be empty
  std::string Reason;
};

// Where the facts come from: the environment and home lookups (empty means
// the process's), and who the installer runs as (empty means this process).
struct anchorEnvironment {
  getenvFunc getenv;
  userHomeDirFunc userHomeDir;
};

// The facts for the install folder target.
anchorFacts collectAnchorFacts(const std::string& target, const anchorEnvironment& env = {});

// The facts of one folder (lstat, then a no-follow open for owner, mode and
// ACLs); never fails.
anchorElement readAnchorElement(const std::string& path);

// The chain from target's parent up to and including home, or up to the
// root when home is not above it; at most maximumAnchorChainSteps folders.
std::vector<anchorElement> collectAnchorChain(const std::string& target, const std::string& home);

// The decision over facts.
anchorDecision decideAnchor(const anchorFacts& facts);

// Path texts, compared as text, never on the file system.
std::string normalizePathText(std::string_view path);  // runs of '/' as one, no trailing '/'
std::string parentPathText(std::string_view path);     // up to the last '/', "/" for "/x", itself at the root
bool pathHasRelativeStep(std::string_view path);       // an element "." or ".."
bool pathTextNotCanonical(std::string_view path);      // not absolute, or a relative step
bool pathInside(std::string_view child, std::string_view parent);
std::string anchorEffectivePath(std::string_view literal, std::string_view resolved);

// A user, group or other principal as one display text; "an account this
// computer would not name" when nothing is known.
std::string describePrincipal(const anchorPrincipal& p);
// The owner of an element as one display text.
std::string describeOwner(const anchorElement& e);

// Whether a principal may own or change the folders on the way.
bool anchorOwnerAllowed(uint32_t uid, const anchorFacts& facts);
bool anchorWritePrincipalAllowed(const anchorPrincipal& p, const anchorFacts& facts);

}  // namespace vemo::installer
