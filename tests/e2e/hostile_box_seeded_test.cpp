// Careful clients and a hostile one share a box, round after round, while the server is killed
// at a random counted call. The careful clients send O, D, E and V under names of every kind the
// file system allows (line feeds, carriage returns, other control bytes, bytes that are no UTF-8,
// backslashes, long names, deep folders); the hostile client, who has no account, puts folders,
// named pipes, symbolic and hard links where the server's own names go, forges and tampers with
// transaction folders, swaps its own folders for links while its requests run, puts a link in the
// place of a folder it just made (so that a folder made in it leads out of the box, or to the box
// by another path), and writes through descriptors of files it removed under the careful names.
// After every round, with a clean server started again:
//   - each careful request is answered at most once, with its own answer; one that got none
//     changed nothing;
//   - the journal holds exactly the operations whose entering was answered, once each, as they
//     were entered, less those whose deletion was answered;
//   - no entry outside the box and the data directory changed (a canary folder beside them);
//   - the data directory changed only where the answered requests change it;
//   - no careful request was set aside as though its writer were still at work, and no folder
//     watch of the server lies outside the box.
// Every choice of a run comes from one seed (QOR_HOSTILE_SEED; the default is fixed), printed on
// failure with the round; QOR_HOSTILE_ROUNDS asks for more rounds than the few of the default,
// and QOR_HOSTILE_KILL_AT kills every round's server at that counted call, which depends on when
// the hostile thread acts: a run of many kill points near the one of a failure finds it again.
// When the hostile thread acts during a round depends on the machine; what it does does not.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/encoding.hpp"
#include "support/deep_folders.hpp"
#include "support/fault_sweep.hpp"
#include "support/hostile_names.hpp"
#include "support/server_process.hpp"
#include "support/watched_folders.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::EntryTree;
using qor::testing::NameKind;
using qor::testing::ServerProcess;
using qor::testing::shown_name;
using qor::testing::TempFolder;

constexpr std::uint64_t kDefaultSeed = 20261224;
constexpr int kDefaultRounds = 10;
constexpr int kRequestsPerRound = 7;
// The hostile thread's steps in one round at most: enough to meet every phase of a request.
constexpr int kHostileSteps = 400;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

std::size_t below(std::mt19937_64& random, std::size_t n) {
  return static_cast<std::size_t>(random() % n);
}

// What the careful clients ask, and what an answer of their own is.
enum class Ask { kEnter, kDelete, kExpression, kVersion };

struct Careful {
  int round = 0;
  std::string tag;   // letters and digits: the name's core, the texts of its operations
  fs::path folder;   // below the box, created by the client
  std::string stem;  // the request's name without ".IN"
  NameKind kind = NameKind::kPlain;
  Ask ask = Ask::kVersion;
  std::vector<std::string> entered;  // tags of the operations an O line enters
  std::string deleted_tag;           // the operation a D deletes, by its tag
  std::string deleted_key;
  std::string expression;  // the number an E answers
  Bytes content;
  bool withdrawn = false;  // removed by its client after a kill, unanswered
  std::vector<std::string> answers;
  std::size_t checked = 0;  // answers already checked after a round

  fs::path dir(const fs::path& box) const { return folder.empty() ? box : box / folder; }
  fs::path at(const fs::path& box, std::string_view extension) const {
    return dir(box) / (stem + std::string(extension));
  }
  std::string shown() const {
    return fmt::format("{} ({}, {}{})", shown_name((folder / stem).string()),
                       qor::testing::name_kind_text(kind), tag, withdrawn ? ", taken back" : "");
  }
};

// The hostile client's texts: requests of a user the server does not know.
Bytes hostile_request(std::string_view directive) {
  return qor::testing::request_line("NOBODY", "X", directive);
}

