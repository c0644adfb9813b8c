// The engine's side of the base image: what is handed to the image at shut-down, and what a
// restored image puts into the dispatcher at start-up. Both run on the engine thread while no
// request is served; the image's own format and checks are shared/image's.
#pragma once

#include <string>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "shared/error.hpp"

namespace qor {

// The outcome of restoring the base image at start-up: skipped (no image, or a stale one whose
// reason is given; the file stays), an error (unreadable or damaged), or loaded with the summary
// "счетов A, фактов F, записей шахматки C".
struct ImageRestore {
  enum Outcome { kSkipped, kError, kLoaded };
  Outcome outcome = kSkipped;
  std::string text;  // the stale reason or the summary
  Error error;
};
// The outcome of writing the image at shut-down: skipped, an error, or written with "{} байт".
struct ImageSave {
  enum Outcome { kSkipped, kError, kWritten };
  Outcome outcome = kSkipped;
  std::string summary;
  Error error;
};

// Loads the image when it fits the base and puts its state into the dispatcher with the balances
// marked current; skipped without the chart, the kinds or the working date.
ImageRestore restore_base_image(BasicDispatcher& dispatcher);
// Writes the image of the dispatcher's state; skipped while the balances are stale, after a
// failed rebuild, or without the state, the chart, the kinds or the working date.
ImageSave save_base_image(BasicDispatcher& dispatcher);

}  // namespace qor
