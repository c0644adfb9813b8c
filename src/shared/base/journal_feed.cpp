#include "shared/base/journal_feed.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "platform/thread.hpp"

namespace qor {

Result<std::shared_ptr<JournalFeed>> JournalFeed::start(const std::filesystem::path& data_dir,
                                                        std::int32_t year) {
  auto builder = OperationIndexBuilder::prepare(data_dir, year);
  if (!builder) return fail(builder.error());
  std::shared_ptr<JournalFeed> feed(new JournalFeed(std::move(*builder)));
  try {
    feed->thread_ = std::thread([raw = feed.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(fmt::format("не удалось запустить поток индекса операций: {}", e.what()),
                ErrorKind::kIo);
  }
  return feed;
}

JournalFeed::JournalFeed(OperationIndexBuilder builder)
    : layout_(builder.layout()),
      builder_(std::move(builder)),
      // One more than the pool: the thread's own once no one takes the blocks any more. Not
      // filled here (records are copyable as bytes, so the read makes them): the system hands the
      // pages over as the thread first reads into them, on its own time.
      buffers_(std::make_unique_for_overwrite<Byte[]>((kFeedBlocks + 1) * kIndexBlockBytes)) {
  for (std::size_t i = 0; i < kFeedBlocks; ++i) free_.push_back(i);
}

JournalFeed::~JournalFeed() { (void)wait(); }

void JournalFeed::run() {
  platform::set_current_thread_name("qor-index");
  std::optional<Error> error;
  for (int month = 1; month <= 12 && !error; ++month) {
    if (layout_.record_counts[static_cast<std::size_t>(month)] < 0) continue;
    Status added = builder_->add_month(
        month, [this] { return take_space(); },
        [this, month](BytesView bytes) { hand_on(month, bytes); });
    if (!added) {
      error = std::move(added.error());
    } else {
      hand_on(month, BytesView());
    }
  }
  {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    ended_ = true;
  }
  filled_.notify_one();
}

std::span<Byte> JournalFeed::take_space() {
  std::unique_lock lock(mutex_);
  while (!abandoned_ && free_.empty()) {
    producer_waiting_ = true;
    emptied_.wait(lock);
  }
  producer_waiting_ = false;
  own_buffer_ = abandoned_ ? kFeedBlocks : free_.back();
  if (!abandoned_) free_.pop_back();
  return record_bytes(std::span<JournalRecord>(buffer(own_buffer_), kIndexBlockRecords));
}

void JournalFeed::hand_on(int month, BytesView bytes) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
    ready_.push_back(Block{month, own_buffer_, bytes.size() / kJournalRecordSize});
    // A waiting engine is woken for a quarter of the pool at once, or for a month's end: woken
    // for every block, both threads would spend more on the hand-over than on the block.
    wake = consumer_waiting_ && (bytes.empty() || ready_.size() >= kFeedBlocks / 4);
  }
  if (wake) filled_.notify_one();
}

bool JournalFeed::give_back(std::size_t buffer) {
  free_.push_back(buffer);
  // The thread is woken for half the pool at once, not for every block.
  return producer_waiting_ && free_.size() >= kFeedBlocks / 2;
}

namespace {

// Wakes the index thread once the engine has let the mutex go: woken while the engine still held
// it, the thread would at once wait for the mutex, a second sleep and wake for each hand-over.
struct WakeAfterUnlock {
  std::condition_variable& waiting;
  bool wake = false;
  ~WakeAfterUnlock() {
    if (wake) waiting.notify_one();
  }
};

}  // namespace

Result<std::span<const JournalRecord>> JournalFeed::next_block(int month) {
  // Declared before the lock, so that it wakes after the lock is let go.
  WakeAfterUnlock producer{emptied_};
  std::unique_lock lock(mutex_);
  if (taken_) {
    producer.wake = give_back(*taken_) || producer.wake;
    taken_.reset();
  }
  for (;;) {
    while (!ready_.empty() && ready_.front().month < month) {
      if (ready_.front().records > 0) {
        producer.wake = give_back(ready_.front().buffer) || producer.wake;
      }
      ready_.pop_front();
    }
    if (!ready_.empty()) {
      const Block block = ready_.front();
      if (block.month > month) return std::span<const JournalRecord>();
      ready_.pop_front();
      if (block.records == 0) return std::span<const JournalRecord>();
      taken_ = block.buffer;
      return std::span<const JournalRecord>(buffer(block.buffer), block.records);
    }
    if (ended_) {
      if (error_) return fail(*error_);
      return std::span<const JournalRecord>();
    }
    // Before the engine sleeps, the thread must know of the room it gave back, or both would wait.
    if (producer.wake) {
      producer.wake = false;
      emptied_.notify_one();
    }
    consumer_waiting_ = true;
    filled_.wait(lock);
    consumer_waiting_ = false;
  }
}

bool JournalFeed::waiting_for_room() {
  std::lock_guard lock(mutex_);
  return producer_waiting_;
}

Status JournalFeed::wait() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    ready_.clear();
    taken_.reset();
  }
  emptied_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (error_) return fail(*error_);
  return {};
}

std::string JournalFeed::greatest_number() const {
  if (!builder_ || thread_.joinable()) panic("наибольший номер операции до конца индекса");
  return builder_->greatest_number();
}

Result<OperationIndex> JournalFeed::finish() {
  if (Status waited = wait(); !waited) return fail(waited.error());
  if (!builder_) panic("индекс операций взят дважды");
  OperationIndex index = std::move(*builder_).finish();
  builder_.reset();
  return index;
}

}  // namespace qor
