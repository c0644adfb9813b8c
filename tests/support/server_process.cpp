/*
 * Starts a program with fork and exec, talks to the server through files and collects its exit
 * code. A request is renamed into the box as .IN, its answer is awaited as .OUT, and the server's
 * state is read from _STATUS_.QOR. ServerProcess holds the child's pid until wait() reaps it; from
 * then on pid_ is -1 and code_ keeps the result, so that neither a signal nor the destructor can
 * hit a process that was given the same number later.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/encoding.hpp"

namespace qor::testing {

std::string read_logs(const std::filesystem::path& data_dir) {
  std::string text;
  const auto entries = platform::list_directory(data_dir);
  if (!entries) return text;
  for (const auto& e : *entries) {
    if (e.name.starts_with("QorServer-") && e.name.ends_with(".log")) {
      const auto bytes = platform::read_file(data_dir / e.name);
      if (bytes) text += cp866_to_string(*bytes);
    }
  }
  return text;
}

std::map<std::string, std::string> read_status(const std::filesystem::path& data_dir) {
  std::map<std::string, std::string> map;
  const std::string text = read_text(data_dir / "_STATUS_.QOR");
  std::size_t pos = 0;
  // A last line without LF still counts, as its end falls back to the size of the text. Lines
  // without '=' are passed over, the first '=' parts key from value, and a repeated key keeps its
  // last value: "a=1", then "a=b=c" leaves a with "b=c".
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (const std::size_t eq = line.find('='); eq != std::string::npos) {
      map[line.substr(0, eq)] = line.substr(eq + 1);
    }
    pos = end + 1;
  }
  return map;
}

std::string status_state(const std::filesystem::path& data_dir) {
  const auto map = read_status(data_dir);
  const auto it = map.find("state");
  return it == map.end() ? std::string() : it->second;
}

bool wait_for_state(const std::filesystem::path& data_dir, std::string_view state,
                    std::chrono::milliseconds timeout) {
  return wait_for([&] { return status_state(data_dir) == state; }, timeout);
}

Bytes request_line(std::string_view user, std::string_view key, std::string_view directive) {
  return to_cp866_bytes(std::string(user) + "·" + std::string(key) + "·h·" +
                        std::string(directive) + "\r\n");
}

Bytes program_request(std::string_view user, std::string_view key,
                      const std::vector<std::string>& lines, std::string_view directive) {
  Bytes request = request_line(user, key, directive);
  for (const std::string& line : lines) request += to_cp866_bytes(line + "\r\n");
  return request;
}

bool program_runs(const std::filesystem::path& data_dir) {
  std::error_code error;
  // With an error_code a missing folder counts as no program running instead of throwing.
  const std::filesystem::directory_iterator programs(data_dir / kRequestProgramDir, error);
  return !error && programs != std::filesystem::directory_iterator();
}

bool drop_request(const std::filesystem::path& box, std::string_view name, BytesView request) {
  const std::string stem(name);
  // Box /d/BOX and name Q0 give /d/.BOX-Q0.part. The box's own name in it keeps two boxes under
  // one parent from sharing a part file.
  const auto part = box.parent_path() / ("." + box.filename().string() + "-" + stem + ".part");
  return platform::write_file(part, request) && platform::rename(part, box / (stem + ".IN"));
}

std::optional<Bytes> wait_for_answer(const std::filesystem::path& box, std::string_view name,
                                     std::chrono::milliseconds timeout) {
  const auto answer = box / (std::string(name) + ".OUT");
  if (!wait_for([&] { return platform::exists(answer); }, timeout)) return std::nullopt;
  // The server renames a finished answer into place, so once it exists it is whole.
  auto bytes = platform::read_file(answer);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<Bytes> ask_box(const std::filesystem::path& box, std::string_view name,
                             BytesView request, std::chrono::milliseconds timeout) {
  if (!drop_request(box, name, request)) return std::nullopt;
  return wait_for_answer(box, name, timeout);
}

std::string BoxAsker::ask(BytesView request) {
  // The count goes up even when no answer came, so a late answer to Q0 cannot be taken for that of
  // Q1.
  const auto answer = ask_box(box_, "Q" + std::to_string(count_++), request);
  return answer ? cp866_to_string(*answer) : std::string("<no answer>");
}

ProgramRun run_program(const Program& program, const std::vector<std::string>& args,
                       const std::filesystem::path& out_dir) {
  ServerProcess child(program, args, out_dir);
  ProgramRun run;
  // After a timeout the code is -1 and the texts hold what was written so far; the child is then
  // killed as it goes out of scope.
  run.code = child.wait();
  run.out = child.out();
  run.err = child.err();
  return run;
}

std::vector<std::string> without_sanitizer_quarantine() {
  const char* options = std::getenv("ASAN_OPTIONS");
  // The sanitizer parts its options by colons and lets a later one win, so ours goes last: "a=1"
  // becomes "ASAN_OPTIONS=a=1:quarantine_size_mb=0".
  const std::string before =
      options != nullptr && *options != '\0' ? options + std::string(":") : "";
  return {"ASAN_OPTIONS=" + before + "quarantine_size_mb=0"};
}

ServerProcess::ServerProcess(const std::vector<std::string>& args,
                             const std::filesystem::path& out_dir)
    : ServerProcess(args, out_dir, {}) {}

namespace {

// A benchmark may measure another build of the server beside this one.
Program server_program() {
  const char* other = std::getenv("QOR_SERVER_BINARY_UNDER_TEST");
  return {other != nullptr && *other != '\0' ? other : QOR_SERVER_BINARY};
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args,
                             const std::filesystem::path& out_dir,
                             const std::vector<std::string>& environment)
    : ServerProcess(server_program(), args, out_dir, environment) {}

ServerProcess::ServerProcess(const Program& program, const std::vector<std::string>& args,
                             const std::filesystem::path& out_dir,
                             const std::vector<std::string>& environment)
    : out_(out_dir / "out.txt"), err_(out_dir / "err.txt") {
  // A copy, because putenv takes a writable text and keeps the pointer itself: the texts have to
  // live until execv.
  std::vector<std::string> env_text = environment;
  // Must come before the fork, as the child opens its two output files in this folder.
  std::filesystem::create_directories(out_dir);
  std::vector<std::string> argv_text = {program.path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into argv_text, which must be complete before the first is taken: growing
  // it later would leave them dangling. execv needs the null at the end.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // In the child, execv comes back only when it failed. The exit code is then 127, and _exit
  // leaves out the exit handlers and stream buffers inherited from the test.
  if (pid == 0) {
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (std::string& e : env_text) ::putenv(e.data());
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // A failed fork leaves -1 here: signals are then skipped and wait() returns -1 at once.
  pid_ = pid;
}

ServerProcess::~ServerProcess() {
  // SIGKILL cannot be caught or ignored, so the waitpid after it ends soon and leaves no zombie.
  if (pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
}

namespace {

// A memory figure of the status file of the process, in bytes; 0 when the system does not tell.
std::uint64_t status_bytes(std::int64_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  // The figure is the word after its key, in kB: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152. A
  // file that does not open, as for pid -1 after the reaping, ends the loop at once.
  while (status >> word) {
    if (word == key) {
      std::uint64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

}  // namespace

std::uint64_t ServerProcess::peak_memory() const { return status_bytes(pid_, "VmHWM:"); }

std::uint64_t ServerProcess::resident_memory() const { return status_bytes(pid_, "VmRSS:"); }

std::chrono::nanoseconds ServerProcess::cpu_time() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may hold blanks: the fields are counted after its end.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::chrono::nanoseconds(0);
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // After the name: state (3), then fields 4..13, then utime (14) and stime (15).
  for (int n = 3; n <= 13; ++n) fields >> field;
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  fields >> user >> system;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::chrono::nanoseconds(0);
  // Multiplied before dividing, to keep parts of a second: at 100 ticks a second, 250 user and 50
  // system ticks make 3,000,000,000 ns.
  return std::chrono::nanoseconds((user + system) * 1'000'000'000ULL /
                                  static_cast<std::uint64_t>(ticks));
}

void ServerProcess::signal(int number) const {
  if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), number);
}

void ServerProcess::interrupt() const { signal(SIGINT); }

int ServerProcess::wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The child is looked at before the deadline, so a zero timeout still finds one that has ended.
  // A timeout changes nothing, and a later call can go on waiting.
  for (;;) {
    int status = 0;
    if (pid_ > 0 && ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == pid_) {
      // waitpid reports an exit once, so the code is kept for later calls. A child ended by
      // SIGKILL (9) gives 128 + 9 = 137.
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (pid_ <= 0) return code_;
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

int ServerProcess::stop(std::chrono::milliseconds timeout) {
  interrupt();
  return wait(timeout);
}

}  // namespace qor::testing
