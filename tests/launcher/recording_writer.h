// A launcher Writer for tests: keeps what it was given (safe from any
// thread), or fails every write.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/launcher/io.h"

namespace vemo::launchertest {

class RecordingWriter : public launcher::Writer {
 public:
  explicit RecordingWriter(bool fail = false) : fail_(fail) {}
  launcher::WriteResult Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    if (fail_) return {0, core::NewError("console closed")};
    text_ += p;
    return {p.size(), {}};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  bool fail_;
  std::string text_;
};

}  // namespace vemo::launchertest
