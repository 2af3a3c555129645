// An in-memory file system behind persist::fileOps that remembers what has
// reached the disk: file contents as of their last Sync, and each folder's
// names as of its last flush. PowerLoss() drops everything else, as a crash
// would. Every operation can be made to fail by name, or every operation
// from the n-th on (a crash in the middle of a sequence). Ops() fills every
// slot, so it serves each store (persist, manifest, queues, systems, config,
// rulebook) unchanged. Single-threaded.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/persist/persist.h"

namespace vemo::testsupport {

class SimFS {
 public:
  struct Inode {
    std::string data;
    std::string synced;
    mode_t mode = 0600;
    time_t mtime = 0;  // seconds of a clock that ticks once per write
  };
  using Dir = std::map<std::string, std::shared_ptr<Inode>>;

  // Names an operation to fail with EIO: "mkdirAll", "createTmp", "createTrunc", "openAppend", "rename",
  // "remove", "createExclusive", "openDir", "readFile", "stat", "readDir", "link", "chmod",
  // "write", "sync", "close", "dirSync", "dirClose".
  std::string failOp;

  // When set, every operation from step number *failFrom on (counted from 1
  // since the last ResetSteps()) fails with EIO: a crash that stops every
  // later step.
  std::optional<int> failFrom;
  // Operations attempted since the last ResetSteps().
  int Steps() const { return steps_; }
  void ResetSteps() { steps_ = 0; }
  // Called once, at the first operation that fails because of failFrom (a
  // test stops its other services there, as a power cut would).
  std::function<void()> onCrash;

  // Puts a file on "disk" (synced, and its name flushed).
  void Seed(const std::string& path, const std::string& data) {
    auto ino = std::make_shared<Inode>();
    ino->data = ino->synced = data;
    auto [dir, name] = split(path);
    live_[dir][name] = ino;
    durable_[dir][name] = ino;
  }

  std::optional<std::string> Read(const std::string& path) const {
    auto [dir, name] = split(path);
    auto d = live_.find(dir);
    if (d == live_.end()) return std::nullopt;
    auto f = d->second.find(name);
    if (f == d->second.end()) return std::nullopt;
    return f->second->data;
  }

  std::optional<mode_t> Mode(const std::string& path) const {
    auto [dir, name] = split(path);
    auto d = live_.find(dir);
    if (d == live_.end() || !d->second.count(name)) return std::nullopt;
    return d->second.at(name)->mode;
  }

  std::vector<std::string> List(const std::string& dir) const {
    std::vector<std::string> out;
    auto d = live_.find(dir);
    if (d != live_.end()) {
      for (const auto& [name, _] : d->second) out.push_back(name);
    }
    return out;
  }

  // Flushes a folder's names as a later flush by another writer, or the
  // file system's own journal commit, would.
  void FlushDir(const std::string& dir) { durable_[dir] = live_[dir]; }

  // A crash: unflushed names vanish and file contents fall back to what was
  // last synced.
  void PowerLoss() {
    live_ = durable_;
    for (auto& [_, dir] : live_) {
      for (auto& [__, ino] : dir) ino->data = ino->synced;
    }
  }

