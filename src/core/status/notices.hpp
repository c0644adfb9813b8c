// Where the server's notices go, and the one limiter that keeps a notice repeated at every pass
// from filling the log. A notice is either the walk's (or the server's own: about the box, a
// folder of it, the server itself, no one request file), told at most once in kNoticeRepeatNs
// per text, or about one request, told at most once in kNoticeRepeatNs per request file read
// and kind of notice: the same stuck file is told once, and each new file its client puts under
// the name is another request, told again.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/fs.hpp"

namespace qor {

inline constexpr std::int64_t kNoticeRepeatNs = 600LL * 1'000'000'000LL;

// The limiter's memory: for each key, when a notice of it last went on. At most kMostKeys keys
// are kept, the one let through longest ago dropped first, so hostile requests with ever new
// names cost bounded memory.
class NoticeLimiter {
 public:
  static constexpr std::size_t kMostKeys = 4096;

  // Whether a notice of `key` goes on at `now_ns`: not when one of it went on less than
  // kNoticeRepeatNs before.
  bool let_through(const std::string& key, std::int64_t now_ns);
  std::size_t keys() const { return slots_.size(); }

 private:
  struct Slot {
    std::int64_t last_ns = 0;
    std::list<std::string>::iterator age;
  };
  std::list<std::string> ages_;  // oldest first
  std::unordered_map<std::string, Slot> slots_;
};

// The kind of a notice: its words with every word that holds a digit or a path separator (a
// path, a temporary or claim name, a figure) made one mark, so that what changes from try to
// try (a temporary name, a claim, an error's figures) does not change the kind.
std::string notice_kind(std::string_view notice);

class Notices;
// What takes a notice's text, other than Notices themselves.
template <typename F>
concept NoticeCallable =
    !std::same_as<std::remove_cvref_t<F>, Notices> && std::is_invocable_v<F&, const std::string&>;

// Notices on their way to a sink: called with a notice's text, false when they go nowhere.
// Made from a plain callable, every notice goes on; limited() and about() give the same sink
// held back by a limiter, by the walk's rule or by a request's.
class Notices {
 public:
  using Sink = std::function<void(const std::string& notice)>;

  Notices() = default;
  template <NoticeCallable F>
  Notices(F&& sink)  // NOLINT: a callable is a sink
      : sink_(std::make_shared<const Sink>(std::forward<F>(sink))) {}

  // The same sink, each text let through `limiter` at most once in kNoticeRepeatNs.
  Notices limited(std::shared_ptr<NoticeLimiter> limiter) const;
  // The same sink for the notices about the request `request` read as the file `read`, let
  // through `limiter` at most once in kNoticeRepeatNs per request name, file and kind of notice
  // (notice_kind). Without `read` (no file of it was read) by name and kind alone.
  Notices about(std::shared_ptr<NoticeLimiter> limiter, std::filesystem::path request,
                const std::optional<platform::FileStamp>& read) const;

  void operator()(const std::string& notice) const;
  // The same at the monotonic time `now_ns`. Without a sink a notice that the limiter let
  // through is dropped, its time stored all the same.
  void tell_at(const std::string& notice, std::int64_t now_ns) const;
  explicit operator bool() const { return sink_ && *sink_; }

 private:
  enum class Rule { kEvery, kByText, kByRequest };

  // Shared by the notices made from these, so that the notices of each request copy no sink.
  std::shared_ptr<const Sink> sink_;
  Rule rule_ = Rule::kEvery;
  std::shared_ptr<NoticeLimiter> limiter_;
  // kByRequest: the request and the file of it that was read.
  std::filesystem::path request_;
  std::optional<platform::FileStamp> read_;

  std::string request_key(std::string_view notice) const;
};

}  // namespace qor
