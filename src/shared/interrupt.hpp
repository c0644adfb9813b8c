// The one interrupt of the engine's long work: B of an administrator and a stop of the server
// raise it, and what they are for (a run or a journal walk of a request's line, an engine's
// rebuild; never a posting program, nor the lines of a request between them) asks whether it was
// raised since that work began. Raising counts a generation; nothing ever clears
// it, so "a B from before this work is not for it" is a comparison with the generation the work
// noted when it began, and no work's answer depends on which other work looked last.
// Engine thread only: a stop reaches it through the box scan (core/box/box_scanner.hpp), which
// reads the StopFlag the other threads set.
#pragma once

#include <cstdint>

namespace qor {

class Interrupt {
 public:
  // B and a stop alike: work ends the same way whichever raised it.
  void raise() { ++generation_; }
  // What work notes when it begins.
  std::uint64_t generation() const { return generation_; }
  // Whether B or a stop came after the work that noted `mark` began.
  bool raised_since(std::uint64_t mark) const { return generation_ != mark; }

 private:
  std::uint64_t generation_ = 0;
};

}  // namespace qor
