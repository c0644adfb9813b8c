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
      put("TZ", saved_->c_str());
    } else {
      remove("TZ");
    }
  }

  void set(const char* rules) { put("TZ", rules); }

 private:
#ifdef _WIN32
  // The C runtime's own environment, which its time functions read; an empty value removes.
  static void put(const char* name, const char* value) { _putenv_s(name, value); }
  static void remove(const char* name) { _putenv_s(name, ""); }
#else
  static void put(const char* name, const char* value) { setenv(name, value, 1); }
  static void remove(const char* name) { unsetenv(name); }
#endif

  std::optional<std::string> saved_;
};

}  // namespace qor::testing