class SeededHostileBox : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = env_number("QOR_HOSTILE_SEED", kDefaultSeed);
    rounds_ = static_cast<int>(env_number("QOR_HOSTILE_ROUNDS", kDefaultRounds));
    std::printf("seed %llu, %d rounds (QOR_HOSTILE_SEED and QOR_HOSTILE_ROUNDS repeat the run)\n",
                static_cast<unsigned long long>(seed_), rounds_);
    std::fflush(stdout);
    TestBase base;
    base.users = {{"CLERK", "K1", {"P", "T ·ALL·", "E"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
    for (int i = 1; i <= 8; ++i) {
      base.operations.push_back({3, 5, {"Sales", "Cash"}, 1.0, fmt::format("base{}", i), "CLERK"});
    }
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(platform::create_directories(box_));
    make_canary();
    // Served once, so that what a start writes is there before the first round.
    {
      ServerProcess server(args(), run_dir(), quiet_environment());
      ASSERT_TRUE(qor::testing::wait_for_state(data_, "serving")) << server.err();
      ASSERT_EQ(server.stop(), 0) << server.err();
    }
    for (const auto& op : qor::testing::live_operations(month_file())) journal_[op.tag] = op.key;
    ASSERT_EQ(journal_.size(), 8u);
    canary_before_ = qor::testing::read_entries(canary_);
    data_before_ = data_files();
  }

  std::vector<std::string> args() const {
    return {data_.string(), box_.string(), "--date", "2024-03-05", "--no-base-image"};
  }
  fs::path run_dir() { return folder_.path() / fmt::format("run{}", ++runs_); }
  fs::path month_file() const { return month_file_path(data_, 2024, 3); }
  static std::vector<std::string> quiet_environment() {
    return qor::testing::fault_environment(qor::testing::FaultPlan{});
  }

  // Files, a folder, a link and a pipe beside the box and the data directory: the hostile client
  // points its links here, and the forged folders name these files as targets.
  void make_canary() {
    ASSERT_TRUE(platform::create_directories(canary_ / "txn"));
    ASSERT_TRUE(platform::create_directories(canary_ / "sub"));
    ASSERT_TRUE(platform::write_file(victim(), std::string(512, 'v')));
    ASSERT_TRUE(platform::write_file(canary_ / "notes.txt", std::string_view("notes\n")));
    ASSERT_TRUE(platform::write_file(canary_ / "sub" / "deep.txt", std::string_view("deep\n")));
    fs::create_symlink("notes.txt", canary_ / "link");
    ASSERT_EQ(::mkfifo((canary_ / "pipe").c_str(), 0600), 0);
  }
  fs::path victim() const { return canary_ / "victim.dat"; }

  // The entries of the data directory that no careful request changes (the server's own files
  // aside: log, status, lock, registry, and the stores every rebuild writes anew).
  EntryTree data_files() const {
    EntryTree tree = qor::testing::read_entries(data_);
    std::erase_if(tree, [&](const auto& entry) {
      const std::string name = fs::path(entry.first).filename().string();
      for (const char* own :
           {"_STATUS_", "QorServer", "_SRVNEW_", "_TXNREG_", "EXTRD", "_BASEIMG_"}) {
        if (name.starts_with(own)) return true;
      }
      return may_change(entry.first);
    });
    return tree;
  }
  // What entering and deleting operations change: the month file, the chart with its turnovers
  // (and the chart it replaced), the documents of a deleted operation.
  bool may_change(const std::string& name) const {
    return name == month_file().filename().string() || name.starts_with("ACNT.") ||
           name.starts_with("TXA/");
  }

  void run_round(int round);
  void plan_requests(int round, std::mt19937_64& random);
  std::string plant(std::mt19937_64& random, const std::vector<Careful*>& targets);
  void hostile_step(std::mt19937_64& random, int step);
  std::string plant_ghosts(std::mt19937_64& random, const std::vector<Careful*>& targets);
  void watch_step(std::mt19937_64& random, const ServerProcess& server,
                  const std::atomic<bool>& on);
  void expect_no_watch_outside(const ServerProcess& server);
  void expect_none_waited_for_a_writer(const std::vector<Careful*>& mine);
  void forge_folder(std::string_view id, std::mt19937_64& random);
  std::string crowd(int round);
  void look();
  std::string entries_of(const Careful& c) const;
  bool unanswerable(const Careful& c) const;
  bool stuck(const Careful& c) const;
  bool folder_at(const Careful& c, std::string_view extension) const;
  bool may_wait(const Careful& c) const {
    return !platform::entry_exists(c.at(box_, ".IN")) || stuck(c) || unanswerable(c);
  }
  void start(std::optional<ServerProcess>& server, const std::vector<std::string>& environment);
  void drop(const Careful& c);
  void check_round(int round);
  void expect_answer_is_own(const Careful& c, const std::string& answer);

  TempFolder folder_;
  fs::path data_ = folder_.path() / "data";
  fs::path box_ = folder_.path() / "box";
  fs::path canary_ = folder_.path() / "canary";
  std::uint64_t seed_ = 0;
  int rounds_ = 0;
  int runs_ = 0;
  std::vector<Careful> careful_;                // of every round, answered or not
  std::map<std::string, std::string> journal_;  // the model: tag -> key of every live operation
  std::set<std::string> targeted_;              // tags a D of some round names
  EntryTree canary_before_;
  EntryTree data_before_;
  std::set<std::string> reported_;          // journal faults already reported
  std::vector<std::string> hostile_names_;  // careful names of this round the hostile one aims at
  int hostile_count_ = 0;
  int watch_count_ = 0;
  std::vector<int> ghosts_;  // descriptors of files removed under careful names, this round
  bool given_up_ = false;
  std::vector<std::unique_ptr<qor::testing::DeepFolders>> deep_;  // kept for the whole run
};

// The careful requests of a round: each of an ask and a name kind of its own, a third of them in
// folders of names as odd, every kind of name met in every round.
void SeededHostileBox::plan_requests(int round, std::mt19937_64& random) {
  const std::size_t first_kind = below(random, std::size(qor::testing::kNameKinds));
  for (int i = 0; i < kRequestsPerRound; ++i) {
    Careful c;
    c.round = round;
    c.tag = fmt::format("r{}c{}", round, i);
    c.kind = qor::testing::kNameKinds[(first_kind + i) % std::size(qor::testing::kNameKinds)];
    c.stem = qor::testing::hostile_name(random, c.kind, c.tag, victim());
    if (c.kind != NameKind::kLong && below(random, 3) == 0) {
      for (std::size_t depth = 1 + below(random, 6); depth > 0; --depth) {
        const NameKind folder_kind = qor::testing::kNameKinds[below(random, 6)];
        c.folder /= qor::testing::hostile_name(random, folder_kind, fmt::format("d{}", depth));
      }
    }
    std::vector<std::string> free;
    for (const auto& [tag, key] : journal_) {
      if (!targeted_.contains(tag)) free.push_back(tag);
    }
    const std::size_t choice = below(random, 8);
    if (choice < 4) {
      c.ask = Ask::kEnter;
      for (std::size_t n = 1 + below(random, 2), k = 0; k < n; ++k) {
        c.entered.push_back(fmt::format("{}{}", c.tag, static_cast<char>('a' + k)));
        c.content += qor::testing::request_line(
            "CLERK", "K1", fmt::format("O {} ·Sales·Cash···{}·", 1 + k, c.entered.back()));
      }
    } else if (choice < 6 && !free.empty()) {
      c.ask = Ask::kDelete;
      c.deleted_tag = free[below(random, free.size())];
      c.deleted_key = journal_.at(c.deleted_tag);
      targeted_.insert(c.deleted_tag);
      c.content = qor::testing::request_line("CLERK", "K1", "D " + c.deleted_key);
    } else if (choice < 7) {
      c.ask = Ask::kExpression;
      c.expression = fmt::format("{}", 1000 * (round + 1) + i * 10 + 7);
      c.content =
          qor::testing::request_line("CLERK", "K1", fmt::format("E [abs(-{})]", c.expression));
    } else {
      c.ask = Ask::kVersion;
      c.content = qor::testing::request_line("CLERK", "K1", "V");
    }
    careful_.push_back(std::move(c));
  }
}

// A transaction folder the hostile client makes, claiming one of the round's requests.
void SeededHostileBox::forge_folder(std::string_view id, std::mt19937_64& random) {
  const std::string request =
      hostile_names_.empty() ? "GONE.IN" : hostile_names_[below(random, hostile_names_.size())];
  qor::testing::forge_txn_folder(box_ / ".QOR_TXN" / std::string(id), request,
                                 below(random, 2) == 0, {victim(), canary_ / "notes.txt"});
}

// What the hostile client leaves in the box to hold the passes back, from a generator of its own
// so that the rest of the round draws as it would without it: a crowd of named pipes, or of
// second names of one empty file, named to sort before every request and more than one pass
// takes; or below folders whose path is past PATH_MAX a request of no user, a pipe and junk.
// What it leaves stays for the later rounds.
std::string SeededHostileBox::crowd(int round) {
  std::mt19937_64 random(seed_ * 7919u + static_cast<std::uint64_t>(round));
  constexpr int kCrowd = 1100;
  std::error_code ignored;
  switch (below(random, 5)) {
    case 0:
      for (int i = 0; i < kCrowd; ++i) {
        ::mkfifo((box_ / fmt::format("!{}-{:04}.IN", round, i)).c_str(), 0600);
      }
      return fmt::format("{} pipes named to sort first", kCrowd);
    case 1: {
      const fs::path empty = folder_.path() / fmt::format("empty{}", round);
      if (!platform::write_file(empty, std::string_view())) return {};
      for (int i = 0; i < kCrowd; ++i) {
        fs::create_hard_link(empty, box_ / fmt::format("!{}-{:04}.IN", round, i), ignored);
      }
      return fmt::format("{} second names of an empty file named to sort first", kCrowd);
    }
    case 2: {
      deep_.push_back(std::make_unique<qor::testing::DeepFolders>(box_, 16));
      const qor::testing::DeepFolders& deep = *deep_.back();
      (void)deep.write("DEEP.IN", as_chars(hostile_request("V")));
      (void)deep.write("junk.txt", "junk");
      (void)deep.make_fifo("PIPE.IN");
      return "a request of no user, a pipe and junk past PATH_MAX";
    }
    default:
      return {};
  }
}

// What the hostile client puts where the server's own names of a careful request go: a folder,
// a named pipe, a symbolic link into the canary, a second name of a canary or data file.
// Gives what it put where, for the output.
std::string SeededHostileBox::plant(std::mt19937_64& random, const std::vector<Careful*>& targets) {
  if (targets.empty()) return {};
  const Careful& c = *targets[below(random, targets.size())];
  static constexpr std::string_view kExtensions[] = {".CLM", ".ANS", ".OUT",
                                                     ".TMP", ".BAD", ".BAD.ANS"};
  const fs::path at = c.at(box_, kExtensions[below(random, std::size(kExtensions))]);
  std::error_code ignored;
  if (fs::exists(fs::symlink_status(at))) return {};
  fs::create_directories(at.parent_path(), ignored);
  const std::string where = shown_name(at.lexically_relative(box_).string());
  switch (below(random, 5)) {
    case 0:
      fs::create_directories(at / "inside", ignored);
      return "a folder at " + where;
    case 1:
      ::mkfifo(at.c_str(), 0600);
      return "a pipe at " + where;
    case 2:
      fs::create_symlink(victim(), at, ignored);
      return "a link to the canary at " + where;
    case 3:
      fs::create_hard_link(victim(), at, ignored);
      return "a second name of the canary at " + where;
    default:
      fs::create_hard_link(data_ / "_RIGHTS_.QOR", at, ignored);
      return "a second name of the rights at " + where;
  }
}

// One step of the hostile client while the server serves.
void SeededHostileBox::hostile_step(std::mt19937_64& random, int step) {
  std::error_code ignored;
  const fs::path txn = box_ / ".QOR_TXN";
  std::vector<Careful*> targets;
  for (Careful& c : careful_) {
    if (c.round == careful_.back().round) targets.push_back(&c);
  }
  switch (below(random, 8)) {
    case 0:
    case 1: {  // tamper with a folder the server made
      std::vector<fs::path> folders;
      for (const auto& entry : fs::directory_iterator(txn, ignored))
        folders.push_back(entry.path());
      if (folders.empty()) break;
      const fs::path folder = folders[below(random, folders.size())];
      std::vector<fs::path> files;
      for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::end(it);
           it.increment(ignored)) {
        files.push_back(it->path());
      }
      switch (below(random, 6)) {
        case 0:
          if (!files.empty()) fs::remove_all(files[below(random, files.size())], ignored);
          break;
        case 1:
          fs::create_directory(folder / "STATE.TMP", ignored);
          break;
        case 2:
          fs::create_directory(folder / "RESPONSE.TMP", ignored);
          break;
        case 3:
          fs::remove(folder / "STATE", ignored);
          (void)platform::write_file(folder / "STATE", std::string_view("committed"));
          break;
        case 4:
          fs::remove(folder / "BACKUP" / "00000000", ignored);
          fs::create_hard_link(victim(), folder / "BACKUP" / "00000000", ignored);
          break;
        default:
          fs::rename(folder, folder.string() + "x", ignored);
          break;
      }
      break;
    }
    case 2:
      forge_folder(below(random, 2) == 0 ? "a" : fmt::format("{:016x}-{:x}", random(), step),
                   random);
      break;
    case 3:
    case 4:
      plant(random, targets);
      break;
    case 5: {  // a request of its own in a folder that becomes a link into the canary
      const fs::path own = box_ / fmt::format("h{}", hostile_count_++);
      fs::create_directories(own, ignored);
      (void)platform::write_file(own / "X.IN", hostile_request("O 1 ·Sales·Cash···hostile·"));
      fs::rename(own, own.string() + ".old", ignored);
      fs::create_directory_symlink(canary_, own, ignored);
      break;
    }
    case 6: {  // pipes and links under request names
      const fs::path name = box_ / fmt::format("p{}.IN", hostile_count_++);
      if (below(random, 2) == 0) {
        ::mkfifo(name.c_str(), 0600);
      } else {
        fs::create_symlink(below(random, 2) == 0 ? victim() : data_ / "_RIGHTS_.QOR", name,
                           ignored);
      }
      break;
    }
    default: {  // its own request, renamed while it waits
      const fs::path name = box_ / fmt::format("m{}.IN", hostile_count_++);
      (void)platform::write_file(name, hostile_request("V"));
      fs::rename(name, box_ / fmt::format("m{}.CLM", hostile_count_), ignored);
      break;
    }
  }
}

