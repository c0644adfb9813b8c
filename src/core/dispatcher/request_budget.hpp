// What the lines of one request share while they run, so that the request is bounded as a whole
// and not only line by line:
// - one time bound for the lines that run or compile programs a client sends (E, G, C): each such
//   line may take what the earlier ones left of the program seconds, and a run past it ends with
//   the time bound's error as a single run does;
// - B and Ctrl-C: the cancel check of the request's runs (the box scan, the stop flag) is asked
//   between lines too, at most every half of its interval, and the flags it raises are read at
//   every line, so that a request of many short lines is stopped as soon as a long run is;
// - the answer it makes (core/box/answer_spool.hpp), which a directive with a long listing
//   hands on as it is made;
// - the box's disk as the last run of the line read it when it ended, so that the answer asks
//   the disk once and not once more right after the run did.
// The transport makes one per request and hands it to every line's dispatch; a line dispatched
// alone has none, and its runs keep only their own bounds. Nothing here fails: a stop or a spent
// bound is a state the transport reads after the line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "core/box/answer_spool.hpp"
#include "platform/disk_space.hpp"
#include "shared/lang/builtins/run_parts.hpp"

namespace qor {

class RequestBudget {
 public:
  using Clock = std::int64_t (*)();

  // `cancel` scans the box and tells whether the request has to end; `raised` tells the same from
  // the flags alone, without looking at the box; `answer` is the request's answer (none: the
  // lines keep their answers themselves). `clock` is the monotonic clock in nanoseconds.
  RequestBudget(const RunLimits& limits, CancelCheck cancel, std::function<bool()> raised,
                AnswerSpool* answer, Clock clock = nullptr);

  // Looked at before and after every line: whether B or a stop ends the request. The box is
  // scanned when half the cancel interval has passed since the last scan, else only the flags
  // are read.
  bool stop_between_lines();
  // The cancel check as the request's runs ask it: the scan is noted, and a true answer ends the
  // request after its line.
  bool ask_cancel();
  // A callable over ask_cancel for the hooks of a run; it refers to this object, which outlives
  // every run of its request.
  CancelCheck run_cancel_check();
  // Whether a stop or B has been seen.
  bool interrupted() const { return interrupted_; }

  // A line of a client program begins: the monotonic instant its run ends by at the latest,
  // which is what the request's earlier lines left of the bound.
  std::int64_t begin_program();
  // The line that began has ended; its time is taken from the bound.
  void end_program();
  // A line of the request begins and ends (the transport's, around the whole of it): a line that
  // ran or compiled a program has the rest of its time taken from the bound too (its header, its
  // compile set-up, its answer), so that a request of many short program lines ends within the
  // bound and not within several times it.
  void begin_line();
  void end_line();
  // Whether the lines of the request have used up the bound.
  bool program_time_spent() const { return used_ns_ >= bound_ns_; }
  double program_seconds() const { return seconds_; }

  AnswerSpool* answer() const { return answer_; }
  // The request's answer, made once the request knows where it goes.
  void answer_into(AnswerSpool* answer) { answer_ = answer; }

  // The look-up of a WorkMeter of a line's own work (a journal walk): false once B or a stop
  // ends the request or its answer can grow no more.
  static bool meter_look_up(void* budget);

  // The box's disk as a run of the request read it at its end (RunHooks::box_space_seen), none
  // once another run began; forget_box_space drops it before a line that may write without a run
  // (the base's own directives), and the answer takes it for its one look instead of asking the
  // disk: nothing was written to the disk since.
  void box_space_seen(const std::optional<platform::DiskSpace>& space) { box_space_ = space; }
  void forget_box_space() { box_space_.reset(); }
  std::optional<platform::DiskSpace> take_box_space() { return std::exchange(box_space_, {}); }

 private:
  double seconds_;
  std::int64_t bound_ns_;
  std::int64_t used_ns_ = 0;
  std::int64_t program_start_ns_ = 0;
  std::int64_t line_start_ns_ = 0;
  std::int64_t line_program_ns_ = 0;  // what end_program took of the line's time
  bool line_has_program_ = false;
  bool in_line_ = false;
  CancelCheck cancel_;
  std::function<bool()> raised_;
  AnswerSpool* answer_;
  Clock clock_;
  std::int64_t last_scan_ns_ = 0;
  bool interrupted_ = false;
  std::optional<platform::DiskSpace> box_space_;
};

// Lends a run of a request's line the request's cancel check, so that what stops the run ends
// the request too, and has it tell the request the box's disk as it read it at its end. Nothing
// without a request.
void lend_request_cancel(RequestBudget* budget, RunEnvironment& env);

// A line that runs or compiles a program a client sent (E, G, C), for as long as it lives: its
// time is taken from the request's program time when it ends. Nothing without a request.
class ProgramLine {
 public:
  explicit ProgramLine(RequestBudget* budget);
  ~ProgramLine();
  ProgramLine(const ProgramLine&) = delete;
  ProgramLine& operator=(const ProgramLine&) = delete;

  // Keeps the run of the line to the request: it ends by what the earlier lines left of the
  // program time, and asks the request's cancel check.
  void bound(RunEnvironment& env) const;
  // Whether the request's earlier lines had used up the program time before this one began.
  bool spent() const { return spent_; }

 private:
  RequestBudget* budget_;
  std::int64_t ends_by_ns_ = 0;
  bool spent_ = false;
};

}  // namespace qor
