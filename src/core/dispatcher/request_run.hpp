// What the lines of one request share while they run, in three parts:
// - its clock: every line counts toward a time. The lines that did not change the base by a right
//   the requester holds (reading lines, refused lines, lines that changed nothing, changes that
//   needed no right) share the reading time: the program seconds for a requester without the U
//   right, the request time for an administrator. The whole request, its changes made by a right
//   included, shares the request time whoever sent it; the lines that run or compile a client's
//   program (E, G, C) share the program seconds besides, each line taking its whole time from
//   them. A request past any of them stops before its next line (a line is never cut midway by
//   them), and a client's run ends by what the earlier lines left;
// - its stop: B of an administrator and a stop of the server, raised since the request began
//   (its own B lines aside); the long work of a line (a run, a journal walk) asks it through the
//   box scan and ends when it answers true, and the request then ends after that line; between
//   lines it is looked at with a scan at most every half cancel interval;
// - its answer (core/box/answer_spool.hpp), which a directive with a long listing hands on as it
//   is made.
// The transport makes one per request and hands it to every line's dispatch; a line dispatched
// alone has none, and its runs keep only their own bounds. Nothing here fails: a stop or a spent
// time is a state the transport reads between lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/box/answer_spool.hpp"
#include "platform/disk_space.hpp"
#include "shared/interrupt.hpp"
#include "shared/lang/builtins/run_parts.hpp"

namespace qor {

// The monotonic clock in nanoseconds.
using MonotonicClock = std::int64_t (*)();

class RequestClock {
 public:
  RequestClock(double program_seconds, double request_seconds, MonotonicClock clock = nullptr);

  // A line begins and ends (the transport's, around the whole of it, its reading from the request
  // file included). Its whole time is taken from the request time, from the reading time unless
  // it changed the base by a right (`rightful`), and from the program time when it ran or
  // compiled a client's program.
  void line_begins();
  void line_ends(bool rightful);

  // The seconds of the bound the lines have used up before a line of an administrator or of
  // another requester: his reading time, or the request's whole time; none while both are left.
  std::optional<double> spent(bool admin) const;

  // What a client's program in the line that began may take: the instant its run ends by, the
  // seconds its time bound names, and whether nothing was left when the line began. The line
  // counts as a program line from here on.
  struct ProgramTime {
    std::int64_t ends_by_ns = 0;
    double seconds = 0;
    bool spent = false;
  };
  ProgramTime program_line(bool admin);

  double program_seconds() const { return program_seconds_; }

 private:
  double program_seconds_;
  double request_seconds_;
  std::int64_t program_ns_;
  std::int64_t request_ns_;
  std::int64_t program_used_ = 0;
  std::int64_t reading_used_ = 0;
  std::int64_t whole_used_ = 0;
  MonotonicClock clock_;
  std::int64_t line_start_ns_ = 0;
  bool in_line_ = false;
  bool line_runs_program_ = false;
};

class RequestStop {
 public:
  // `interrupt` is the engine's (none: only a stop ends anything); `stopping` tells whether the
  // server stops; `scan` is the box scan of long work, which answers the B requests waiting and
  // raises the interrupt.
  RequestStop(std::shared_ptr<Interrupt> interrupt, std::function<bool()> stopping,
              std::function<void()> scan, MonotonicClock clock = nullptr);

  // Whether B or a stop came since the request began, its own B lines aside.
  bool raised() const;
  // Looked at before a line: the box is scanned when half the cancel interval has passed since
  // the last scan, else only what was raised is read.
  bool look_between_lines();
  // The cancel check of a line's long work: the box is scanned; a true answer ends the work, and
  // the request after its line.
  bool ask_for_work();
  // The same for work that looks up often (a journal walk): the box is scanned as between lines.
  bool look_for_work();
  // A callable over ask_for_work for the hooks of a run; it refers to this object, which outlives
  // every run of its request.
  CancelCheck work_check();
  // Whether B or a stop ended the work of a line.
  bool ended_work() const { return ended_work_; }
  // After the request's own B line: what it raised stops the work of others, never its own.
  void forget_own();

 private:
  std::shared_ptr<Interrupt> interrupt_;
  std::uint64_t mark_;
  std::function<bool()> stopping_;
  std::function<void()> scan_;
  MonotonicClock clock_;
  std::int64_t last_scan_ns_;
  bool ended_work_ = false;
};

struct RequestRun {
  RequestClock clock;
  RequestStop stop;
  // The request's answer, made once the request knows where it goes; none: the lines keep their
  // answers themselves.
  AnswerSpool* answer = nullptr;
  // The box's disk as a run of the request read it at its end (RunHooks::box_space_seen), none
  // once another line began; the answer takes it for its one look instead of asking the disk:
  // nothing was written to the disk since. Dropped before every line, since a line may write
  // without a run (the base's own directives).
  std::optional<platform::DiskSpace> box_space;

  // The look-up of a WorkMeter of a line's own work (a journal walk): false once B or a stop
  // ends the work or the answer can grow no more.
  static bool meter_look_up(void* run);
};

// Lends a run of a request's line the request's stop, so that B and a stop end it as they end
// the request's other work, and has it tell the request the box's disk as it read it at its end.
// Nothing without a request.
void lend_request_stop(RequestRun* run, RunEnvironment& env);

// A line that runs or compiles a program a client sent (E, G, C) for `admin` or another
// requester: its run (when `env` is given) stops with the request and ends by what the request's
// earlier lines left of their time. Gives what the line may take (nothing spent without a
// request).
RequestClock::ProgramTime keep_program_to_request(RequestRun* run, bool admin,
                                                  RunEnvironment* env = nullptr);

}  // namespace qor