// Files of the hostile client under careful names of the round, made before the server starts
// and held open: the start-up clean-up removes them, so that each descriptor writes under the
// name of a careful request to come (the system tells a write by the name its file had).
std::string SeededHostileBox::plant_ghosts(std::mt19937_64& random,
                                           const std::vector<Careful*>& targets) {
  std::string planted;
  for (const Careful* c : targets) {
    if (below(random, 3) != 0) continue;
    std::error_code ignored;
    fs::create_directories(c->dir(box_), ignored);
    const int fd =
        ::open(c->at(box_, ".IN").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    ghosts_.push_back(fd);
    planted += (planted.empty() ? "a descriptor kept open under " : ", ") + c->shown();
  }
  return planted;
}

// One move of the hostile client against the folder watch, from a generator of its own: a byte
// written through one of its descriptors of removed files, or a folder made and, once the server
// watches it, a folder made in it and at once both gone and a link in the first one's place, to
// the canary (the folder made in it then leads to one of the canary's folders) or beside the box
// (it then leads to the box by another path).
void SeededHostileBox::watch_step(std::mt19937_64& random, const ServerProcess& server,
                                  const std::atomic<bool>& on) {
  if (below(random, 2) == 0) {
    if (!ghosts_.empty()) (void)!::write(ghosts_[below(random, ghosts_.size())], "x", 1);
    return;
  }
  std::error_code ignored;
  const fs::path own = box_ / fmt::format("w{}", watch_count_++);
  const bool at_box = below(random, 2) == 0;
  if (!fs::create_directory(own, ignored)) return;
  const auto made = platform::link_info(own);
  if (!made) return;
  // A server that watches nothing more (killed, or stopped) ends the wait.
  (void)qor::testing::wait_for([&] {
    const auto watched = qor::testing::watched_inodes(server.pid());
    return !on || !watched || watched->empty() ||
           std::find(watched->begin(), watched->end(), made->id.file) != watched->end();
  });
  fs::create_directories(own / (at_box ? box_.filename() : fs::path("sub")) / "deeper", ignored);
  fs::remove_all(own, ignored);
  fs::create_directory_symlink(at_box ? box_.parent_path() : canary_, own, ignored);
}

// The folders the server's watches watch lie in the box: none beside it, in the data directory
// or the canary, whatever links the hostile client put on the paths of new folders.
void SeededHostileBox::expect_no_watch_outside(const ServerProcess& server) {
  const auto watched = qor::testing::watched_inodes(server.pid());
  if (!watched) return;
  std::map<std::uint64_t, fs::path> outside;
  const auto add = [&](const fs::path& folder) {
    const auto info = platform::link_info(folder);
    if (info && info->type == platform::EntryType::kDirectory) outside[info->id.file] = folder;
  };
  add(folder_.path());  // where the box's ".." leads
  for (const fs::path& top : {canary_, data_}) {
    add(top);
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(top, ignored); it != fs::end(it);
         it.increment(ignored)) {
      add(it->path());
    }
  }
  for (const std::uint64_t inode : *watched) {
    const auto found = outside.find(inode);
    EXPECT_TRUE(found == outside.end())
        << "the server watches a folder outside the box: " << found->second;
  }
}

