// The operation index built on a thread of its own while the engine posts the same records: the
// thread reads each month file once, indexes a block and hands it on, so a start-up reads the
// journal once and posts while the keys are still being indexed.
//
// The engine never sees a record whose block has not passed the index: a block with an invalid
// key is not handed on, and the reader of the month gets the index's error in its place. The
// posting needs none of the keys (its document stamps live in a trie of their own); whoever needs
// the keys waits for finish(). At most kFeedBlocks blocks wait between the two threads, so the
// memory is bounded whatever the journal's size. Only the month files are read on the thread;
// they are tidied on the caller's thread before it starts, and nothing is written there.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/journal_database.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

// Eight blocks of 512 records (1.5 MB): each read and each hand-over is a system call or a wake
// of the other thread, which cost as much as indexing a few hundred records here.
inline constexpr std::size_t kFeedBlocks = 8;

class JournalFeed {
 public:
  // Tidies the month files, sizes the index and starts the thread. The tidy's failure, or a
  // thread that cannot be started, is the error.
  static Result<std::shared_ptr<JournalFeed>> start(const std::filesystem::path& data_dir,
                                                    std::int32_t year);
  JournalFeed(const JournalFeed&) = delete;
  JournalFeed& operator=(const JournalFeed&) = delete;
  // Waits for the thread.
  ~JournalFeed();

  // The directory, the year and the record counts, known before any record is read.
  const OperationIndex& layout() const { return layout_; }

  // The next block of month `month`'s records in file order, valid until the next call; empty
  // when the month has no more. Months are asked in ascending order; blocks of a month asked
  // past are dropped. The index's error when the index stopped before the block.
  Result<std::span<const JournalRecord>> next_block(int month);

  // Whether the thread waits for room: every block of the pool is handed on and none given back.
  bool waiting_for_room();

  // Waits for the whole index, dropping the blocks no one took; the error that stopped it.
  Status wait();
  // The greatest operation number of the journal (empty for none), after a wait() that passed.
  std::string greatest_number() const;
  // Waits, then gives the whole index or the error that stopped it. Once only.
  Result<OperationIndex> finish();

 private:
  struct Block {
    int month = 0;
    std::size_t buffer = 0;   // in buffers_
    std::size_t records = 0;  // 0: the month's end
  };

  JournalFeed(OperationIndexBuilder builder);
  void run();
  std::span<Byte> take_space();
  void hand_on(int month, BytesView bytes);
  // Under the mutex; true when the thread is to be woken (once the mutex is let go).
  bool give_back(std::size_t buffer);

  OperationIndex layout_;
  std::optional<OperationIndexBuilder> builder_;  // the thread's until it ends
  JournalRecord* buffer(std::size_t i) {
    return reinterpret_cast<JournalRecord*>(buffers_.get() + i * kIndexBlockBytes);
  }

  std::unique_ptr<Byte[]> buffers_;
  std::mutex mutex_;
  std::condition_variable filled_;   // a block is ready, or the thread ended
  std::condition_variable emptied_;  // room for blocks, or no one takes them any more
  // Under the mutex:
  bool producer_waiting_ = false;
  bool consumer_waiting_ = false;
  std::vector<std::size_t> free_;
  std::deque<Block> ready_;
  bool ended_ = false;      // the thread is done, with or without an error
  bool abandoned_ = false;  // finish() was called: nothing more is handed on
  std::optional<Error> error_;
  std::optional<std::size_t> taken_;  // the buffer the engine reads, given back at its next call
  std::size_t own_buffer_ = 0;        // the thread's block while it fills it
  std::thread thread_;
};

}  // namespace qor
