// Durable JSON state files: atomic replacement, exclusive safety markers,
// protected copies of damaged files, and durable removal.
//
// A state file is replaced only by the rename of a fully written and flushed
// temporary file in the same folder, followed by a flush of the folder, so a
// crash leaves the old or the new file, never a torn one. The package holds
// no state and takes no lock: callers serialise writes to one path.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::persist {

// A failure whose change already took effect on disk while its durability is
// not assured (a marker that exists, a file already renamed into place). Its
// text is the cause's text; the cause stays reachable with Is/As.
struct committedError {
  core::Error err;
};

// True when err or any error it wraps is a committedError.
bool IsCommitted(const core::Error& err);

// The operations used on an open file or folder.
class fileHandle {
 public:
  virtual ~fileHandle() = default;
  virtual core::Error Chmod(mode_t mode) = 0;
  virtual core::Error Close() = 0;
  virtual const std::string& Name() const = 0;
  virtual core::Error Sync() = 0;
  virtual core::Error Write(std::string_view data) = 0;
};

using fileHandlePtr = std::unique_ptr<fileHandle>;

// The fileHandle of an open operating-system file; the handle owns f.
fileHandlePtr OSFileHandle(platform::File f);

// The replaceable file operations of every durable store: the functions
// here, the manifest, the deferred-work queues, the systems list and the
// configuration file all go through one such record, so a test replaces a
// single slot to fail a chosen step, or every slot to run on a simulated
// disk that can lose power. osFileOps() gives the operating system's.
struct fileOps {
  std::function<core::Error(const std::string& path, mode_t mode)> mkdirAll;
  // A new file with a unique name in folder; pattern's "*" stands for a
  // random decimal number. Opened read-write with mode 0600.
  std::function<core::Result<fileHandlePtr>(const std::string& folder, const std::string& pattern)> createTmp;
  // Creates or truncates path for writing (mode perm when it is created).
  std::function<core::Result<fileHandlePtr>(const std::string& path, mode_t perm)> createTrunc;
  // Opens an existing file for writing at its end (every Write appends); a
  // missing file fails with Is(core::ErrNotExist).
  std::function<core::Result<fileHandlePtr>(const std::string& path)> openAppend;
  std::function<core::Error(const std::string& from, const std::string& to)> rename;
  std::function<core::Error(const std::string& path)> remove;
  // Creates path exclusively (fails when any file of that name exists).
  std::function<core::Result<fileHandlePtr>(const std::string& path, mode_t perm)> createExclusive;
  // Opens a folder so that it can be flushed (Sync) and closed.
  std::function<core::Result<fileHandlePtr>(const std::string& path)> openDir;
  // Reads a whole file; a missing one fails with Is(core::ErrNotExist).
  std::function<core::Result<std::string>(const std::string& path)> readFile;
  // What stat(2) reports about path, following links; "stat <path>: …".
  std::function<core::Result<platform::FileInfo>(const std::string& path)> stat;
  // The names in folder path (not "." or ".."), sorted bytewise; a missing
  // folder fails with Is(core::ErrNotExist).
  std::function<core::Result<std::vector<std::string>>(const std::string& path)> readDir;
  // Makes to a second name of the file at from; fails when to exists.
  std::function<core::Error(const std::string& from, const std::string& to)> link;
};

// The operating system's file operations.
const fileOps& osFileOps();

// ops with every empty slot taken from osFileOps().
fileOps withOSDefaults(fileOps ops);

// Replaces path with bytes: temporary file ".<base>.tmp-<n>" in the same
// folder, mode perm set before any byte is written, write, flush, close,
// rename, flush of the folder. On failure before the rename the temporary
// file is removed and the target is unchanged; a failure to flush the folder
// after the rename is a committedError (the new file is in place).
core::Error writeFile(const std::string& path, std::string_view bytes, mode_t perm, const fileOps& ops);

// writeFile without either flush: the new file survives the process being
// killed, not a power loss. For a writer that makes a run of replacements
// durable at once afterwards with syncFiles.
core::Error replaceUnflushed(const std::string& path, std::string_view bytes, mode_t perm, const fileOps& ops);

// Flushes each of paths (files of the folder dir, each opened through
// ops.openAppend, which writes nothing) and then dir itself once, so that
// the contents and names earlier unflushed writes left are durable. A path
// that no longer exists is skipped. Any failure after the first flush is a
// committedError.
core::Error syncFiles(const std::string& dir, const std::vector<std::string>& paths, const fileOps& ops);

// Creates the marker path exclusively with bytes. A plain error means
// nothing was created; once the file exists every failure is a
// committedError and the marker stays.
core::Error createExclusive(const std::string& path, std::string_view bytes, mode_t perm, const fileOps& ops);

// Deletes path. A missing file is a failure wrapping the not-exists
// condition. The folder is not flushed: a removal lost to a crash leaves a
// marker in place, which errs on the safe side.
core::Error removeDurable(const std::string& path, const fileOps& ops);

// Writes raw beside path as "<base>.corrupt-copy-<n>" with mode 0600 and
// flushes it and the folder; returns the copy's full path. On failure the
// copy is removed. The damaged file is never touched.
core::Result<std::string> quarantineCopy(const std::string& path, std::string_view raw, const fileOps& ops);

// Removes the temporary files that writeFile leaves behind when its process
// dies between creating and renaming one: in dir, the regular files named
// ".<base>.tmp-<digits>" for each base given (a state file's base name,
// "manifest.json"). No other name, no link (never followed, the link itself
// stays too) and no subfolder is touched. A missing dir is no failure; the
// removals that failed are returned joined, the others still happen.
//
// A temporary file of a write in progress looks the same as a stale one:
// call this only while no writer of those files runs, at a store's load
// before the store is handed out.
core::Error RemoveStaleTemps(const std::string& dir, const std::vector<std::string>& bases);

// The exported operations, on the operating system's file operations.
core::Error WriteBytes(const std::string& path, std::string_view bytes, mode_t perm);
core::Error CreateBytesExclusive(const std::string& path, std::string_view bytes, mode_t perm);
core::Error RemoveDurable(const std::string& path);
core::Result<std::string> QuarantineCopy(const std::string& path, std::string_view raw);

}  // namespace vemo::persist
