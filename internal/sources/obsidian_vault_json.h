// The JSON forms of the vault preview and its folder records, in the
// preview's key order: lists omitted when empty, counters always written,
// the token omitted when empty; the root, origin prefix, entries and
// deleted records are not JSON. Include this only where previews are
// written or read as JSON. Constant tables, safe from any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/core/json.h"
#include "internal/sources/obsidian_vault.h"

namespace vemo::core::json {

template <>
struct Record<sources::ObsidianVaultFolder> {
  using T = sources::ObsidianVaultFolder;
  static constexpr std::string_view Name = "ObsidianVaultFolder";
  static auto Fields() {
    return std::tuple{Field("name", &T::Name), Field("notes", &T::Notes), Field("excluded", &T::Excluded)};
  }
};

template <>
struct Record<sources::ObsidianVaultPreview> {
  using T = sources::ObsidianVaultPreview;
  static constexpr std::string_view Name = "ObsidianVaultPreview";
  static auto Fields() {
    return std::tuple{Field("vault_name", &T::VaultName),
                      Field("files", &T::Files),
                      Field("new", &T::New),
                      Field("changed", &T::Changed),
                      Field("unchanged", &T::Unchanged),
                      Field("deleted", &T::Deleted),
                      Field("exact_copies", &T::ExactCopies),
                      Field("excluded_dirs", &T::ExcludedDirs),
                      Field("excluded_files", &T::ExcludedFiles),
                      Field("unsupported", &T::Unsupported),
                      Field("read_errors", &T::ReadErrors),
                      Field("excluded_paths", &T::ExcludedPaths, OmitEmpty),
                      Field("errors", &T::Errors, OmitEmpty),
                      Field("new_paths", &T::NewPaths, OmitEmpty),
                      Field("changed_paths", &T::ChangedPaths, OmitEmpty),
                      Field("deleted_paths", &T::DeletedPaths, OmitEmpty),
                      Field("new_paths_omitted", &T::NewPathsOmitted),
                      Field("changed_paths_omitted", &T::ChangedPathsOmitted),
                      Field("deleted_paths_omitted", &T::DeletedPathsOmitted),
                      Field("safe_to_apply", &T::SafeToApply),
                      Field("token", &T::Token, OmitEmpty),
                      Field("exclusions", &T::Exclusions, OmitEmpty),
                      Field("skipped_by_rule", &T::SkippedByRule),
                      Field("skipped_by_rule_paths", &T::SkippedByRulePaths, OmitEmpty),
                      Field("removed_by_rule", &T::RemovedByRule),
                      Field("removed_by_rule_paths", &T::RemovedByRulePaths, OmitEmpty),
                      Field("removed_by_rule_omitted", &T::RemovedByRuleOmitted),
                      Field("folders", &T::Folders, OmitEmpty),
                      Field("skipped_unreadable", &T::SkippedUnreadable),
                      Field("skipped_unreadable_paths", &T::SkippedUnreadablePaths, OmitEmpty),
                      Field("skipped_unreadable_omitted", &T::SkippedUnreadableOmitted)};
  }
};

}  // namespace vemo::core::json