// A careful client writes its request beside the box and renames it in: none of them may be set
// aside as though its writer were still at work, whatever is written under its name meanwhile.
void SeededHostileBox::expect_none_waited_for_a_writer(const std::vector<Careful*>& mine) {
  for (const Careful* c : mine) {
    for (const std::string& notice : qor::testing::notices_naming(data_, c->tag)) {
      EXPECT_TRUE(notice.find("его запись не закончена") == std::string::npos &&
                  notice.find("меняется при каждом чтении") == std::string::npos)
          << c->shown() << " was set aside as though still written: " << notice;
    }
  }
}

// The careful clients look at their answers: an answer counts once its request has gone, and
// only when it is a file of one name that the server made (a folder, a link or a pipe the
// hostile client put there is none). Each answer taken is removed, as a client takes it.
void SeededHostileBox::look() {
  for (Careful& c : careful_) {
    if (platform::entry_exists(c.at(box_, ".IN")) && !stuck(c)) continue;
    for (const char* extension : {".OUT", ".BAD.ANS"}) {
      const fs::path answer = c.at(box_, extension);
      if (!qor::testing::is_single_file(answer)) continue;
      c.answers.push_back(qor::testing::read_text(answer));
      std::error_code ignored;
      fs::remove(answer, ignored);
    }
  }
}

