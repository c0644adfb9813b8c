// What the lines of one request share while they run, in three parts:
// - its clock: every line counts toward a time. The lines that did not change the base by a right
//   the requester holds (reading lines, refused lines, lines that changed nothing, changes that
//   needed no right) share the reading time: the program seconds for a requester without the U
//   right, the request time for an administrator. The whole request, its changes made by a right
//   included, shares the request time whoever sent it; the lines that run or compile a client's
//   program (E, G, C) share the program seconds besides, each line taking its whole time from
//   them. A request past any of them stops before its next line (a line is never cut midway by
//   them), and a client's run ends by what the earlier lines left. The posting programs of its
//   lines share the request time from its beginning (posting_bound);
// - its stop: B of an administrator ends the run (G, R, E) or the month's walk of J that it finds
//   when it was raised after that work began, and a stop of the server every run and walk from
//   then on, at their first look; that work answers what it did so far, and the request goes on
//   with its next line. Between lines only the server's stop is looked at (no scan, no B): it ends
//   a request that has changed nothing yet, and carries one that has for kStopGraceNs, after
//   which it is undone (the transport reads grace_over);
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
#include "shared/posting/posting.hpp"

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
  double request_seconds() const { return request_seconds_; }
  // The instant the request time ends, counted from the request's beginning.
  std::int64_t request_ends_by_ns() const;

 private:
  double program_seconds_;
  double request_seconds_;
  std::int64_t program_ns_;
  std::int64_t request_ns_;
  std::int64_t program_used_ = 0;
  std::int64_t reading_used_ = 0;
  std::int64_t whole_used_ = 0;
  MonotonicClock clock_;
  std::int64_t started_ns_;
  std::int64_t line_start_ns_ = 0;
  bool in_line_ = false;
  bool line_runs_program_ = false;
};

// How long a request that has changed something is carried on after the server began to stop:
// well within the minute a service is given to stop, so its client has an answer first.
inline constexpr std::int64_t kStopGraceNs = 20'000'000'000;

class RequestStop {
 public:
  // `interrupt` is the engine's (none: only a stop ends anything); `stopping` tells whether the
  // server stops; `scan` is the box scan of long work, which answers the B requests waiting and
  // raises the interrupt.
  RequestStop(std::shared_ptr<Interrupt> interrupt, std::function<bool()> stopping,
              std::function<void()> scan, MonotonicClock clock = nullptr);

  // A piece of a line's long work (a run, a month's walk), from when it began.
  class Work {
   public:
    // Whether the work is to end: B was raised since it began, or the server stops. The box is
    // scanned first; work that looks up far more often than a run asks (a walk, `often`) scans
    // at most every half cancel interval. Once true, the line's work has ended (ended_work).
    bool ends(bool often);

   private:
    friend class RequestStop;
    Work(RequestStop& stop, std::uint64_t mark) : stop_(&stop), mark_(mark) {}
    RequestStop* stop_;
    std::uint64_t mark_;
  };
  // The work that begins now: a B raised before it is not for it.
  Work begin_work();
  // The cancel check of a run that begins now, for the hooks of a run; it refers to this object,
  // which outlives every run of its request.
  CancelCheck work_check();

  // A line begins: none of its work has ended yet.
  void line_begins() { ended_work_ = false; }
  // Whether B or a stop ended work of the line that began last.
  bool ended_work() const { return ended_work_; }

  // Whether the server stops; the first look that finds it notes when, for grace_over.
  bool stopping();
  // Whether kStopGraceNs have passed since the request first found the server stopping.
  bool grace_over();

 private:
  std::shared_ptr<Interrupt> interrupt_;
  std::function<bool()> stopping_;
  std::function<void()> scan_;
  MonotonicClock clock_;
  std::int64_t last_scan_ns_;
  std::optional<std::int64_t> stop_seen_ns_;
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
};

// A month's walk of a request's line (J's) as the owner of its WorkMeter: it ends once B raised
// after it began or a stop ends it, or the answer can grow no more.
struct RequestWalk {
  RequestRun& run;
  RequestStop::Work work;

  explicit RequestWalk(RequestRun& request) : run(request), work(request.stop.begin_work()) {}
  static bool meter_look_up(void* walk);
};

// Lends a run of a request's line the request's stop (the cancel check of a run that begins
// now), and has it tell the request the box's disk as it read it at its end. Without a request
// the run has no cancel check.
void lend_request_stop(RequestRun* run, RunEnvironment& env);

// What ends the posting programs of a line (an operation O posts at once, a rebuild the line
// makes), never B: the request time, from the request's beginning, and the end of the time the
// request is carried on for after a server stop (grace_over), which undoes it anyway. Without a
// request the line's own `request_seconds` from now.
PostingBound posting_bound(RequestRun* run, double request_seconds);

// A line that runs or compiles a program a client sent (E, G, C) for `admin` or another
// requester: its run (when `env` is given) stops with the request and ends by what the request's
// earlier lines left of their time. Gives what the line may take (nothing spent without a
// request).
RequestClock::ProgramTime keep_program_to_request(RequestRun* run, bool admin,
                                                  RunEnvironment* env = nullptr);

}  // namespace qor
