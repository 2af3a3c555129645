/*
 * Decides whether the app may go into the account's default install folder, and words the outcome
 * for the user. validateDefaultPrivateAnchor compares the requested target with that default,
 * gathers the folder facts, lets decideAnchor judge them, and then tests an allowed result on disk
 * by creating, checking and removing a probe folder. The first step to fail yields an
 * anchorDecision, which anchorRefusal turns into nested typed errors. installStopGuidance and
 * installStopState later look for the inner error to choose their text. describeInstallAnchor uses
 * the same facts and decision but leaves out the probe.
 */
#include "internal/installer/anchor_check.h"

#include <thread>

#include <fmt/format.h>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/paths.h"
#include "internal/installer/private_mode.h"
#include "internal/platform/access.h"
#include "internal/platform/nofollow.h"

namespace vemo::installer {

namespace {

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Compares the text byte for byte, which is enough here because decideAnchor copies the path of a
// folder refusal straight from the chain element. The pointer leads into facts.Chain and is valid
// only while that vector is unchanged.
const anchorElement* elementAt(const anchorFacts& facts, const std::string& path) {
  for (const auto& e : facts.Chain)
    if (e.Path == path) return &e;
  return nullptr;
}

// The command that puts a folder right, when chmod can: the user owns it
// and every unapproved writer comes from its mode bits or access ACL (whose
// mask chmod lowers), none from a default ACL.
std::string commandFor(const anchorFacts& facts, const anchorDecision& decision) {
  // This code must match the one decideAnchor uses letter for letter, or the refusal loses its
  // ready-made command.
  if (decision.Condition != "folder-changeable-by-another-ordinary-account") return "";
  const anchorElement* e = elementAt(facts, decision.Path);
  // chmod works for the owner of a folder or for root, so a folder with another owner, or with
  // either uid unknown, gets no command.
  if (e == nullptr || !e->OwnerUID || !facts.CurrentUID || *e->OwnerUID != *facts.CurrentUID) return "";
  // go-w leaves a default ACL as it was. With even one unapproved writer from there, the command
  // would not be enough to pass the check.
  for (const auto& w : e->WriteCapableEntries)
    if (!anchorWritePrincipalAllowed(w, facts) && w.Source == anchorGrantSource::DefaultACL) return "";
  return removeGroupOtherWriteCommand(decision.Path);
}

}  // namespace

core::Error newInstallPathAccessError(installPathAccessError e) {
  // Plain is copied before e is moved from: the arguments of one call are evaluated in no fixed
  // order.
  std::string plain = e.Plain;
  return core::NewTypedError(std::move(e), std::move(plain));
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: /home/a/it's becomes '/home/a/it'\''s'. The -- keeps a folder
// that starts with a dash from being read as an option.
std::string removeGroupOtherWriteCommand(const std::string& folder) {
  return "chmod go-w -- '" + core::ReplaceAll(folder, "'", "'\\''") + "'";
}

// Tries the places nearest to the real install first: inside the target if it is a folder, then
// the target itself if its parent is one, then the closest existing folder of the chain. The first
// place that applies settles the result; a failure there is returned and nothing further up is
// tried.
core::Result<anchorProbe> createAnchorProbe(const std::string& target, const anchorFacts& facts) {
  const std::string pattern = std::string(anchorProbePrefix) + "*";
  auto st = platform::Lstat(target);
  if (st && st->IsDir()) {
    auto made = platform::MkdirTemp(target, pattern);
    if (!made) return std::unexpected(made.error());
    return anchorProbe{*made, false};
  }
  auto parent = platform::Lstat(parentPathText(target));
  if (parent && parent->IsDir()) {
    // Creating the target itself is the closest test of the real install. IsTarget records it, so
    // that a failed removal can tell the user which folder is left over.
    auto err = platform::Mkdir(target, 0700);
    if (!err) return anchorProbe{target, true};
    // The target can appear between the Lstat above and this call, for instance through a second
    // installer. The probe then goes inside it, and IsTarget stays false because this run did not
    // create the target.
    if (!err.Is(core::ErrExist)) return std::unexpected(err);
    auto made = platform::MkdirTemp(target, pattern);
    if (!made) return std::unexpected(made.error());
    return anchorProbe{*made, false};
  }
  // The chain runs from the install parent upwards, so the first real folder is the closest one.
  // Links are passed over.
  for (const auto& e : facts.Chain) {
    if (!e.Exists || !e.Directory || e.SymbolicLink) continue;
    auto made = platform::MkdirTemp(e.Path, pattern);
    if (!made) return std::unexpected(made.error());
    return anchorProbe{*made, false};
  }
  return std::unexpected(core::Errorf("no existing folder above {} to check", target));
}

// Sets the mode first and verifies afterwards, so the check sees the folder as an install would
// leave it. It reads through an open handle, and the handle is closed before the caller removes
// the folder. The result of Close is dropped because the verdict is already in err.
core::Error verifyProbePrivacy(const std::string& probe) {
  if (auto err = setPlacedPathMode(probe, 0700)) return err;
  auto opened = openNoFollow(probe, true);
  if (!opened) return opened.error();
  core::Error err = verifyPrivateAnchor(opened->file, probe, currentAnchorIdentity());
  (void)opened->file.Close();
  return err;
}

// A folder that is already gone counts as removed. Other errors are retried, and the last one is
// returned once the attempts run out.
core::Error removeAnchorProbe(const std::string& probe, const anchorCheckHooks& hooks) {
  core::Error last;
  for (int attempt = 1; attempt <= anchorProbeRemoveAttempts; ++attempt) {
    last = hooks.removeProbe ? hooks.removeProbe(probe) : platform::Remove(probe);
    if (!last || last.Is(core::ErrNotExist)) return {};
    // There is no pause after the final attempt: five attempts make four pauses, 160 ms in all
    // with the default delay.
    if (attempt < anchorProbeRemoveAttempts) std::this_thread::sleep_for(hooks.probeRetryDelay.Chrono());
  }
  return last;
}

// Expects facts that decideAnchor has already allowed. Each failure gets its own condition code,
// and success means that the probe was created, found private and removed again.
anchorDecision proveTargetCreatable(const std::string& target, const anchorFacts& facts, const anchorCheckHooks& hooks) {
  auto probe = createAnchorProbe(target, facts);
  if (!probe)
    return {false, "this-account-cannot-create-the-install-folder", target,
            "your account could not create a folder for VE MO: " + cleanDiagnostic(probe.error().message())};
  // The probe is removed on this path too, but a failure to do so is ignored, because the privacy
  // problem is the one the user has to hear about.
  if (auto err = verifyProbePrivacy(probe->Path)) {
    (void)removeAnchorProbe(probe->Path, hooks);
    return {false, "created-install-folder-is-not-private", probe->Path,
            "the folder VE MO created did not come out private to your account: " + cleanDiagnostic(err.message())};
  }
  if (auto err = removeAnchorProbe(probe->Path, hooks)) {
    std::string reason = "VE MO created " + probe->Path +
                         " to check this account may write there and then could not remove it again: " +
                         cleanDiagnostic(err.message());
    // Only a probe that is the target itself gets this advice. Any other probe lies inside a
    // folder that existed before, and the message names it by its full path.
    if (probe->IsTarget) reason += ". Delete that empty folder, then start this installer again";
    return {false, "the-test-folder-could-not-be-removed-again", probe->Path, std::move(reason)};
  }
  return {true, "", "", ""};
}

// Builds the report from its arguments alone and reads nothing from disk. Values that may be blank
// go through plainOrUnknown, so that a line is never left without a value.
std::vector<std::string> anchorDiagnosticLines(const anchorFacts& f, const anchorDecision& d,
                                               const std::vector<anchorPermissionText>& permissions) {
  std::vector<std::string> lines;
  lines.push_back("Anchor check details (no passwords, keys or file contents \u2014 safe to send):");
  lines.push_back("  Install location:  " + plainOrUnknown(f.Target));
  lines.push_back("  Data folder:       " + plainOrUnknown(f.DataHome));
  lines.push_back("  Your home:         " + plainOrUnknown(f.Home));
  lines.push_back("  Signed-in account: " + plainOrUnknown(f.CurrentUser));
  lines.push_back("  Signed-in user id: " + plainOrUnknown(f.CurrentUID ? std::to_string(*f.CurrentUID) : ""));
  if (f.Chain.empty()) {
    lines.push_back("  Folders examined:  none");
  } else {
    lines.push_back("  Folders examined, closest to the install location first:");
    int n = 0;
    for (const auto& e : f.Chain) {
      lines.push_back(fmt::format("    {}. {}", ++n, plainOrUnknown(e.Path)));
      // An absent folder has no owner, link or writers to show, so its entry ends here. It still
      // takes a number in the list.
      if (!e.Exists) {
        lines.push_back("       does not exist yet; VE MO would create it privately");
        continue;
      }
      // Both sides are normalized before comparing, so /home//a and /home/a do not show up as a
      // redirection.
      const std::string resolved(core::TrimSpace(e.ResolvedPath));
      if (!resolved.empty() && normalizePathText(resolved) != normalizePathText(e.Path))
        lines.push_back("       really leads to: " + cleanDiagnostic(resolved));
      lines.push_back("       owner: " + describeOwner(e));
      lines.push_back(std::string("       symbolic link: ") + (e.SymbolicLink ? "YES" : "no"));
      if (e.HasUnsupportedEntry)
        lines.push_back(fmt::format("       permission entry type {} was not understood", e.UnsupportedEntryType));
      if (e.WriteCapableEntries.empty())
        lines.push_back("       accounts that can change it: none reported");
      for (const auto& w : e.WriteCapableEntries) lines.push_back("       can change it: " + describePrincipal(w));
    }
  }
  if (d.Allowed) {
    lines.push_back("  Result: every condition for a private per-user install was met.");
  } else {
    lines.push_back("  Condition that failed: " + plainOrUnknown(d.Condition));
    if (!blank(d.Reason)) lines.push_back("  Meaning: " + cleanDiagnostic(d.Reason));
    if (!blank(d.Path)) lines.push_back("  Folder concerned: " + cleanDiagnostic(d.Path));
  }
  // A refusal passes an empty list here; describeInstallAnchor is the caller that fills it.
  for (const auto& p : permissions) {
    lines.push_back("  Full permission text for " + plainOrUnknown(p.Path) + ":");
    if (!blank(p.Error))
      lines.push_back("    could not be read: " + cleanDiagnostic(p.Error));
    else
      lines.push_back("    " + plainOrUnknown(p.Text));
  }
  return lines;
}

// Nests two typed errors: the outer one carries the report lines, the inner one the folder and the
// command. DoNotChangePermissions keeps its default of false here.
core::Error anchorRefusal(const anchorFacts& facts, const anchorDecision& decision) {
  std::string plain(core::TrimSpace(decision.Reason));
  if (plain.empty()) plain = "the folder VE MO installs underneath did not meet condition " + decision.Condition;
  std::vector<std::string> lines = anchorDiagnosticLines(facts, decision, {});
  lines.push_back("");
  lines.push_back("If this is wrong for your computer, run this one line and send us what it prints:");
  lines.push_back("");
  lines.push_back("   \"VE MO Installer\" --diagnose-anchor");
  installPathAccessError access;
  // Refusals such as home-folder-unknown name no folder, so the target stands in for it.
  access.Path = blank(decision.Path) ? facts.Target : decision.Path;
  access.Plain = plain;
  access.Command = commandFor(facts, decision);
  core::Error accessErr = newInstallPathAccessError(std::move(access));
  // The access error is stored as a field and also passed as a cause. The cause is what lets
  // As<installPathAccessError>() find it in installStopGuidance and installStopState.
  core::Error wrapped = accessErr;
  return core::NewTypedError(anchorDiagnosticError{plain, std::move(lines), accessErr}, plain, {wrapped});
}

// From the comparison onwards the work uses *def, not the caller's spelling of the target.
core::Error validateDefaultPrivateAnchor(const std::string& target, const anchorCheckHooks& hooks) {
  auto def = DefaultInstallRoot("linux", hooks.env.getenv, hooks.env.userHomeDir);
  if (!def) return def.error();
  if (!sameInstallTarget(target, *def, "linux"))
    return core::Errorf("target {} is not the exact per-user default {}", core::Quote(target), core::Quote(*def));
  anchorFacts facts = collectAnchorFacts(*def, hooks.env);
  anchorDecision decision = decideAnchor(facts);
  // The probe comes last and only after the facts were allowed, so nothing is created below a
  // folder that was just refused.
  if (decision.Allowed) decision = proveTargetCreatable(*def, facts, hooks);
  if (!decision.Allowed) return anchorRefusal(facts, decision);
  return {};
}

// Any step that fails stores its message in Error and leaves Text empty, so a report never shows
// half a line. Owner and ACLs are read through one open handle and therefore describe the same
// object, even if the path is renamed meanwhile.
anchorPermissionText readAnchorPermissionText(const std::string& path) {
  anchorPermissionText out{path, "", ""};
  auto f = platform::OpenNoFollow(path, false);
  if (!f) {
    out.Error = f.error().message();
    return out;
  }
  auto owner = platform::FileOwner(*f);
  if (!owner) {
    out.Error = owner.error().message();
    return out;
  }
  auto access = platform::ReadACL(*f, platform::ACLKind::Access);
  if (!access) {
    out.Error = access.error().message();
    return out;
  }
  std::optional<std::vector<platform::ACLEntry>> def;
  // 0170000 masks the file type and 0040000 means directory. Only directories can have a default
  // ACL, so for anything else it is not read and is shown as none.
  if ((owner->Mode & 0170000) == 0040000) {
    auto d = platform::ReadACL(*f, platform::ACLKind::Default);
    if (!d) {
      out.Error = d.error().message();
      return out;
    }
    def = *d;
  }
  // A failed lookup is no error here: the name stays empty and describePrincipal prints the number
  // alone.
  auto user = platform::LookupUserID(owner->UID);
  auto group = platform::LookupGroupID(owner->GID);
  const std::string ownerText = describePrincipal({anchorPrincipalKind::User, owner->UID, user ? user->Name : "", {}});
  const std::string groupText = describePrincipal({anchorPrincipalKind::Group, owner->GID, group ? group->Name : "", {}});
  auto aclText = [](const std::optional<std::vector<platform::ACLEntry>>& a) {
    return a && !a->empty() ? platform::ACLText(*a) : std::string("none");
  };
  // 07777 keeps the setuid, setgid and sticky bits next to the permissions. A folder with mode
  // bits 02750 is shown as 2750, one with 0750 as 0750.
  out.Text = fmt::format("owner {}, {}, mode {:04o}, ACL {}, default ACL {}", ownerText, groupText,
                         owner->Mode & 07777, aclText(*access), aclText(def));
  return out;
}

// An allowed result here covers the facts alone, since no probe folder is made.
std::vector<std::string> describeInstallAnchor(const anchorEnvironment& env) {
  auto def = DefaultInstallRoot("linux", env.getenv, env.userHomeDir);
  if (!def)
    return {"VE MO could not work out where it would install on this computer:",
            "  " + cleanDiagnostic(def.error().message())};
  anchorFacts facts = collectAnchorFacts(*def, env);
  anchorDecision decision = decideAnchor(facts);
  std::vector<anchorPermissionText> permissions;
  // Home, data folder and target get the full text, in that order. A target that does not exist
  // yet gives an entry with an error, not a missing one.
  for (const std::string& p : {facts.Home, facts.DataHome, *def}) {
    if (blank(p)) continue;
    permissions.push_back(readAnchorPermissionText(p));
  }
  return anchorDiagnosticLines(facts, decision, permissions);
}

// Goes from the general case to the specific one. Without an access error a retry can help; with
// one, a retry alone changes nothing, and the text says so.
std::vector<std::string> installStopGuidance(const core::Error& err, const BuildSettings& settings) {
  const installPathAccessError* access = err.As<installPathAccessError>();
  if (access == nullptr)
    return {"If the message above asks you to move or change something, do that first. Otherwise run this same "
            "installer again and it carries on from where it stopped."};
  // Tested before Command, so an error that forbids permission changes never prints a command,
  // even if it carries one.
  if (access->DoNotChangePermissions)
    return {"Do not change permissions on your home or data folders.",
            "Run \"VE MO Installer\" --diagnose-anchor and send its report to " + settings.SupportEmail + "."};
  const std::string same =
      "Running this installer again, with nothing on this computer changed in between, stops in exactly the same place.";
  if (!blank(access->Command))
    return {same, "Copy this one line into a terminal, press Enter, then start this installer again:", "",
            "   " + access->Command};
  return {same, "That folder has to be put right first."};
}

// Makes the same distinctions as installStopGuidance, except that it does not look at Command.
// Keep the two in step, or the printed advice and the recorded state will disagree.
std::string installStopState(const core::Error& err, const std::string& target, const BuildSettings& settings) {
  const installPathAccessError* access = err.As<installPathAccessError>();
  const std::string head = "The app files are not complete. Nothing outside " + target + " was changed";
  if (access == nullptr) return head + ", and running this installer again resumes where it stopped.";
  if (access->DoNotChangePermissions)
    return head + ". Do not change permissions on your home or data folders; run \"VE MO Installer\" --diagnose-anchor "
                  "and send its report to " + settings.SupportEmail + ".";
  return head + ". Running this installer again before " + access->Path +
         " is made private to your account stops in exactly the same place.";
}

}  // namespace vemo::installer