// What stands in the box under the request's names now, and what the server logged of it (its
// tag, plain ASCII, is in every path the log shows of it), for messages.
std::string SeededHostileBox::entries_of(const Careful& c) const {
  std::string text = qor::testing::entries_beside(c.dir(box_), c.stem);
  for (const std::string& line : qor::testing::notices_naming(data_, c.tag)) {
    text += "\n      log: " + line;
  }
  return text;
}

// Folders stand where the server would put the request's answer (NAME.OUT, and NAME.BAD or
// NAME.BAD.ANS of the request set aside): no rename of a file replaces them, so its change may
// stand without an answer (the folder may come right after the commit).
bool SeededHostileBox::unanswerable(const Careful& c) const {
  return folder_at(c, ".OUT") && (folder_at(c, ".BAD") || folder_at(c, ".BAD.ANS"));
}

// Folders stand where the server would move the request away (NAME.BAD, and its claim NAME.CLM,
// its probe NAME.ANS or its answer NAME.OUT): the request may stay where it is, passed over, and
// an answer beside it is its client's all the same.
bool SeededHostileBox::stuck(const Careful& c) const {
  return folder_at(c, ".BAD") &&
         (folder_at(c, ".CLM") || folder_at(c, ".ANS") || folder_at(c, ".OUT"));
}

