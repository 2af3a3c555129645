// Sets or unsets one environment variable for the life of a scope and
// restores the old value afterwards.
//
// setenv races with getenv in other threads, so a ScopedEnv is for tests
// that read the environment from one thread while it is set; each test runs
// in its own process under CTest.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace vemo::testsupport {

class ScopedEnv {
 public:
  // A null value unsets the variable.
  ScopedEnv(const char* key, const char* value) : key_(key) {
    if (const char* old = ::getenv(key)) old_ = old;
    if (value != nullptr) {
      ::setenv(key, value, 1);
    } else {
      ::unsetenv(key);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(key_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(key_.c_str());
    }
  }

 private:
  std::string key_;
  std::optional<std::string> old_;
};

// Pins the local time zone (TZ) for one scope and restores it afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) : env_("TZ", tz) { ::tzset(); }

 private:
  // Destroyed after env_ has restored TZ, so the library reads it again.
  struct TzsetOnExit {
    ~TzsetOnExit() { ::tzset(); }
  } reread_;
  ScopedEnv env_;
};

}  // namespace vemo::testsupport
