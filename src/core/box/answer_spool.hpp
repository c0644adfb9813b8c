// The answer of one request while its lines make it: held in memory up to a bound, and past the
// bound written into its file as it comes (the request's transaction folder, or the box's own
// spool name, answer_spool_path), so that an answer of any length (a
// request of many lines, a month's listing) takes no more memory than the bound. The box's disk
// is asked before bytes go to it: an answer that would take the disk past its reserve stops
// growing, and its request is answered with the refusal instead. The first kAnswerBeforeReserve
// bytes of every answer go out whatever the reserve: the reserve is kept for the base's own work,
// and a short answer (V, the key of an administrator's O, an error line) is part of that work.
//
// The file is made new (whatever held the name, a client's link, is removed first, never
// followed) and written in pieces of kSpoolPiece bytes. It stays open once the answer is
// finished, so that its copies (into the data directory, to the box's spool name) are read from
// the file the spool wrote whatever a client does to its name; delivering it is the caller's (a
// rename, or its move into the request's transaction folder), and close_file lets it go. A spool
// cleared or dropped before it is finished removes its file.
//
// Failures are values: a write or an ask that fails stops the answer with its error, and every
// later append is dropped; nothing here ends a pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/box/box_names.hpp"
#include "platform/box_folder.hpp"
#include "platform/random_file.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/hash.hpp"

namespace qor {

// Bytes gathered past the bound before they are written to the file, and before the disk is
// asked again.
inline constexpr std::size_t kSpoolPiece = std::size_t{1} << 20;

// What every answer may take of the box's disk without asking it: a disk filled to its reserve by
// long answers still lets the short ones through, and the changes they answer are kept.
inline constexpr std::uint64_t kAnswerBeforeReserve = std::uint64_t{64} << 10;

// What the box's disk says to `bytes` more of an answer: nothing when they fit above its reserve,
// else the refusal the request answers.
using AnswerRoom = std::function<std::optional<std::string>(std::uint64_t bytes)>;

class AnswerSpool {
 public:
  // Everything held, the disk never asked: an answer of a line dispatched alone.
  AnswerSpool() = default;
  // An answer whose bytes past the `hold` kept in memory go to `file` (see the top of this file);
  // `room` is asked for every piece that goes to the disk, each counted `copies` times (an answer
  // written twice before its request is settled: into its transaction folder and beside the
  // request), for the bytes past the first kAnswerBeforeReserve of the answer.
  AnswerSpool(BoxPath file, std::uint64_t hold, AnswerRoom room, unsigned copies = 1);
  // The same for a file of a fresh spool name of `box` (answer_spool_path), drawn only when the
  // answer first goes to its file: an answer held in memory to the end never draws one.
  struct InBox {
    explicit InBox(BoxPath folder) : box(std::move(folder)) {}
    BoxPath box;
  };
  AnswerSpool(InBox box, std::uint64_t hold, AnswerRoom room, unsigned copies = 1);
  // The same for the file `file` of a folder that `held` holds from the box whenever the spool
  // makes or removes its file (a request's transaction folder): made through that folder, so
  // that a link a client puts on the folder's path never leads the answer out of the box.
  struct InFolder {
    InFolder(BoxPath path, std::function<Result<platform::BoxFolder>()> holder)
        : file(std::move(path)), held(std::move(holder)) {}
    BoxPath file;
    std::function<Result<platform::BoxFolder>()> held;
  };
  AnswerSpool(InFolder folder, std::uint64_t hold, AnswerRoom room, unsigned copies = 1);
  AnswerSpool(const AnswerSpool&) = delete;
  AnswerSpool& operator=(const AnswerSpool&) = delete;
  ~AnswerSpool();

  // Appends bytes of the answer; false once it can grow no more (failure() says why).
  bool append(BytesView bytes);
  // The same; the bytes are taken over, not copied, when nothing is held yet (the usual answer of
  // one directive).
  bool append(Bytes&& bytes);
  // Drops the whole answer and its file; a failure is forgotten.
  void clear();
  // Keeps the answer's first `size` bytes only: a directive takes back the lines it handed on.
  // What is in the file stays there (it is cut, not made again). False, as append is, once the
  // answer can grow no more.
  bool cut_to(std::uint64_t size);
  // Keeps the answer from its byte `from` on: a request that stops on a directive's answer keeps
  // the lines that directive handed on and drops what came before them. The file's bytes are
  // moved to its start a piece at a time and the file is cut.
  bool keep_from(std::uint64_t from);
  // Asks the disk for what it has not been asked yet, so that a finished answer is held back by
  // the reserve too; false (failure() set) when it does not fit.
  bool ask_room();