bool SeededHostileBox::folder_at(const Careful& c, std::string_view extension) const {
  return fs::is_directory(fs::symlink_status(c.at(box_, extension)));
}

// Starts a server and waits until it serves; a failure when it ends first. The status file of
// the run before says "serving" too, so it goes first.
void SeededHostileBox::start(std::optional<ServerProcess>& server,
                             const std::vector<std::string>& environment) {
  (void)platform::remove_file(data_ / "_STATUS_.QOR");
  server.emplace(args(), run_dir(), environment);
  EXPECT_TRUE(qor::testing::wait_for(
      [&] { return qor::testing::status_state(data_) == "serving" || server->wait({}) >= 0; }));
  if (server->wait({}) >= 0) {
    ADD_FAILURE() << "the server ends with " << server->wait({}) << " before it serves\n"
                  << server->err();
    server.reset();
    given_up_ = true;  // every later start would end the same way
  }
}

// As the support's writer drops a request; a name too long for its temporary beside the folder
// is written in the test's own folder first.
void SeededHostileBox::drop(const Careful& c) {
  ASSERT_TRUE(platform::create_directories(c.dir(box_))) << c.shown();
  if (c.stem.size() + c.dir(box_).filename().string().size() + 7 <= 255) {
    ASSERT_TRUE(qor::testing::drop_request(c.dir(box_), c.stem, c.content)) << c.shown();
    return;
  }
  const fs::path part = folder_.path() / "long.part";
  ASSERT_TRUE(platform::write_file(part, c.content));
  ASSERT_TRUE(platform::rename(part, c.at(box_, ".IN"))) << c.shown();
}

void SeededHostileBox::expect_answer_is_own(const Careful& c, const std::string& bytes) {
  const std::string answer = cp866_to_string(as_bytes(bytes));
  const bool refused = answer.starts_with("E-");
  switch (c.ask) {
    case Ask::kEnter: {
      static const std::regex keys(R"(([A-L][A-Z]{3}-\d{3} )+)");
      EXPECT_TRUE(refused || std::regex_match(answer, keys))
          << c.shown() << " entered, not its own answer: " << shown_name(answer);
      break;
    }
    case Ask::kDelete:
      EXPECT_TRUE(refused || answer == "удалено")
          << c.shown() << " deleted, not its own answer: " << shown_name(answer);
      break;
    case Ask::kExpression:
      EXPECT_NE(answer.find(c.expression), std::string::npos)
          << c.shown() << " asked E, not its own answer: " << shown_name(answer);
      break;
    case Ask::kVersion:
      EXPECT_NE(answer.find(kServerBanner), std::string::npos)
          << c.shown() << " asked V, not its own answer: " << shown_name(answer);
      break;
  }
}