  persist::fileOps Ops() {
    persist::fileOps ops;
    ops.mkdirAll = [this](const std::string& path, mode_t) -> core::Error {
      if (auto err = check("mkdirAll", path)) return err;
      live_[path];
      durable_[path];
      return {};
    };
    ops.createTmp = [this](const std::string& folder,
                           const std::string& pattern) -> core::Result<persist::fileHandlePtr> {
      if (auto err = check("createTmp", folder)) return std::unexpected(err);
      std::string name = pattern;
      name.replace(name.rfind('*'), 1, std::to_string(++counter_));
      auto ino = std::make_shared<Inode>();
      live_[folder][name] = ino;
      return std::make_unique<Handle>(this, folder + "/" + name, ino);
    };
    // Creates or truncates path for writing, as open(O_CREAT|O_TRUNC) does:
    // a new file gets mode perm, an existing one keeps its mode and loses its
    // unsynced contents. Like every new name it is durable only once its
    // folder is flushed.
    ops.createTrunc = [this](const std::string& path, mode_t perm) -> core::Result<persist::fileHandlePtr> {
      if (auto err = check("createTrunc", path)) return std::unexpected(err);
      auto [d, n] = split(path);
      std::shared_ptr<Inode>& ino = live_[d][n];
      if (!ino) {
        ino = std::make_shared<Inode>();
        ino->mode = perm;
      }
      ino->data.clear();
      return std::make_unique<Handle>(this, path, ino);
    };
    // Opens an existing file; every write goes to its end.
    ops.openAppend = [this](const std::string& path) -> core::Result<persist::fileHandlePtr> {
      if (auto err = check("openAppend", path)) return std::unexpected(err);
      auto [d, n] = split(path);
      auto dir = live_.find(d);
      if (dir == live_.end() || !dir->second.count(n)) return std::unexpected(core::NewPathError("open", path, ENOENT));
      return std::make_unique<Handle>(this, path, dir->second.at(n));
    };
    ops.rename = [this](const std::string& from, const std::string& to) -> core::Error {
      if (auto err = check("rename", from)) return err;
      auto [fd, fn] = split(from);
      auto [td, tn] = split(to);
      auto it = live_[fd].find(fn);
      if (it == live_[fd].end()) return core::NewLinkError("rename", from, to, ENOENT);
      auto ino = it->second;
      live_[fd].erase(it);
      live_[td][tn] = ino;
      return {};
    };
    ops.remove = [this](const std::string& path) -> core::Error {
      if (auto err = check("remove", path)) return err;
      auto [d, n] = split(path);
      if (live_[d].erase(n) == 0) return core::NewPathError("remove", path, ENOENT);
      return {};
    };
    ops.createExclusive = [this](const std::string& path, mode_t perm) -> core::Result<persist::fileHandlePtr> {
      if (auto err = check("createExclusive", path)) return std::unexpected(err);
      auto [d, n] = split(path);
      if (live_[d].count(n)) return std::unexpected(core::NewPathError("open", path, EEXIST));
      auto ino = std::make_shared<Inode>();
      ino->mode = perm;
      live_[d][n] = ino;
      return std::make_unique<Handle>(this, path, ino);
    };
    ops.openDir = [this](const std::string& path) -> core::Result<persist::fileHandlePtr> {
      if (auto err = check("openDir", path)) return std::unexpected(err);
      return std::make_unique<DirHandle>(this, path);
    };
    // A missing file reads like the open that failed; a folder like its read.
    ops.readFile = [this](const std::string& path) -> core::Result<std::string> {
      if (auto err = check("readFile", path)) return std::unexpected(err);
      if (live_.count(path)) return std::unexpected(core::NewPathError("read", path, EISDIR));
      auto data = Read(path);
      if (!data) return std::unexpected(core::NewPathError("open", path, ENOENT));
      return *data;
    };
    // A folder is a folder; every other name is a regular file of its
    // current size, modified at its last write.
    ops.stat = [this](const std::string& path) -> core::Result<platform::FileInfo> {
      if (auto err = check("stat", path)) return std::unexpected(err);
      platform::FileInfo info;
      if (live_.count(path)) {
        info.Name = split(path).second;
        info.Mode = S_IFDIR | 0755;
        return info;
      }
      auto [d, n] = split(path);
      auto dir = live_.find(d);
      if (dir == live_.end() || !dir->second.count(n)) return std::unexpected(core::NewPathError("stat", path, ENOENT));
      const Inode& ino = *dir->second.at(n);
      info.Name = n;
      info.Mode = S_IFREG | ino.mode;
      info.Size = static_cast<int64_t>(ino.data.size());
      info.ModTime = core::Unix(ino.mtime, 0);
      return info;
    };
    ops.readDir = [this](const std::string& path) -> core::Result<std::vector<std::string>> {
      if (auto err = check("readDir", path)) return std::unexpected(err);
      if (!live_.count(path)) return std::unexpected(core::NewPathError("open", path, ENOENT));
      return List(path);
    };
    // Both names share the file; the new one is durable once its folder is
    // flushed.
    ops.link = [this](const std::string& from, const std::string& to) -> core::Error {
      if (auto err = check("link", from)) return err;
      auto [fd, fn] = split(from);
      auto [td, tn] = split(to);
      auto it = live_[fd].find(fn);
      if (it == live_[fd].end()) return core::NewLinkError("link", from, to, ENOENT);
      if (live_[td].count(tn)) return core::NewLinkError("link", from, to, EEXIST);
      live_[td][tn] = it->second;
      return {};
    };
    return ops;
  }

 private:
  class Handle final : public persist::fileHandle {
   public:
    Handle(SimFS* fs, std::string name, std::shared_ptr<Inode> ino)
        : fs_(fs), name_(std::move(name)), ino_(std::move(ino)) {}
    core::Error Chmod(mode_t mode) override {
      if (auto err = fs_->check("chmod", name_)) return err;
      ino_->mode = mode;
      return {};
    }
    core::Error Close() override { return fs_->check("close", name_); }
    const std::string& Name() const override { return name_; }
    core::Error Sync() override {
      if (auto err = fs_->check("sync", name_)) return err;
      ino_->synced = ino_->data;
      return {};
    }
    core::Error Write(std::string_view data) override {
      if (auto err = fs_->check("write", name_)) {
        ino_->data.append(data.substr(0, data.size() / 2));  // a torn write
        return err;
      }
      ino_->data.append(data);
      ino_->mtime = ++fs_->clock_;
      return {};
    }

   private:
    SimFS* fs_;
    std::string name_;
    std::shared_ptr<Inode> ino_;
  };

  class DirHandle final : public persist::fileHandle {
   public:
    DirHandle(SimFS* fs, std::string name) : fs_(fs), name_(std::move(name)) {}
    core::Error Chmod(mode_t) override { return {}; }
    core::Error Close() override { return fs_->check("dirClose", name_); }
    const std::string& Name() const override { return name_; }
    core::Error Sync() override {
      if (auto err = fs_->check("dirSync", name_)) return err;
      fs_->durable_[name_] = fs_->live_[name_];
      return {};
    }
    core::Error Write(std::string_view) override { return core::NewPathError("write", name_, EISDIR); }

   private:
    SimFS* fs_;
    std::string name_;
  };

  core::Error check(const std::string& op, const std::string& path) {
    ++steps_;
    if (failFrom && steps_ >= *failFrom) {
      if (onCrash) std::exchange(onCrash, nullptr)();
      return core::NewPathError(op, path, EIO);
    }
    if (op == failOp) return core::NewPathError(op, path, EIO);
    return {};
  }

  static std::pair<std::string, std::string> split(const std::string& path) {
    size_t slash = path.rfind('/');
    return {path.substr(0, slash), path.substr(slash + 1)};
  }

  std::map<std::string, Dir> live_;
  std::map<std::string, Dir> durable_;
  int counter_ = 0;
  int steps_ = 0;
  time_t clock_ = 0;
};

}  // namespace vemo::testsupport
