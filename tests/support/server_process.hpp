// The built qor-server run as a child process for end-to-end tests: started in the background
// with its standard output and error in two files, watched through the status file of its data
// directory, asked through request files dropped into its box, and stopped with a signal. A
// server still running when its handle goes away is killed, so a failing test leaves no process
// behind. Waits poll with a deadline and report a timeout as false, an absent answer or -1.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/bytes.hpp"
#include "support/file_text.hpp"
#include "support/wait.hpp"

namespace qor::testing {

// The server's log files of the data directory, decoded from Cp866, in name order.
std::string read_logs(const std::filesystem::path& data_dir);

// The status file of the data directory as key and value; empty while there is none.
std::map<std::string, std::string> read_status(const std::filesystem::path& data_dir);
// The value of "state" in the status file; empty while there is none.
std::string status_state(const std::filesystem::path& data_dir);
// Waits until the status file shows `state`.
bool wait_for_state(const std::filesystem::path& data_dir, std::string_view state,
                    std::chrono::milliseconds timeout = kServerWait);

// One request line in Cp866: user, key, header "h" and directive, parted by the Cp866 dot.
Bytes request_line(std::string_view user, std::string_view key, std::string_view directive);
// A request whose first line's directive takes the rest as its program (G, C), each line of the
// program in Cp866 with CR LF.
Bytes program_request(std::string_view user, std::string_view key,
                      const std::vector<std::string>& lines, std::string_view directive = "G ·");
// Whether a client's program (a G line) is being run: its file lies in the data directory's
// folder of request programs from its line's start to its run's end. Its request is then past
// the pass that took it, so that a B dropped now meets the run.
bool program_runs(const std::filesystem::path& data_dir);
// Puts `request` into the box as `name`.IN, written beside the box first and renamed in, so the
// server never reads half a request.
bool drop_request(const std::filesystem::path& box, std::string_view name, BytesView request);
// Reads `name`.OUT of the box once it appears; nothing when it does not in time.
std::optional<Bytes> wait_for_answer(const std::filesystem::path& box, std::string_view name,
                                     std::chrono::milliseconds timeout = kServerWait);
// Drops the request and waits for its answer.
std::optional<Bytes> ask_box(const std::filesystem::path& box, std::string_view name,
                             BytesView request, std::chrono::milliseconds timeout = kServerWait);

// The environment of a server whose memory is what it holds: the sanitizer of the test build
// otherwise keeps what the server frees for a while before it hands it out again. The options of
// the test's own ASAN_OPTIONS are kept.
std::vector<std::string> without_sanitizer_quarantine();

// Asks a box one request after another, named Q0, Q1, ...: each answer decoded from Cp866, or
// "<no answer>" when none came in time.
class BoxAsker {
 public:
  explicit BoxAsker(std::filesystem::path box) : box_(std::move(box)) {}
  std::string ask(BytesView request);

 private:
  std::filesystem::path box_;
  int count_ = 0;
};

// A program other than the server, by its path (a tool beside it, a script).
struct Program {
  std::string path;
};

class ServerProcess {
 public:
  // Starts qor-server with `args`; its output goes to out.txt and err.txt in `out_dir`, which
  // is created when missing.
  ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& out_dir);
  // The same, with "NAME=VALUE" texts added to the environment of the server only.
  ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& out_dir,
                const std::vector<std::string>& environment);
  // The same for another program.
  ServerProcess(const Program& program, const std::vector<std::string>& args,
                const std::filesystem::path& out_dir,
                const std::vector<std::string>& environment = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  std::int64_t pid() const { return pid_; }
  // The peak resident memory of the running server in bytes (VmHWM); 0 when the system does not
  // tell.
  std::uint64_t peak_memory() const;
  // The resident memory of the running server in bytes (VmRSS) as it is now; 0 the same way.
  std::uint64_t resident_memory() const;
  // The processor time the server has used so far, its own and its system calls', in all its
  // threads: a cost that other processes on a loaded machine do not inflate, as they do its
  // wall-clock time.
  std::chrono::nanoseconds cpu_time() const;
  // Sends the signal while the process runs.
  void signal(int number) const;
  void interrupt() const;
  // The exit code (128 + the signal for a process ended by one), or -1 while it has not ended
  // after `timeout`.
  int wait(std::chrono::milliseconds timeout = kServerWait);
  // Interrupts and waits for the exit code.
  int stop(std::chrono::milliseconds timeout = kServerWait);

  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  std::int64_t pid_ = -1;
  int code_ = -1;
};

// A program run to its end: its exit code (-1 when it did not end in time) and what it wrote.
struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};
ProgramRun run_program(const Program& program, const std::vector<std::string>& args,
                       const std::filesystem::path& out_dir);

}  // namespace qor::testing
