#include "core/box/answer_spool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/random_token.hpp"

namespace qor {
namespace {

constexpr std::string_view kSpoolPrefix = ".QOR_ANSWER-";

// Tries of fresh spool names when the one tried is taken: only chance or a broken random source
// could take them all.
constexpr int kSpoolNameTries = 8;

// The file made new at `path`. The box's own spool name is the server's, so one a client holds
// (a folder there) never fails the answer: the file goes to another fresh name, kept in `path`.
Result<platform::RandomAccessFile> create_file(BoxPath& path) {
  for (int attempt = 1;; ++attempt) {
    auto made = platform::RandomAccessFile::create_new(path);
    if (made || attempt >= kSpoolNameTries || !is_answer_spool(path.parent_path(), path) ||
        !platform::link_info(path)) {
      return made;
    }
    path = answer_spool_path(path.parent_path());
  }
}

}  // namespace

BoxPath answer_spool_path(const BoxPath& box) {
  // A name no client can foresee, so that none can hold it beforehand (a folder there would
  // refuse every long answer): fresh random bits for each, so that no name seen tells the next.
  return box / fmt::format("{}{:016x}.ANS", kSpoolPrefix, platform::random_token());
}

bool is_answer_spool(const BoxPath& box, const BoxPath& file) {
  return file.parent_path() == box &&
         platform::path_text(file.filename()).starts_with(kSpoolPrefix);
}

AnswerSpool::AnswerSpool(BoxPath file, std::uint64_t hold, AnswerRoom room, unsigned copies)
    : path_(std::move(file)), hold_(hold), room_(std::move(room)), copies_(copies) {}

AnswerSpool::AnswerSpool(InBox box, std::uint64_t hold, AnswerRoom room, unsigned copies)
    : box_(std::move(box.box)), hold_(hold), room_(std::move(room)), copies_(copies) {}

AnswerSpool::AnswerSpool(InFolder folder, std::uint64_t hold, AnswerRoom room, unsigned copies)
    : path_(std::move(folder.file)),
      held_folder_(std::move(folder.held)),
      hold_(hold),
      room_(std::move(room)),
      copies_(copies) {}

AnswerSpool::~AnswerSpool() { drop_file(); }

bool AnswerSpool::refuse(Error error) {
  failure_ = std::move(error);
  return false;
}

bool AnswerSpool::ask_room() {
  if (failure_) return false;
  const std::uint64_t from = std::max(asked_, kAnswerBeforeReserve);
  asked_ = size_;
  if (!room_ || size_ <= from) return true;
  if (std::optional<std::string> refused = room_((size_ - from) * copies_)) {
    return refuse(Error{*refused});
  }
  return true;
}

bool AnswerSpool::write_out(BytesView bytes) {
  if (bytes.empty()) return true;
  if (!ask_room()) return false;
  if (!file_) {
    if (auto made = make_file(); !made) return refuse(std::move(made.error()));
  }
  if (auto written = file_->append(bytes); !written) return refuse(std::move(written.error()));
  hash_.update(bytes);
  return true;
}

Status AnswerSpool::make_file() {
  // The name is drawn at the last moment, so that it is fresh when the file is made.
  if (held_folder_) {
    auto folder = held_folder_();
    if (!folder) return fail(std::move(folder.error()));
    auto made = folder->create_file(platform::path_text(path_.filename()));
    if (!made) return fail(std::move(made.error()));
    take_file(std::move(*made));
    return {};
  }
  if (path_.empty()) path_ = answer_spool_path(box_);
  auto made = create_file(path_);
  if (!made) return fail(std::move(made.error()));
  take_file(std::move(*made));
  return {};
}

void AnswerSpool::take_file(platform::RandomAccessFile file) {
  auto id = file.id();
  id_ = id ? *id : platform::FileId{};
  file_.emplace(std::move(file));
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
    held_ = std::move(bytes);
    return true;
  }
  return append(BytesView(bytes));
}

void AnswerSpool::drop_file() {
  if (!file_ || finished_) return;
  file_->close();
  if (!held_folder_) {
    (void)platform::remove_file(path_);
  } else if (auto folder = held_folder_()) {
    // Only the file the spool made: what a client put under its name is his.
    (void)folder->remove_if_same(platform::path_text(path_.filename()), id_);
  }
}

