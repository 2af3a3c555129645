/*
 * Gathers the ownership and write permissions of the folders from the install parent up to the
 * home folder, and judges them. collectAnchorFacts does the reading and never fails: what it
 * cannot learn stays empty in anchorFacts. decideAnchor then works on those facts alone, without
 * touching the disk, and turns a gap or an unapproved writer into a coded refusal. The path
 * helpers work purely on text; the real location comes from resolveRealPath, and
 * anchorEffectivePath prefers it over the literal path.
 */
#include "internal/installer/anchor_facts.h"

#include <sys/stat.h>

#include <map>

#include <fmt/format.h>

#include "internal/core/strings.h"
#include "internal/installer/private_mode.h"
#include "internal/platform/access.h"
#include "internal/platform/env.h"
#include "internal/platform/folders.h"
#include "internal/platform/nofollow.h"

namespace vemo::installer {

namespace {

// Account and group names looked up once per collection.
struct nameCache {
  // An id without a name is stored as an empty string, so a failed lookup is not repeated either.
  // The returned references stay valid while the maps grow, because std::map does not move its
  // entries.
  std::map<uint32_t, std::string> users, groups;
  const std::string& user(uint32_t uid) {
    auto it = users.find(uid);
    if (it != users.end()) return it->second;
    auto a = platform::LookupUserID(uid);
    return users[uid] = a ? a->Name : "";
  }
  const std::string& group(uint32_t gid) {
    auto it = groups.find(gid);
    if (it != groups.end()) return it->second;
    auto g = platform::LookupGroupID(gid);
    return groups[gid] = g ? g->Name : "";
  }
};

// Gives an empty string for a blank path and for one that cannot be resolved, such as a folder
// that does not exist yet. anchorEffectivePath takes that as a sign to use the literal path.
std::string resolveRealPath(const std::string& path) {
  if (core::TrimSpace(path).empty()) return "";
  auto r = platform::RealPathNoFollow(path);
  return r ? *r : "";
}

bool writes(uint16_t perm) { return (perm & platform::kACLWrite) != 0; }

anchorPrincipal userPrincipal(uint32_t uid, nameCache& names, anchorGrantSource src) {
  return anchorPrincipal{anchorPrincipalKind::User, uid, names.user(uid), src};
}
anchorPrincipal groupPrincipal(uint32_t gid, nameCache& names, anchorGrantSource src) {
  return anchorPrincipal{anchorPrincipalKind::Group, gid, names.group(gid), src};
}

// The principals an ACL lets write, the owner aside. In an access list,
// named entries and the owning group count only through the mask, as the
// kernel applies them; a default list hands its entries to what is created
// inside the folder and counts without the mask, as a later change of the
// mask could give the access back.
void aclWriters(anchorElement& e, const std::vector<platform::ACLEntry>& acl, uint32_t gid, anchorGrantSource src,
                nameCache& names) {
  // Starts with all three bits, which limits nothing, and is narrowed only by the mask entry of an
  // access list. With mask r-x (5), a named user with rw- (6) keeps 6 & 5 = 4, which is read
  // alone, and is not listed as a writer. The mask is found in a pass of its own because it may
  // come after the entries it limits.
  uint16_t mask = platform::kACLRead | platform::kACLWrite | platform::kACLExecute;
  if (src == anchorGrantSource::AccessACL)
    for (const auto& en : acl)
      if (static_cast<platform::ACLTag>(en.Tag) == platform::ACLTag::Mask) mask = en.Perm;
  for (const auto& en : acl) {
    switch (static_cast<platform::ACLTag>(en.Tag)) {
      // The owner is judged separately through OwnerUID, and the mask is a limit, not an account.
      case platform::ACLTag::UserObj:
      case platform::ACLTag::Mask:
        break;
      case platform::ACLTag::User:
        if (writes(en.Perm & mask)) e.WriteCapableEntries.push_back(userPrincipal(en.ID, names, src));
        break;
      // This entry means the folder's owning group and carries no id of its own, so the id comes
      // from gid.
      case platform::ACLTag::GroupObj:
        if (writes(en.Perm & mask)) e.WriteCapableEntries.push_back(groupPrincipal(gid, names, src));
        break;
      case platform::ACLTag::Group:
        if (writes(en.Perm & mask)) e.WriteCapableEntries.push_back(groupPrincipal(en.ID, names, src));
        break;
      // The mask does not apply to this entry, so its bits count as they are.
      case platform::ACLTag::Other:
        if (writes(en.Perm)) e.WriteCapableEntries.push_back({anchorPrincipalKind::Other, 0, "", src});
        break;
      default:
        // An unknown entry might grant write access that the list of writers would not show. The
        // flag makes decideAnchor refuse the folder.
        e.HasUnsupportedEntry = true;
        e.UnsupportedEntryType = en.Tag;
        break;
    }
  }
}

// Without an access ACL, the mode bits say who else may write.
void modeWriters(anchorElement& e, uint32_t gid, nameCache& names) {
  if (e.Mode & S_IWGRP) e.WriteCapableEntries.push_back(groupPrincipal(gid, names, anchorGrantSource::ModeBits));
  if (e.Mode & S_IWOTH) e.WriteCapableEntries.push_back({anchorPrincipalKind::Other, 0, "", anchorGrantSource::ModeBits});
}

// Fills the element step by step. When Lstat fails for whatever reason, Exists stays false and the
// rest is left at its defaults.
anchorElement readElement(const std::string& path, nameCache& names) {
  anchorElement e;
  e.Path = path;
  auto st = platform::Lstat(path);
  if (!st) return e;
  e.Exists = true;
  e.Directory = st->IsDir();
  e.SymbolicLink = st->IsSymlink();
  e.Mode = st->Perm();
  e.ResolvedPath = resolveRealPath(path);
  // Clearing OwnerUID is what makes decideAnchor refuse the folder, and the writers collected so
  // far are dropped so that a partial list is not taken for a full one. The error text goes into
  // OwnerName, which describeOwner prints when there is no uid. Exists and SymbolicLink stay set.
  auto unreadable = [&e](const core::Error& err) {
    e.OwnerUID.reset();
    e.OwnerName = "could not be read: " + cleanDiagnostic(err.message());
    e.WriteCapableEntries.clear();
  };
  auto f = platform::OpenNoFollow(path, true);
  if (!f) {
    unreadable(f.error());
    return e;
  }
  auto owner = platform::FileOwner(*f);
  if (!owner) {
    unreadable(owner.error());
    return e;
  }
  // Replaces the Lstat mode with the one from the open handle, so that mode, owner and ACLs
  // describe the same object.
  e.Mode = owner->Mode & 07777;
  e.OwnerUID = owner->UID;
  e.OwnerName = names.user(owner->UID);
  e.GroupID = owner->GID;
  auto access = platform::ReadACL(*f, platform::ACLKind::Access);
  if (!access) {
    unreadable(access.error());
    return e;
  }
  // With an access ACL present, the group bits of the mode show the mask and not the rights of the
  // owning group, so the mode is used only when there is no such list.
  if (*access && !(*access)->empty())
    aclWriters(e, **access, owner->GID, anchorGrantSource::AccessACL, names);
  else
    modeWriters(e, owner->GID, names);
  auto def = platform::ReadACL(*f, platform::ACLKind::Default);
  if (!def) {
    unreadable(def.error());
    return e;
  }
  // Added to the writers found above, not in place of them: the same account can be listed once
  // for the folder and once for what is created inside it.
  if (*def) aclWriters(e, **def, owner->GID, anchorGrantSource::DefaultACL, names);
  return e;
}

// Walks up from the parent of target, which is not itself part of the chain, to home inclusive.
// For /home/a/.local/share/x with home /home/a it gives /home/a/.local/share, /home/a/.local and
// /home/a.
std::vector<anchorElement> chainWith(const std::string& target, const std::string& home, nameCache& names) {
  std::vector<anchorElement> chain;
  const std::string stop = normalizePathText(home);
  std::string current = parentPathText(target);
  // The limit bounds the walk. A chain cut off before home is refused later, because its last
  // element is not the home folder.
  for (int step = 0; step < maximumAnchorChainSteps; ++step) {
    chain.push_back(readElement(current, names));
    if (normalizePathText(current) == stop) break;
    std::string parent = parentPathText(current);
    // The parent of / is / again, so the walk ends there when home is not on the way up.
    if (normalizePathText(parent) == normalizePathText(current)) break;
    current = std::move(parent);
  }
  return chain;
}

std::string trimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// The last element of a path: /a/b/ gives b, a text without a slash gives itself, and / gives an
// empty string.
std::string baseText(std::string_view p) {
  std::string t = trimTrailingSlashes(p);
  size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

}  // namespace

// Collapses runs of slashes and drops a trailing one, so //home//a/ becomes /home/a while / stays
// as it is. The steps . and .. are kept for pathHasRelativeStep to find.
std::string normalizePathText(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Works on text alone and does not resolve links. A name without a slash is returned unchanged,
// which chainWith recognises as the top.
std::string parentPathText(std::string_view path) {
  std::string t = trimTrailingSlashes(path);
  size_t slash = t.rfind('/');
  if (slash == std::string::npos) return t;
  if (slash == 0) return "/";
  // Runs of slashes before the last element belong to no element.
  while (slash > 0 && t[slash - 1] == '/') --slash;
  // For //a the loop moves slash from 1 to 0; without this test the result would be an empty
  // string instead of /.
  if (slash == 0) return "/";
  return t.substr(0, slash);
}

// Compares whole elements, so /a/../b has a relative step while /a/..b has none.
bool pathHasRelativeStep(std::string_view path) {
  const std::string norm = normalizePathText(path);
  for (auto el : core::Split(norm, "/"))
    if (el == "." || el == "..") return true;
  return false;
}

// An empty path counts as not canonical, so decideAnchor skips empty resolved paths before it
// asks.
bool pathTextNotCanonical(std::string_view path) { return !path.starts_with('/') || pathHasRelativeStep(path); }

// Strictly inside: a folder is not inside itself. The added slash keeps /home/ab from counting as
// inside /home/a, and the root has its own case because adding a slash to it would give //, which
// no normalized path starts with.
bool pathInside(std::string_view child, std::string_view parent) {
  const std::string c = normalizePathText(child), p = normalizePathText(parent);
  if (c.empty() || p.empty() || c == p) return false;
  if (p == "/") return c.starts_with('/');
  return c.starts_with(p + "/");
}

std::string anchorEffectivePath(std::string_view literal, std::string_view resolved) {
  std::string r = normalizePathText(resolved);
  return r.empty() ? normalizePathText(literal) : r;
}

std::string describePrincipal(const anchorPrincipal& p) {
  std::string out;
  switch (p.Kind) {
    case anchorPrincipalKind::User:
      out = p.Name.empty() ? fmt::format("uid {}", p.ID) : fmt::format("{} (uid {})", p.Name, p.ID);
      break;
    case anchorPrincipalKind::Group:
      out = p.Name.empty() ? fmt::format("gid {}", p.ID) : fmt::format("group {} (gid {})", p.Name, p.ID);
      break;
    case anchorPrincipalKind::Other:
      out = "every other account";
      break;
  }
  // Access through a default ACL concerns what is created inside the folder, so the text says so
  // instead of naming a writer of the folder itself.
  if (p.Source == anchorGrantSource::DefaultACL) out += " in new files, through the default ACL";
  return out;
}

std::string describeOwner(const anchorElement& e) {
  if (e.OwnerUID) return describePrincipal({anchorPrincipalKind::User, *e.OwnerUID, e.OwnerName, {}});
  std::string name(core::TrimSpace(e.OwnerName));
  return name.empty() ? "an account this computer would not name" : name;
}

// When the current uid is unknown, root is the one owner still accepted.
bool anchorOwnerAllowed(uint32_t uid, const anchorFacts& facts) {
  return uid == 0 || (facts.CurrentUID && uid == *facts.CurrentUID);
}

bool anchorWritePrincipalAllowed(const anchorPrincipal& p, const anchorFacts& facts) {
  switch (p.Kind) {
    case anchorPrincipalKind::User:
      return anchorOwnerAllowed(p.ID, facts);
    // An unknown own group matches nothing.
    case anchorPrincipalKind::Group:
      // The user's own group; root's group only where an ACL names it.
      return (facts.OwnGroup && p.ID == *facts.OwnGroup) || (p.ID == 0 && p.Source != anchorGrantSource::ModeBits);
    case anchorPrincipalKind::Other:
      return false;
  }
  return false;
}

anchorElement readAnchorElement(const std::string& path) {
  nameCache names;
  return readElement(path, names);
}

std::vector<anchorElement> collectAnchorChain(const std::string& target, const std::string& home) {
  nameCache names;
  return chainWith(target, home, names);
}

// Empty fields are left for decideAnchor to refuse, so callers need no error path of their own.
anchorFacts collectAnchorFacts(const std::string& target, const anchorEnvironment& env) {
  anchorFacts facts;
  facts.Target = target;
  const anchorIdentity who = currentAnchorIdentity();
  facts.CurrentUID = who.UID;
  facts.CurrentUser = who.Name;
  facts.OwnGroup = who.OwnGroup;

  auto home = env.userHomeDir ? env.userHomeDir() : platform::UserHomeDir();
  if (home) facts.Home = std::string(core::TrimSpace(*home));
  facts.ResolvedHome = resolveRealPath(facts.Home);

  // A value that is set but blank counts as unset. A relative one is taken as it stands and
  // refused later as not canonical.
  const std::string xdg(core::TrimSpace(env.getenv ? env.getenv("XDG_DATA_HOME") : platform::Getenv("XDG_DATA_HOME")));
  if (!xdg.empty())
    facts.DataHome = xdg;
  else if (!facts.Home.empty())
    facts.DataHome = normalizePathText(facts.Home) + (normalizePathText(facts.Home) == "/" ? "" : "/") + ".local/share";
  // Needs DataHome in its final form, so it comes after both branches.
  facts.ResolvedDataHome = resolveRealPath(facts.DataHome);

  if (!facts.Home.empty()) {
    nameCache names;
    facts.Chain = chainWith(target, facts.Home, names);
    // The target may not exist yet and then has no real path to resolve. It is therefore put
    // together from the parent's real path and the target's last element: a parent that leads to
    // /data/a/share and a target ending in x give /data/a/share/x. If the parent cannot be
    // resolved, ResolvedTarget stays empty.
    if (!facts.Chain.empty() && !core::TrimSpace(facts.Chain.front().ResolvedPath).empty()) {
      std::string parent = trimTrailingSlashes(facts.Chain.front().ResolvedPath);
      facts.ResolvedTarget = (parent == "/" ? "" : parent) + "/" + baseText(target);
    }
  }
  return facts;
}

// The first condition that fails is the one reported, so the order matters: missing values,
// spelling of the paths, nesting, shape of the chain, then each folder. Later steps rely on the
// earlier ones, for instance on a chain that is not empty.
anchorDecision decideAnchor(const anchorFacts& f) {
  auto refuse = [](std::string code, std::string path, std::string reason) {
    return anchorDecision{false, std::move(code), std::move(path), std::move(reason)};
  };
  auto blank = [](std::string_view s) { return core::TrimSpace(s).empty(); };
  if (blank(f.Target))
    return refuse("install-location-unknown", "", "this run does not know where VE MO would be installed");
  if (blank(f.DataHome))
    return refuse("data-home-unknown", "", "this computer did not report a data folder for your account");
  if (blank(f.Home)) return refuse("home-folder-unknown", "", "this computer did not report a home folder for your account");
  for (const std::string* v : {&f.Target, &f.ResolvedTarget, &f.DataHome, &f.ResolvedDataHome, &f.Home, &f.ResolvedHome}) {
    if (!v->empty() && pathTextNotCanonical(*v))
      return refuse("folder-name-is-not-canonical", *v, *v + " is not written out in full, so it cannot be checked safely");
  }
  // Nesting is judged on real locations where they are known, so a data folder that is a link out
  // of the home folder is refused although its text looks right.
  const std::string H = anchorEffectivePath(f.Home, f.ResolvedHome);
  const std::string D = anchorEffectivePath(f.DataHome, f.ResolvedDataHome);
  if (!pathInside(D, H))
    return refuse("data-home-outside-your-home", f.DataHome,
                  "your data folder " + f.DataHome + " is not inside your own home folder " + f.Home);
  if (!pathInside(anchorEffectivePath(f.Target, f.ResolvedTarget), D))
    return refuse("install-location-outside-data-home", f.Target,
                  "the install location " + f.Target + " is not inside your data folder " + f.DataHome);
  if (f.Chain.empty()) return refuse("no-folders-examined", f.Target, "no folder above the install location was examined");
  // Together with the next test this ties the chain to both ends: a chain starting higher or
  // stopping early would leave folders unexamined.
  if (normalizePathText(f.Chain.front().Path) != normalizePathText(parentPathText(f.Target)))
    return refuse("chain-does-not-start-at-the-install-parent", f.Chain.front().Path,
                  "the folders examined do not start at the install location's own parent");
  if (anchorEffectivePath(f.Chain.back().Path, f.Chain.back().ResolvedPath) != H)
    return refuse("chain-does-not-reach-your-home", f.Chain.back().Path,
                  "the folders examined do not reach your home folder " + f.Home);
  bool counted = false;
  for (const auto& e : f.Chain) {
    const std::string& P = e.Path;
    if (pathTextNotCanonical(P) || (!e.ResolvedPath.empty() && pathTextNotCanonical(e.ResolvedPath)))
      return refuse("folder-name-is-not-canonical", P, P + " is not written out in full, so it cannot be checked safely");
    // A folder yet to be created has no owner or writers to judge. It does not set counted, so a
    // chain made up only of such folders is refused at the end.
    if (!e.Exists) continue;
    const std::string E = anchorEffectivePath(e.Path, e.ResolvedPath);
    if (E != H && !pathInside(E, H))
      return refuse("examined-folder-outside-your-home", P,
                    P + " really leads to " + (blank(e.ResolvedPath) ? P : e.ResolvedPath) +
                        ", which is outside your home folder");
    // Refused even when the link leads to a place inside home. The home folder is the last element
    // of the chain, so this applies to it as well.
    if (e.SymbolicLink)
      return refuse("folder-is-a-symbolic-link", P, P + " is a symbolic link, so VE MO will not install underneath it");
    if (!e.Directory) return refuse("examined-folder-is-not-a-real-folder", P, P + " exists but is not a real folder");
    if (e.HasUnsupportedEntry)
      return refuse("folder-permission-entry-not-understood", P,
                    fmt::format("{} has a permission entry of type {} that this installer does not read exactly", P,
                                e.UnsupportedEntryType));
    // Folders whose owner or ACLs could not be read end up here, because readElement clears the
    // uid for them. The test must stay before the lines below, which dereference it.
    if (!e.OwnerUID) return refuse("folder-permissions-could-not-be-read", P, "this computer would not say who owns " + P);
    if (!anchorOwnerAllowed(*e.OwnerUID, f))
      return refuse("folder-owned-by-another-ordinary-account", P,
                    P + " is owned by " + describeOwner(e) + ", which is neither your account nor root");
    for (const auto& w : e.WriteCapableEntries) {
      // One unapproved writer is enough, and the reason names the first one; the report lists them
      // all. commandFor compares against this condition code, so change both together.
      if (!anchorWritePrincipalAllowed(w, f))
        return refuse("folder-changeable-by-another-ordinary-account", P,
                      P + " can be changed by " + describePrincipal(w) +
                          ", which is not your account, root or your own group");
    }
    counted = true;
  }
  if (!counted)
    return refuse("no-existing-folder-to-anchor-to", f.Target, "none of the folders above " + f.Target + " exists yet");
  return anchorDecision{true, "", "", ""};
}

}  // namespace vemo::installer
