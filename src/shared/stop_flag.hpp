// The one stop request of a server process: set from outside the engine (a console interrupt, a
// service STOP or SHUTDOWN) and read by the engine, the box scan of long work and the rebuild.
// Copies share one atomic flag; it starts false and is never reset.
#pragma once

#include <atomic>
#include <memory>

namespace qor {

class StopFlag {
 public:
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void set() const { flag_->store(true, std::memory_order_seq_cst); }
  bool is_set() const { return flag_->load(std::memory_order_seq_cst); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace qor