void AnswerSpool::clear() {
  drop_file();
  file_.reset();
  // A later file of a spool in the box gets a name of its own.
  if (!box_.empty()) path_.clear();
  finished_ = false;
  id_ = {};
  held_.clear();
  size_ = 0;
  asked_ = 0;
  hash_.reset();
  failure_.reset();
}

bool AnswerSpool::cut_to(std::uint64_t size) { return keep_range(0, std::min(size, size_)); }

bool AnswerSpool::keep_from(std::uint64_t from) { return keep_range(std::min(from, size_), size_); }

bool AnswerSpool::keep_range(std::uint64_t from, std::uint64_t to) {
  if (failure_) return false;
  const std::uint64_t in_file = file_ ? size_ - held_.size() : 0;
  if (file_) {
    // The file's bytes of the range go to its start; the hash is of what the file then holds.
    const std::uint64_t end = std::min(to, in_file);
    hash_.reset();
    Bytes piece(kSpoolPiece, 0);
    for (std::uint64_t done = 0; from + done < end;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - from - done));
      auto read = file_->read_at(from + done, std::span<Byte>(piece.data(), want));
      if (!read) return refuse(std::move(read.error()));
      if (*read == 0) return refuse(Error{"ответ короче записанного", ErrorKind::kIo});
      const BytesView got(piece.data(), *read);
      if (from > 0) {
        if (auto written = file_->write_at(done, got); !written) {
          return refuse(std::move(written.error()));
        }
      }
      hash_.update(got);
      done += *read;
    }
    if (auto cut = file_->truncate(end > from ? end - from : 0); !cut) {
      return refuse(std::move(cut.error()));
    }
  }
  // What is held follows the file's bytes.
  const std::uint64_t held_from = std::max(from, in_file) - in_file;
  const std::uint64_t held_to = to > in_file ? to - in_file : 0;
  if (held_to > held_from) {
    held_ = held_.substr(static_cast<std::size_t>(held_from),
                         static_cast<std::size_t>(held_to - held_from));
  } else {
    held_.clear();
  }
  size_ = to - from;
  // What the disk was asked for of the bytes kept stays asked.
  asked_ = std::clamp(asked_, from, to) - from;
  return true;
}

Status AnswerSpool::finish_file(bool sync) {
  if (finished_) return {};
  if (failure_) return fail(*failure_);
  if (!flush_held()) return fail(*failure_);
  if (sync) {
    if (auto synced = file_->sync(); !synced) return synced;
  }
  finished_ = true;
  return {};
}

void AnswerSpool::close_file() {
  if (file_ && finished_) file_->close();
}

Status AnswerSpool::keep_in_file(bool sync) {
  if (failure_) return fail(*failure_);
  if (!file_) {
    if (auto made = make_file(); !made) {
      refuse(made.error());
      return made;
    }
  }
  return finish_file(sync);
}

namespace {

Result<CopiedBytes> copy_from(const platform::RandomAccessFile& source, const BoxPath& to,
                              bool sync) {
  CopiedBytes copied;
  copied.file = to;
  auto target = create_file(copied.file);
  if (!target) return fail(target.error());
  const auto failed = [&](Error error) -> Result<CopiedBytes> {
    target->close();
    (void)platform::remove_file(copied.file);
    return fail(std::move(error));
  };
  if (auto id = target->id(); id) copied.id = *id;
  // Read into as it is: zeroing a megabyte first cost more than copying a short answer.
  const auto piece = std::make_unique_for_overwrite<Byte[]>(kSpoolPiece);
  Xxh3Stream hash;
  for (;;) {
    auto read = source.read_at(copied.size, std::span<Byte>(piece.get(), kSpoolPiece));
    if (!read) return failed(std::move(read.error()));
    if (*read == 0) break;
    const BytesView bytes(piece.get(), *read);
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

}  // namespace

Result<CopiedBytes> copy_file_fresh(const BoxPath& from, const BoxPath& to, bool sync) {
  auto source = platform::RandomAccessFile::open_read(from);
  if (!source) return fail(source.error());
  return copy_from(*source, to, sync);
}

Result<CopiedBytes> AnswerSpool::copy_to(const BoxPath& to, bool sync) const {
  if (!file_ || !finished_) panic("копия ответа до его завершения");
  if (file_->is_open()) return copy_from(*file_, to, sync);
  return copy_file_fresh(path_, to, sync);
}

}  // namespace qor