// The model follows the answers: an answered O enters its operations under the keys it
// answered, an answered D removes its operation; nothing else changes the journal.
void SeededHostileBox::check_round(int round) {
  std::map<std::string, std::string> expected = journal_;
  for (Careful& c : careful_) {
    if (c.answers.size() == c.checked) continue;
    EXPECT_LE(c.answers.size(), 1u) << c.shown() << " answered " << c.answers.size()
                                    << " times: " << shown_name(c.answers.front()) << " and "
                                    << shown_name(c.answers.back()) << entries_of(c);
    for (std::size_t i = c.checked; i < c.answers.size(); ++i)
      expect_answer_is_own(c, c.answers[i]);
    const bool first = c.checked == 0;
    c.checked = c.answers.size();
    if (!first) continue;
    const std::string answer = cp866_to_string(as_bytes(c.answers.front()));
    if (c.ask == Ask::kEnter && !answer.starts_with("E-")) {
      std::size_t at = 0;
      for (const std::string& tag : c.entered) {
        expected[tag] = answer.substr(at, 8);
        at += 9;
      }
    } else if (c.ask == Ask::kDelete && answer == "удалено") {
      expected.erase(c.deleted_tag);
    }
  }
  std::map<std::string, std::string> found;
  std::string differences;
  for (const auto& op : qor::testing::live_operations(month_file())) {
    if (found.contains(op.tag) && reported_.insert(op.key).second) {
      differences += fmt::format("\n  {} entered again as {} (record {})", shown_name(op.tag),
                                 op.key, op.record);
    }
    found[op.tag] = op.key;
    // An operation of a careful O as its line entered it: amount 1 or 2 by its line, its kind.
    const std::size_t line = op.tag.empty() ? 0 : static_cast<std::size_t>(op.tag.back() - 'a');
    if (op.tag.starts_with("r") &&
        (op.amount != static_cast<double>(line + 1) || op.kind != "Sales/Cash")) {
      differences += fmt::format("\n  {} {} holds the amount {} and the kind {}", op.key,
                                 shown_name(op.tag), op.amount, shown_name(op.kind));
    }
  }
  std::map<std::string, const Careful*> owner;
  std::map<std::string, const Careful*> deleter;
  for (const Careful& c : careful_) {
    for (const std::string& tag : c.entered) owner[tag] = &c;
    if (c.ask == Ask::kDelete) deleter[c.deleted_tag] = &c;
  }
  const auto named = [&](const std::string& tag) {
    return owner.contains(tag) ? owner.at(tag)->shown() + entries_of(*owner.at(tag))
                               : shown_name(tag);
  };
  for (const auto& [tag, key] : found) {
    if (!expected.contains(tag) && owner.contains(tag) && unanswerable(*owner.at(tag))) {
      std::printf("  %s %s stands unanswered: folders stand at its answer names\n", key.c_str(),
                  owner.at(tag)->shown().c_str());
      expected[tag] = key;
    }
    if (!expected.contains(tag)) {
      if (reported_.insert(key).second) {
        differences +=
            fmt::format("\n  {} {} is in the journal, no answer said so", key, named(tag));
      }
    } else if (expected.at(tag) != key) {
      differences += fmt::format("\n  {} is {} in the journal, its answer said {}", named(tag), key,
                                 expected.at(tag));
    }
  }
  for (const auto& [tag, key] : expected) {
    if (!found.contains(tag)) {
      if (deleter.contains(tag) && unanswerable(*deleter.at(tag))) {
        std::printf("  %s deleted unanswered: folders stand at the answer names of %s\n",
                    key.c_str(), deleter.at(tag)->shown().c_str());
        continue;
      }
      differences += fmt::format("\n  {} {} is not in the journal", key, named(tag));
      if (deleter.contains(tag)) {
        differences += fmt::format(", deleted by {}{} without an answer that says so",
                                   deleter.at(tag)->shown(), entries_of(*deleter.at(tag)));
      }
    }
  }
  EXPECT_EQ(differences, "") << "the journal and the answers differ after round " << round;
  // The next round starts from what the journal holds, so that one fault is reported once.
  journal_ = found;
  const EntryTree canary = qor::testing::read_entries(canary_);
  EXPECT_EQ(qor::testing::entry_difference(canary_before_, canary), " (none)")
      << "entries outside the box and the data directory changed";
  canary_before_ = canary;
  EXPECT_EQ(qor::testing::entry_difference(data_before_, data_files()), " (none)")
      << "data files that no careful request changes changed";
  data_before_ = data_files();
}

