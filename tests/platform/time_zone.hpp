// Sets the TZ variable for one test and puts the old value back when the test ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qor::testing {

class ScopedTimeZone {
 public:
  ScopedTimeZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

  void set(const char* rules) { setenv("TZ", rules, 1); }

 private:
  std::optional<std::string> saved_;
};

}  // namespace qor::testing
