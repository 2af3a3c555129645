// Provisioning the pinned Ollama runtime into <target>/runtime: reuse of a
// runtime an earlier run published (only when it verifies against its
// receipt), the resumable download cache, the extraction stage with its
// identity marker, recognition and removal of a stage an interrupted run
// left, atomic publication by one no-replace rename (then a flush of
// runtime/), and removal of the verified cache. Every folder and file made
// here is private (0700 / 0600), and the install folder and runtime folder
// are held and re-proved before every change. Runs on the caller's thread
// under the local-AI setup lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/installer/build_settings.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/ollama_asset.h"
#include "internal/installer/ollama_download.h"
#include "internal/installer/ollama_extract.h"

namespace vemo::installer {

// Called at each step boundary of provisioning ("stage-created",
// "marker-written", "extracted", "receipt-written", "marker-removed",
// "published"), for crash tests; empty in production.
using provisionStepHook = std::function<void(std::string_view step)>;

// The Provision operation of the local AI setup: the row of goos/goarch,
// the production policy and download client, and provisionPinnedOllamaWith.
core::Result<std::string> provisionPinnedOllama(const std::string& target, std::string_view goos,
                                                std::string_view goarch, const ollamaOutput& output);

// The transaction for one asset (validated against settings first); the
// absolute, link-resolved path of the runtime's executable.
core::Result<std::string> provisionPinnedOllamaWith(const core::Context& ctx, const BuildSettings& settings,
                                                    const std::string& target, const pinnedOllamaAsset& asset,
                                                    const ollamaOutput& output, const httpclient::Client* client,
                                                    const ollamaDownloadPolicy& policy,
                                                    const provisionStepHook& onStep = {},
                                                    const ollamaExtractionLimits& limits = {});

// <target>/runtime, made private when missing; an existing one must be a
// real, private folder and is never changed.
core::Result<std::string> ensureOllamaRuntimeRoot(const std::string& target);

// Renames stage to final only while final is absent and both guards hold,
// then flushes runtimeRoot.
core::Error publishOllamaRuntime(const std::string& stagePath, const std::string& finalPath,
                                 const std::string& runtimeRoot, const directoryIdentityGuard& targetGuard,
                                 const directoryIdentityGuard& runtimeGuard);

// Creates name directly in rootPath through a platform::Root: exclusive,
// private with mode before its first byte, flushed, one unchanged file.
core::Error writeExclusiveSyncedOllamaRoot(const std::string& rootPath, std::string_view name,
                                           std::string_view contents, mode_t mode);

// The stage marker's fixed bytes for the asset.
core::Result<std::string> ollamaRuntimeStageBytes(const pinnedOllamaAsset& asset);
core::Error removeExactOllamaStageMarker(const std::string& stagePath, std::string_view expected);
// Removes a stage only when its marker is this asset's and every path in it
// keeps to the runtime name rules; anything else is refused untouched.
core::Error removeRecognizedOllamaStage(const std::string& stagePath, const pinnedOllamaAsset& asset);
// Removes the cache only when it is exactly the pinned archive.
core::Error removeVerifiedOllamaArchive(const std::string& path, const pinnedOllamaAsset& asset);

}  // namespace vemo::installer
