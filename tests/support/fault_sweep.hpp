// Helpers of the crash and fault sweeps: the fault plan of a server run (platform/fault_seam.hpp)
// as environment texts, the calls a run counted, and the files of a folder tree byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qor::testing {

struct FaultPlan {
  std::uint64_t at = 0;         // the counted call hit; 0 counts only
  std::string action;           // "kill", "fail" or "hold"
  std::filesystem::path held;   // "hold": made while the server waits at the call, until removed
  std::filesystem::path arm;    // counting starts once this exists; empty: from the start
  std::filesystem::path trace;  // where the counted calls are listed; empty: nowhere
  std::uint64_t kill_at = 0;    // a later counted call that kills, after the action; 0: none
};

// The environment of a server run under the plan. The status file and the log are written on
// timers, never as a step of a request, so they are not counted: the count of a run must not
// depend on how fast the machine is.
std::vector<std::string> fault_environment(const FaultPlan& plan);

// The lines of a trace ("N call path"), in call order; empty when there is none.
std::vector<std::string> read_trace(const std::filesystem::path& trace);

// Every regular file below `dir` (relative path with "/" -> content), except those whose name
// starts with one of `skipped`.
using FileTree = std::map<std::string, std::string>;
FileTree read_tree(const std::filesystem::path& dir, const std::vector<std::string>& skipped = {});

// The base of the data folder `data` as the sweeps compare it: every file byte for byte but what
// the server owns beside the base (the status file and the log, written on timers; the lock file;
// the transaction registry, empty between requests, with its folder of copies, whose copy a
// removal failed to take stays until the next pass prunes it; a G's program file a kill left,
// which no later name is ever; temporaries of a replace a kill left, *.TMP and the compaction's,
// which the next replace writes anew), and the records of EXTRD.DAT in sorted order and without
// its "--UKEY--" record: every start compacts the store and the rebuild appends what it dropped,
// so their order depends on how many starts it has seen, and "--UKEY--" names the last operation
// the latest full rebuild posted, which a restart after the request moves on.
FileTree compared_base(const std::filesystem::path& data);

// The names of the files that differ between two trees (added, removed or changed), for messages.
std::string tree_difference(const FileTree& a, const FileTree& b);

}  // namespace qor::testing
