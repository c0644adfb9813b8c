#include "core/box/answer_spool.hpp"

#include <algorithm>
#include <utility>

#include "platform/fs.hpp"

namespace qor {

AnswerSpool::AnswerSpool(BoxPath file, std::uint64_t hold, AnswerRoom room, unsigned copies)
    : path_(std::move(file)), hold_(hold), room_(std::move(room)), copies_(copies) {}

AnswerSpool::~AnswerSpool() { drop_file(); }

bool AnswerSpool::refuse(Error error) {
  failure_ = std::move(error);
  return false;
}

bool AnswerSpool::ask_room() {
  if (failure_) return false;
  if (!room_ || unasked_ == 0) return true;
  const std::uint64_t asked = unasked_ * copies_;
  unasked_ = 0;
  if (std::optional<std::string> refused = room_(asked)) return refuse(Error{*refused});
  return true;
}

bool AnswerSpool::write_out(BytesView bytes) {
  if (bytes.empty()) return true;
  if (!ask_room()) return false;
  if (!file_) {
    auto made = platform::RandomAccessFile::create_new(path_);
    if (!made) return refuse(std::move(made.error()));
    file_.emplace(std::move(*made));
  }
  if (auto written = file_->append(bytes); !written) return refuse(std::move(written.error()));
  hash_.update(bytes);
  return true;
}

bool AnswerSpool::flush_held() {
  const bool written = write_out(held_);
  held_.clear();
  return written;
}

std::uint64_t AnswerSpool::memory_room() const {
  const std::uint64_t piece = std::min<std::uint64_t>(hold_, kSpoolPiece);
  if (file_ || held_.size() >= hold_) return piece;
  return std::max(hold_ - held_.size(), piece);
}

bool AnswerSpool::append(BytesView bytes) {
  if (failure_) return false;
  size_ += bytes.size();
  unasked_ += bytes.size();
  if (!file_ && held_.size() + bytes.size() <= hold_) {
    held_.append(bytes);
    return true;
  }
  // Past the bound what is held goes first; a large piece then goes straight to the file, small
  // ones gather into pieces, so that the file is written a megabyte at a time (or the bound's
  // bytes, when it is smaller).
  const std::uint64_t piece = std::min<std::uint64_t>(hold_, kSpoolPiece);
  if (!file_ || held_.size() + bytes.size() > piece) {
    if (!flush_held()) return false;
  }
  if (bytes.size() >= piece) return write_out(bytes);
  held_.append(bytes);
  return true;
}

bool AnswerSpool::append(Bytes&& bytes) {
  if (!failure_ && !file_ && held_.empty() && bytes.size() <= hold_) {
    size_ += bytes.size();
    unasked_ += bytes.size();
    held_ = std::move(bytes);
    return true;
  }
  return append(BytesView(bytes));
}

void AnswerSpool::drop_file() {
  if (!file_ || finished_) return;
  file_->close();
  (void)platform::remove_file(path_);
}

void AnswerSpool::clear() {
  drop_file();
  file_.reset();
  finished_ = false;
  held_.clear();
  size_ = 0;
  unasked_ = 0;
  hash_.reset();
  failure_.reset();
}

Status AnswerSpool::finish_file(bool sync) {
  if (finished_) return {};
  if (failure_) return fail(*failure_);
  if (!flush_held()) return fail(*failure_);
  if (sync) {
    if (auto synced = file_->sync(); !synced) return synced;
  }
  file_->close();
  finished_ = true;
  return {};
}

Status AnswerSpool::keep_in_file(bool sync) {
  if (failure_) return fail(*failure_);
  if (!file_) {
    auto made = platform::RandomAccessFile::create_new(path_);
    if (!made) {
      refuse(made.error());
      return fail(std::move(made.error()));
    }
    file_.emplace(std::move(*made));
  }
  return finish_file(sync);
}

Result<CopiedBytes> copy_file_fresh(const BoxPath& from, const BoxPath& to, bool sync) {
  auto source = platform::RandomAccessFile::open_read(from);
  if (!source) return fail(source.error());
  auto target = platform::RandomAccessFile::create_new(to);
  if (!target) return fail(target.error());
  const auto failed = [&](Error error) -> Result<CopiedBytes> {
    target->close();
    (void)platform::remove_file(to);
    return fail(std::move(error));
  };
  Bytes piece(kSpoolPiece, 0);
  Xxh3Stream hash;
  CopiedBytes copied;
  for (;;) {
    auto read = source->read_at(copied.size, piece);
    if (!read) return failed(std::move(read.error()));
    if (*read == 0) break;
    const BytesView bytes(piece.data(), *read);
    if (auto written = target->append(bytes); !written) return failed(std::move(written.error()));
    hash.update(bytes);
    copied.size += *read;
  }
  if (sync) {
    if (auto synced = target->sync(); !synced) return failed(std::move(synced.error()));
  }
  copied.hash = hash.digest();
  return copied;
}

}  // namespace qor