  std::uint64_t size() const { return size_; }
  // What may gather before it is handed to the answer: what the answer may still hold in memory,
  // or one piece of its file once it is there (kSpoolPiece, or the bound when it is smaller).
  std::uint64_t memory_room() const;
  // Whether part of the answer is in its file (file() then names it; before, it may be empty).
  bool on_disk() const { return file_.has_value(); }
  // The refusal or the write error that stopped the answer.
  const std::optional<Error>& failure() const { return failure_; }
  // The bytes in memory: the whole answer while it is not on disk.
  const Bytes& held() const { return held_; }
  Bytes& held() { return held_; }
  const BoxPath& file() const { return path_; }

  // Writes what is held into the file, flushed to disk when `sync`: the file is then the whole
  // answer, and no longer removed by the spool. Only for an answer on disk. The file stays open.
  Status finish_file(bool sync);
  // The finished file copied into a file made new at `to` as copy_file_fresh does, read through
  // the spool's own descriptor while it is open (by its name once it is closed).
  Result<struct CopiedBytes> copy_to(const BoxPath& to, bool sync) const;
  // Closes the finished file: its name alone is then the answer (a file held open could not be
  // removed with its folder on Windows, nor opened by a client that shares no writing).
  void close_file();
  // The whole answer written into its file (made even for an empty answer) and finished, so that
  // the disk has taken all of it before anything depends on it.
  Status keep_in_file(bool sync);
  // XXH3-64 of the whole answer once finish_file has written it.
  std::uint64_t digest() const { return hash_.digest(); }
  // Which file the spool made (unknown where the system does not say): what its name holds
  // later may be another's.
  const platform::FileId& file_id() const { return id_; }
  // The finished file was renamed to `file` by the caller.
  void moved_to(BoxPath file) { path_ = std::move(file); }

 private:
  bool refuse(Error error);
  bool keep_range(std::uint64_t from, std::uint64_t to);
  bool write_out(BytesView bytes);
  bool flush_held();
  void drop_file();
  void take_file(platform::RandomAccessFile file);
  Status make_file();

  BoxPath path_;  // empty until the file of a spool in the box is made
  BoxPath box_;   // of a spool in the box
  std::function<Result<platform::BoxFolder>()> held_folder_;  // of a spool in a held folder
  std::uint64_t hold_ = UINT64_MAX;
  AnswerRoom room_;
  unsigned copies_ = 1;
  Bytes held_;
  std::uint64_t size_ = 0;
  std::uint64_t asked_ = 0;  // bytes of the answer the disk was asked for, or needed not be
  std::optional<platform::RandomAccessFile> file_;  // open until finish_file
  platform::FileId id_;                             // of the file made, once made
  bool finished_ = false;
  Xxh3Stream hash_;  // of what went to the file
  std::optional<Error> failure_;
};

// Where an answer of a request without a transaction folder gathers past its bound in memory, or
// an answer is copied on its way into the request's folder: a file of a fresh name of the
// server's own in the box itself, which no client's folder leads to and no client can foresee.
BoxPath answer_spool_path(const BoxPath& box);
// Whether `file` is such a file of `box`.
bool is_answer_spool(const BoxPath& box, const BoxPath& file);

// The size and XXH3-64 of bytes that were copied, and the file they were copied into.
struct CopiedBytes {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  BoxPath file;
  platform::FileId id;  // unknown where the system does not say
};

// Copies the file `from` into a file made new at `to` (whatever held that name is removed first,
// never followed or written into; for a spool name of the box that is taken, another fresh one),
// a piece at a time, flushed to disk when `sync`. A copy that fails is removed.
Result<CopiedBytes> copy_file_fresh(const BoxPath& from, const BoxPath& to, bool sync);

}  // namespace qor
