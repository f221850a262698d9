// An environment variable set for the programs a test starts, restored afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace httpserver::testing {

/// Sets an environment variable for as long as it lives; restores it (or its absence) afterwards.
class EnvironmentGuard {
 public:
  EnvironmentGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvironmentGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace httpserver::testing
