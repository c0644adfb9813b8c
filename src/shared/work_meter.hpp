// The work a costly step does for a program run, charged as it goes. A statement or built-in whose
// work grows with its input (a sort, a determinant, a file loaded into EXTRD values, a facts
// search, a journal query) charges each piece of it here; after every `every` units the meter
// asks its owner to look up from the work (the clock against the time bound, the stores against
// the additions bound, B and Ctrl-C), so no single step outruns them. A unit is about the cost of
// one plain instruction of the interpreter.
//
// Once the owner says the run has to end, every later charge answers false at once: the step
// gives up, and the run ends with the reason its owner keeps (the bound's error, or a stop). A
// meter made without an owner (work outside a run) never ends.
#pragma once

#include <cstdint>

namespace qor {

class WorkMeter {
 public:
  // Called after every `every` units; false: the run has to end.
  using LookUp = bool (*)(void* owner);

  WorkMeter() = default;
  WorkMeter(LookUp look_up, void* owner, std::uint64_t every)
      : look_up_(look_up), owner_(owner), every_(every), next_(every) {}
  WorkMeter(const WorkMeter&) = delete;
  WorkMeter& operator=(const WorkMeter&) = delete;

  // Charges `units` of work; false once the run has to end.
  bool charge(std::uint64_t units = 1) {
    used_ += units;
    return used_ < next_ || settle();
  }
  // Whether the owner has said the run has to end.
  bool ended() const { return ended_; }
  // Looks up at once, whatever has been charged (before a step that cannot be split).
  bool look_up_now() { return settle(); }
  // The owner has ended the run by itself (a bound passed outside a look-up): every later charge
  // answers false.
  void end() {
    ended_ = true;
    next_ = 0;
  }

 private:
  bool settle() {
    if (ended_) return false;
    next_ = used_ > UINT64_MAX - every_ ? UINT64_MAX : used_ + every_;
    if (look_up_ != nullptr && !look_up_(owner_)) {
      ended_ = true;
      next_ = 0;  // every charge comes back here, and answers false
      return false;
    }
    return true;
  }

  LookUp look_up_ = nullptr;
  void* owner_ = nullptr;
  std::uint64_t every_ = UINT64_MAX;
  std::uint64_t used_ = 0;
  std::uint64_t next_ = UINT64_MAX;
  bool ended_ = false;
};

}  // namespace qor
