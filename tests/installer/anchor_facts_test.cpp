/*
 * Checks how the installer decides whether the folders above an install location can be trusted,
 * with no need for real accounts or permissions. The main table starts from facts describing a
 * healthy account, applies one change and compares the whole decision: allowed or not, condition
 * code, blamed path and exact sentence. Other tests run the real chain walk on paths that are not
 * expected to exist, and one feeds its result back into the decision. The last tables pin the
 * path-text and naming helpers. Condition codes and sentences are compared word for word, so
 * rewording a message means changing the table too.
 */
#include "internal/installer/anchor_facts.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/assertions.h"

namespace vemo::installer {
namespace {

// The default owner and the fixed group 1000 match CurrentUID and OwnGroup in healthy(), so
// folder(path) alone gives an acceptable folder. Tests pass an owner only when ownership is the
// point.
anchorElement folder(std::string path, uint32_t owner = 1000, std::string ownerName = "u") {
  anchorElement e;
  e.Path = std::move(path);
  e.Exists = true;
  e.Directory = true;
  e.OwnerUID = owner;
  e.OwnerName = std::move(ownerName);
  e.GroupID = 1000;
  e.Mode = 0755;
  return e;
}

// Everything except Path keeps its default, which decideAnchor treats as a folder that does not
// exist yet.
anchorElement missing(std::string path) {
  anchorElement e;
  e.Path = std::move(path);
  return e;
}

// A healthy account: uid 1000 ("u") with its own group 1000.
anchorFacts healthy() {
  anchorFacts f;
  f.Target = "/home/u/.local/share/VE MO";
  f.DataHome = "/home/u/.local/share";
  f.Home = "/home/u";
  f.CurrentUID = 1000;
  f.CurrentUser = "u";
  f.OwnGroup = 1000;
  // The order matters: the install location's parent comes first and the home folder last. Cases
  // below index into it, so Chain[0] is share, Chain[1] is .local and Chain[2] is the home itself.
  f.Chain = {folder("/home/u/.local/share"), folder("/home/u/.local"), folder("/home/u")};
  return f;
}

// The source is part of the verdict, not just of the wording: group 0 is accepted from an access
// ACL entry but refused from the mode bits.
anchorPrincipal writer(anchorPrincipalKind kind, uint32_t id, std::string name,
                       anchorGrantSource src = anchorGrantSource::ModeBits) {
  return anchorPrincipal{kind, id, std::move(name), src};
}

TEST(DecideAnchor, Table) {
  struct Case {
    const char* name;
    std::function<void(anchorFacts&)> change;
    std::string code;  // empty: allowed
    // The folder or path the decision blames. It stays empty for allowed cases and for blank
    // inputs, where there is no path to name.
    std::string path;
    std::string reason;
  };
  using K = anchorPrincipalKind;
  // Sentences normally name a folder as it was given: a data home resolving to /srv/share is still
  // reported as /home/u/.local/share. A resolved home containing a dot step is the exception and
  // is reported in its resolved form.
  const std::vector<Case> cases = {
      {"healthy", [](anchorFacts&) {}, "", "", ""},
      {"fresh account: only the home exists",
       [](anchorFacts& f) { f.Chain = {missing("/home/u/.local/share"), missing("/home/u/.local"), folder("/home/u")}; },
       "", "", ""},
      {"folders owned by root", [](anchorFacts& f) { f.Chain[1] = folder("/home/u/.local", 0, "root"); }, "", "", ""},
      {"own group, root and the user may write",
       [](anchorFacts& f) {
         // Covers the accepted writers together: the user's own group through the mode bits, then
         // root, the user and root's group through access ACL entries. One refused entry would be
         // enough to fail the case.
         f.Chain[0].WriteCapableEntries = {writer(K::Group, 1000, "u"), writer(K::User, 0, "root", anchorGrantSource::AccessACL),
                                           writer(K::User, 1000, "u", anchorGrantSource::AccessACL),
                                           writer(K::Group, 0, "root", anchorGrantSource::AccessACL)};
       },
       "", "", ""},
      {"target blank", [](anchorFacts& f) { f.Target = " "; }, "install-location-unknown", "",
       "this run does not know where VE MO would be installed"},
      {"data home blank", [](anchorFacts& f) { f.DataHome = ""; }, "data-home-unknown", "",
       "this computer did not report a data folder for your account"},
      {"home blank", [](anchorFacts& f) { f.Home = ""; }, "home-folder-unknown", "",
       "this computer did not report a home folder for your account"},
      {"dot dot in the data home and target",
       [](anchorFacts& f) {
         // Both paths change so that the target still lies inside the data home. Expecting the
         // target in the answer also pins the order of the checks: the target's spelling is judged
         // before the data home's.
         f.DataHome = "/home/u/x/../.local/share";
         f.Target = "/home/u/x/../.local/share/VE MO";
       },
       "folder-name-is-not-canonical", "/home/u/x/../.local/share/VE MO",
       "/home/u/x/../.local/share/VE MO is not written out in full, so it cannot be checked safely"},
      {"relative home", [](anchorFacts& f) { f.Home = "home/u"; }, "folder-name-is-not-canonical", "home/u",
       "home/u is not written out in full, so it cannot be checked safely"},
      {"resolved home with a dot", [](anchorFacts& f) { f.ResolvedHome = "/home/./u"; },
       "folder-name-is-not-canonical", "/home/./u", "/home/./u is not written out in full, so it cannot be checked safely"},
      {"data home outside home", [](anchorFacts& f) {
         // The target moves along with the data home. Otherwise the target would be outside its
         // data home as well, and the case would no longer isolate the home check.
         f.DataHome = "/data/u";
         f.Target = "/data/u/VE MO";
       },
       "data-home-outside-your-home", "/data/u", "your data folder /data/u is not inside your own home folder /home/u"},
      {"data home resolves outside home", [](anchorFacts& f) { f.ResolvedDataHome = "/srv/share"; },
       "data-home-outside-your-home", "/home/u/.local/share",
       "your data folder /home/u/.local/share is not inside your own home folder /home/u"},
      {"target outside data home", [](anchorFacts& f) { f.Target = "/home/u/VE MO"; },
       "install-location-outside-data-home", "/home/u/VE MO",
       "the install location /home/u/VE MO is not inside your data folder /home/u/.local/share"},
      {"no chain", [](anchorFacts& f) { f.Chain.clear(); }, "no-folders-examined", "/home/u/.local/share/VE MO",
       "no folder above the install location was examined"},
      {"chain starts too high", [](anchorFacts& f) { f.Chain.erase(f.Chain.begin()); },
       "chain-does-not-start-at-the-install-parent", "/home/u/.local",
       "the folders examined do not start at the install location's own parent"},
      {"chain cut before home", [](anchorFacts& f) { f.Chain.pop_back(); }, "chain-does-not-reach-your-home",
       "/home/u/.local", "the folders examined do not reach your home folder /home/u"},
      {"element with a dot dot", [](anchorFacts& f) { f.Chain[1].Path = "/home/u/x/../.local"; },
       "folder-name-is-not-canonical", "/home/u/x/../.local",
       "/home/u/x/../.local is not written out in full, so it cannot be checked safely"},
      {"element resolves outside home", [](anchorFacts& f) { f.Chain[0].ResolvedPath = "/srv/share"; },
       "examined-folder-outside-your-home", "/home/u/.local/share",
       "/home/u/.local/share really leads to /srv/share, which is outside your home folder"},
      {"symbolic link", [](anchorFacts& f) { f.Chain[0].SymbolicLink = true; }, "folder-is-a-symbolic-link",
       "/home/u/.local/share", "/home/u/.local/share is a symbolic link, so VE MO will not install underneath it"},
      {"a file in the chain", [](anchorFacts& f) { f.Chain[1].Directory = false; }, "examined-folder-is-not-a-real-folder",
       "/home/u/.local", "/home/u/.local exists but is not a real folder"},
      {"unknown ACL entry",
       [](anchorFacts& f) {
         // The raw type number has to reach the user, so 64 must reappear in the sentence.
         f.Chain[2].HasUnsupportedEntry = true;
         f.Chain[2].UnsupportedEntryType = 64;
       },
       "folder-permission-entry-not-understood", "/home/u",
       "/home/u has a permission entry of type 64 that this installer does not read exactly"},
      {"unreadable",
       [](anchorFacts& f) {
         // An absent OwnerUID is what marks the folder as unreadable. OwnerName then holds the
         // error text, which the expected sentence leaves out.
         f.Chain[1].OwnerUID.reset();
         f.Chain[1].OwnerName = "could not be read: open /home/u/.local: permission denied";
       },
       "folder-permissions-could-not-be-read", "/home/u/.local", "this computer would not say who owns /home/u/.local"},
      {"foreign owner", [](anchorFacts& f) { f.Chain[1] = folder("/home/u/.local", 1001, "eve"); },
       "folder-owned-by-another-ordinary-account", "/home/u/.local",
       "/home/u/.local is owned by eve (uid 1001), which is neither your account nor root"},
      {"foreign owner without a name", [](anchorFacts& f) { f.Chain[2] = folder("/home/u", 4242, ""); },
       "folder-owned-by-another-ordinary-account", "/home/u",
       "/home/u is owned by uid 4242, which is neither your account nor root"},
      {"group writable by another group",
       [](anchorFacts& f) { f.Chain[1].WriteCapableEntries = {writer(K::Group, 50, "staff")}; },
       "folder-changeable-by-another-ordinary-account", "/home/u/.local",
       "/home/u/.local can be changed by group staff (gid 50), which is not your account, root or your own group"},
      {"root's group through the mode bits",
       [](anchorFacts& f) { f.Chain[1].WriteCapableEntries = {writer(K::Group, 0, "root")}; },
       "folder-changeable-by-another-ordinary-account", "/home/u/.local",
       "/home/u/.local can be changed by group root (gid 0), which is not your account, root or your own group"},
      {"writable by everyone", [](anchorFacts& f) { f.Chain[0].WriteCapableEntries = {writer(K::Other, 0, "")}; },
       "folder-changeable-by-another-ordinary-account", "/home/u/.local/share",
       "/home/u/.local/share can be changed by every other account, which is not your account, root or your own group"},
      {"stranger through the default ACL",
       [](anchorFacts& f) {
         // The first writer is the user and is acceptable, so the refusal must come from the
         // second entry. A check that stopped after the first would wrongly allow this folder.
         f.Chain[2].WriteCapableEntries = {writer(K::User, 1000, "u"),
                                           writer(K::User, 65534, "nobody", anchorGrantSource::DefaultACL)};
       },
       "folder-changeable-by-another-ordinary-account", "/home/u",
       "/home/u can be changed by nobody (uid 65534) in new files, through the default ACL, which is not your account, "
       "root or your own group"},
      {"nothing exists", [](anchorFacts& f) {
         // Only existence is taken away and the paths stay the same. Compare the fresh account
         // above, where the home folder alone exists and that is enough to be allowed.
         for (auto& e : f.Chain) e = missing(e.Path);
       },
       "no-existing-folder-to-anchor-to", "/home/u/.local/share/VE MO",
       "none of the folders above /home/u/.local/share/VE MO exists yet"},
  };
  for (const auto& c : cases) {
    // Each case gets its own copy, so a change cannot leak into the next one.
    anchorFacts f = healthy();
    c.change(f);
    const anchorDecision d = decideAnchor(f);
    // An empty expected code doubles as the expectation that the install is allowed. EXPECT rather
    // than ASSERT lets the remaining cases run after a mismatch, and the case name tells which one
    // failed.
    EXPECT_EQ(d.Allowed, c.code.empty()) << c.name;
    EXPECT_EQ(d.Condition, c.code) << c.name;
    EXPECT_EQ(d.Path, c.path) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
  }
}

TEST(DecideAnchor, AChainCutAfterSixtyFourFoldersDoesNotReachHome) {
  std::string target = "/home/u/.local/share";
  // Adds d0 to d69, so reaching home would take 73 folders: these 70 plus share, .local and the
  // home. With a limit of 64 the walk covers d69 down to d6 and stops there.
  for (int i = 0; i < 70; ++i) target += "/d" + std::to_string(i);
  std::vector<anchorElement> chain = collectAnchorChain(target + "/VE MO", "/home/u");
  ASSERT_EQ(chain.size(), size_t(maximumAnchorChainSteps));
  EXPECT_EQ(chain.front().Path, target);
  // A folder absent from the disk is still listed, marked as not existing, instead of ending the
  // walk.
  EXPECT_FALSE(chain.front().Exists);

  anchorFacts f = healthy();
  f.Target = target + "/VE MO";
  f.Chain.clear();
  // Keeps the collected paths but makes each folder exist with a good owner. The cut before home
  // is then the only thing left to refuse.
  for (const auto& e : chain) f.Chain.push_back(folder(e.Path));
  const anchorDecision d = decideAnchor(f);
  EXPECT_EQ(d.Condition, "chain-does-not-reach-your-home");
  // The blamed path is the last folder the walk reached, not the home it failed to reach.
  EXPECT_EQ(d.Path, chain.back().Path);
}

TEST(CollectAnchorChain, StopsAtHomeOrTheRoot) {
  // Compares paths only, so the result does not depend on what else was read about each folder.
  auto paths = [](const std::vector<anchorElement>& chain) {
    std::vector<std::string> out;
    for (const auto& e : chain) out.push_back(e.Path);
    return out;
  };
  EXPECT_EQ(paths(collectAnchorChain("/nonexistent-x/u/.local/share/VE MO", "/nonexistent-x/u")),
            (std::vector<std::string>{"/nonexistent-x/u/.local/share", "/nonexistent-x/u/.local", "/nonexistent-x/u"}));
  // Home is not above this target, so the walk climbs to the root, includes it and ends there.
  EXPECT_EQ(paths(collectAnchorChain("/nonexistent-x/y/VE MO", "/elsewhere")),
            (std::vector<std::string>{"/nonexistent-x/y", "/nonexistent-x", "/"}));
  // The trailing slash and the extra slashes before the last name are dropped, while the doubled
  // slash inside the parent is kept. Home is still recognised despite the different spelling, so
  // the chain ends after one element.
  EXPECT_EQ(paths(collectAnchorChain("/nonexistent-x//u///VE MO/", "/nonexistent-x/u/")),
            (std::vector<std::string>{"/nonexistent-x//u", }));
}

TEST(PathTexts, Table) {
  EXPECT_EQ(normalizePathText("//a///b//"), "/a/b");
  EXPECT_EQ(normalizePathText("/"), "/");
  EXPECT_EQ(parentPathText("/a/b/"), "/a");
  EXPECT_EQ(parentPathText("/a"), "/");
  // The root is its own parent, so a loop that climbs with this function needs its own stop
  // condition. The same holds for a bare relative name, as the next check shows.
  EXPECT_EQ(parentPathText("/"), "/");
  EXPECT_EQ(parentPathText("a"), "a");
  EXPECT_EQ(parentPathText("/a//b"), "/a");
  EXPECT_TRUE(pathHasRelativeStep("/a/./b"));
  EXPECT_TRUE(pathHasRelativeStep("/a/.."));
  // Only whole steps of one or two dots count; names that merely begin with dots are ordinary.
  EXPECT_FALSE(pathHasRelativeStep("/a/..b/.c"));
  EXPECT_TRUE(pathTextNotCanonical("a/b"));
  EXPECT_FALSE(pathTextNotCanonical("/a/b"));
  EXPECT_TRUE(pathInside("/a/b", "/a"));
  EXPECT_TRUE(pathInside("/a//b/", "/a/"));
  // /ab starts with the text /a but is a sibling, so the comparison has to respect the slash
  // boundary.
  EXPECT_FALSE(pathInside("/ab", "/a"));
  // Inside is strict: a folder is not inside itself.
  EXPECT_FALSE(pathInside("/a", "/a"));
  EXPECT_TRUE(pathInside("/a", "/"));
  // With no resolved path the given one is used, otherwise the resolved one wins. Either way the
  // result is normalized.
  EXPECT_EQ(anchorEffectivePath("/x//y", ""), "/x/y");
  EXPECT_EQ(anchorEffectivePath("/x/y", "/r/y/"), "/r/y");
}

TEST(DescribePrincipal, Table) {
  using K = anchorPrincipalKind;
  EXPECT_EQ(describePrincipal({K::User, 1000, "u", {}}), "u (uid 1000)");
  // Without a name only the number is shown, so no empty name appears in a message.
  EXPECT_EQ(describePrincipal({K::User, 7, "", {}}), "uid 7");
  EXPECT_EQ(describePrincipal({K::Group, 50, "staff", {}}), "group staff (gid 50)");
  EXPECT_EQ(describePrincipal({K::Group, 51, "", {}}), "gid 51");
  EXPECT_EQ(describePrincipal({K::Other, 0, "", {}}), "every other account");
  anchorElement unread = missing("/x");
  // When the owner is unknown, OwnerName carries the reason. It is trimmed and shown as it is, and
  // a general phrase stands in when it is empty too.
  unread.OwnerName = " could not be read: gone ";
  EXPECT_EQ(describeOwner(unread), "could not be read: gone");
  EXPECT_EQ(describeOwner(missing("/x")), "an account this computer would not name");
}

}  // namespace
}  // namespace vemo::installer
