#include "core/status/notices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/time.hpp"
#include "shared/chars.hpp"

namespace qor {

bool NoticeLimiter::let_through(const std::string& key, std::int64_t now_ns) {
  if (const auto found = slots_.find(key); found != slots_.end()) {
    Slot& slot = found->second;
    if (now_ns - slot.last_ns < kNoticeRepeatNs) return false;
    slot.last_ns = now_ns;
    ages_.splice(ages_.end(), ages_, slot.age);
    return true;
  }
  if (slots_.size() >= kMostKeys) {
    slots_.erase(ages_.front());
    ages_.pop_front();
  }
  ages_.push_back(key);
  slots_.emplace(key, Slot{now_ns, std::prev(ages_.end())});
  return true;
}

std::string notice_kind(std::string_view notice) {
  std::string kind;
  kind.reserve(notice.size());
  std::size_t start = 0;
  while (start <= notice.size()) {
    std::size_t end = notice.find(' ', start);
    if (end == std::string_view::npos) end = notice.size();
    const std::string_view word = notice.substr(start, end - start);
    const bool changes = std::ranges::any_of(
        word, [](char c) { return chars::is_ascii_digit(c) || c == '/' || c == '\\'; });
    if (start > 0) kind += ' ';
    kind += changes ? std::string_view("#") : word;
    start = end + 1;
  }
  return kind;
}

Notices Notices::limited(std::shared_ptr<NoticeLimiter> limiter) const {
  Notices notices;
  notices.sink_ = sink_;
  notices.rule_ = Rule::kByText;
  notices.limiter_ = std::move(limiter);
  return notices;
}

Notices Notices::about(std::shared_ptr<NoticeLimiter> limiter, std::filesystem::path request,
                       const std::optional<platform::FileStamp>& read) const {
  Notices notices;
  notices.sink_ = sink_;
  notices.rule_ = Rule::kByRequest;
  notices.limiter_ = std::move(limiter);
  notices.request_ = std::move(request);
  notices.read_ = read;
  return notices;
}

std::string Notices::request_key(std::string_view notice) const {
  // The name's bytes as the system holds them, their length first, so that no name and file can
  // pass for another pair, and a leading '\0' that no text key has. The file is told apart by
  // its stamp: another file under the name (a new request of its client) has another number,
  // and the same file written since has another size or time.
  const auto& native = request_.native();
  const std::string_view name(reinterpret_cast<const char*>(native.data()),
                              native.size() * sizeof(native[0]));
  std::string key = fmt::format("{}{}:{}", '\0', name.size(), name);
  if (read_) {
    fmt::format_to(std::back_inserter(key), "{}.{}.{}.{}.{}:", read_->id.volume, read_->id.file,
                   read_->size, read_->modified.seconds, read_->modified.nanoseconds);
  } else {
    key += "-:";
  }
  key += notice_kind(notice);
  return key;
}

void Notices::operator()(const std::string& notice) const {
  if (rule_ == Rule::kEvery) {
    if (*this) (*sink_)(notice);
    return;
  }
  tell_at(notice, platform::monotonic_ns());
}

void Notices::tell_at(const std::string& notice, std::int64_t now_ns) const {
  if (limiter_ != nullptr) {
    if (rule_ == Rule::kByText && !limiter_->let_through(notice, now_ns)) return;
    if (rule_ == Rule::kByRequest && !limiter_->let_through(request_key(notice), now_ns)) return;
  }
  if (*this) (*sink_)(notice);
}

}  // namespace qor