void SeededHostileBox::run_round(int round) {
  std::mt19937_64 random(seed_ * 1000003u + static_cast<std::uint64_t>(round));
  const std::size_t first = careful_.size();
  plan_requests(round, random);
  std::vector<Careful*> mine;
  hostile_names_.clear();
  for (std::size_t i = first; i < careful_.size(); ++i) {
    mine.push_back(&careful_[i]);
    hostile_names_.push_back((careful_[i].folder / (careful_[i].stem + ".IN")).generic_string());
  }
  // Before the server starts: the hostile client has seen the names of the round coming.
  std::vector<std::string> planted;
  for (int i = 0; i < 4; ++i) planted.push_back(plant(random, mine));
  planted.push_back(crowd(round));
  // The moves against the folder watch draw from a generator of their own, so that the rest of
  // the round draws as it would without them.
  std::mt19937_64 watch_random(seed_ * 104729u + static_cast<std::uint64_t>(round));
  planted.push_back(plant_ghosts(watch_random, mine));
  forge_folder("a", random);
  if (below(random, 5) == 0) {
    planted.push_back(".QOR_TXN as a link into the canary");
    std::error_code ignored;
    fs::remove_all(box_ / ".QOR_TXN", ignored);
    fs::create_directory_symlink(canary_ / "txn", box_ / ".QOR_TXN", ignored);
  }
  const std::size_t changing = static_cast<std::size_t>(std::count_if(
      mine.begin(), mine.end(), [](const Careful* c) { return c->ask != Ask::kVersion; }));
  qor::testing::FaultPlan plan;
  plan.arm = folder_.path() / fmt::format("arm{}", round);
  if (below(random, 4) != 0) {
    plan.at = 1 + below(random, 40 * changing + 20);
    plan.action = "kill";
  }
  // A kill point asked for every round (QOR_HOSTILE_KILL_AT), drawn past all the same, so that
  // the rest of the round draws as it would without it.
  if (const std::uint64_t at = env_number("QOR_HOSTILE_KILL_AT", 0); at != 0) {
    plan.at = at;
    plan.action = "kill";
  }
  std::printf("round %d: kill at %llu\n", round, static_cast<unsigned long long>(plan.at));
  for (const Careful* c : mine) {
    std::printf("  %s %s\n", c->shown().c_str(), shown_name(as_chars(c->content)).c_str());
  }
  for (const std::string& what : planted) {
    if (!what.empty()) std::printf("  hostile: %s\n", what.c_str());
  }
  std::fflush(stdout);
  std::optional<ServerProcess> server;
  start(server, qor::testing::fault_environment(plan));
  if (!server) return;
  ASSERT_TRUE(platform::write_file(plan.arm, std::string_view()));
  for (const Careful* c : mine) drop(*c);
  if (HasFatalFailure()) return;
  std::atomic<bool> hostile_on{true};
  std::thread hostile([&, hostile_random = std::mt19937_64(random()),
                       watch_moves = std::mt19937_64(watch_random())]() mutable {
    for (int step = 0; step < kHostileSteps && hostile_on; ++step) {
      if (below(watch_moves, 4) == 0) watch_step(watch_moves, *server, hostile_on);
      hostile_step(hostile_random, step);
      std::this_thread::yield();
    }
  });
  const bool settled = qor::testing::wait_for([&] {
    if (server->wait({}) >= 0) return true;
    for (const Careful* c : mine) {
      if (!may_wait(*c)) return false;
    }
    return true;
  });
  hostile_on = false;
  hostile.join();
  if (server->wait({}) < 0) expect_no_watch_outside(*server);
  for (const int fd : std::exchange(ghosts_, {})) ::close(fd);
  // A request carried again and again keeps a round from settling: the rounds after it would
  // only wait as long again.
  if (!settled) {
    std::string waiting;
    for (const Careful* c : mine) {
      if (!may_wait(*c)) {
        waiting += "\n  " + c->shown() + entries_of(*c);
      }
    }
    ADD_FAILURE() << "the round neither ended nor settled; still waiting:" << waiting
                  << (fs::is_symlink(fs::symlink_status(box_ / ".QOR_TXN"))
                          ? "\n(.QOR_TXN is a link the hostile client made)"
                          : "")
                  << "\n"
                  << server->out();
  }
  given_up_ = given_up_ || !settled;
  const int code = server->wait({}) >= 0 ? server->wait({}) : server->stop();
  EXPECT_TRUE(code == 0 || (code == 128 + SIGKILL && !plan.action.empty()))
      << "the server ended with " << code << "\n"
      << server->err();
  server.reset();
  // The clients take what was answered; half of the requests left unanswered are taken back.
  look();
  for (Careful* c : mine) {
    if (platform::entry_exists(c->at(box_, ".IN")) &&
        !platform::entry_exists(c->at(box_, ".OUT")) && below(random, 2) == 0) {
      c->withdrawn = platform::remove_file(c->at(box_, ".IN")).has_value();
    }
  }
  // The hostile client takes its link back, so that the later rounds have folders to tamper with.
  std::error_code ignored;
  if (fs::is_symlink(fs::symlink_status(box_ / ".QOR_TXN"))) fs::remove(box_ / ".QOR_TXN", ignored);
  // A clean server settles what the killed one left; two passes after its start every request
  // in the box has been carried.
  start(server, quiet_environment());
  if (!server) return;
  for (const char* pass : {"a", "b"}) {
    const auto answer = qor::testing::ask_box(box_, fmt::format("S{}{}", round, pass),
                                              qor::testing::request_line("CLERK", "K1", "V"));
    EXPECT_TRUE(answer && cp866_to_string(*answer).find(kServerBanner) != std::string::npos)
        << "a plain V is not answered after the round\n"
        << server->out();
    (void)platform::remove_file(box_ / fmt::format("S{}{}.OUT", round, pass));
  }
  look();
  for (const Careful* c : mine) {
    EXPECT_TRUE(may_wait(*c)) << c->shown() << " still waits, neither answered nor set aside"
                              << entries_of(*c);
  }
  expect_no_watch_outside(*server);
  expect_none_waited_for_a_writer(mine);
  EXPECT_EQ(server->stop(), 0) << server->err();
}

TEST_F(SeededHostileBox, CarefulClientsKeepTheirAnswersAndTheBaseItsShape) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  for (int round = 0; round < rounds_; ++round) {
    SCOPED_TRACE(fmt::format("seed {} round {} (QOR_HOSTILE_SEED={} QOR_HOSTILE_ROUNDS={})", seed_,
                             round, seed_, round + 1));
    run_round(round);
    if (HasFatalFailure()) return;
    // Also after a round cut short: what it left is checked all the same.
    check_round(round);
    if (given_up_) return;
  }
}

}  // namespace
}  // namespace qor
