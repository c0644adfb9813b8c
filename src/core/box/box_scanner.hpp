// The walks over the box and the box scan of long work.
//
// walk_box() collects request files (names ending in a suffix, ASCII case ignored) depth first in
// name order, up to a limit. clean_box() removes every file below a folder and keeps the folders.
// scan_box() answers, while the transport pass cannot run, the requests made only of B
// directives and raises the interrupt flag for a B of a user with the U right; a BoxScanner is the
// object long work calls for it.
//
// Clients write into the box, so nothing found there is trusted: neither walk follows a symbolic
// link (a link is neither descended nor taken as a request; the clean-up removes the link itself),
// only regular files count as requests, and neither goes deeper than kMaxBoxDepth folders below
// the box. Only a failure to list the folder given by the caller is returned by walk_box; a
// sub-folder that cannot be walked goes to the reporter. clean_box never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/rights.hpp"
#include "shared/error.hpp"
#include "shared/stop_flag.hpp"

namespace qor {

using BoxPath = std::filesystem::path;
using Reporter = std::function<void(const std::string& notice)>;

inline constexpr std::string_view kRequestSuffix = ".IN";
inline constexpr std::size_t kRequestsPerPass = 1024;
// The largest request file read, far above any real request (a few lines, or a program of some
// thousand lines): a larger one is set aside unread, so a request never costs more memory.
inline constexpr std::uint64_t kMaxRequestBytes = 16 * 1024 * 1024;
// Folder levels below the box that the walks enter; a deeper folder is reported and skipped.
inline constexpr int kMaxBoxDepth = 16;

// Whether the name ends with the suffix, ASCII letter case ignored (".IN" finds a.in).
bool ends_with_ignoring_case(std::string_view name, std::string_view suffix);

Status walk_box(const BoxPath& folder, std::vector<BoxPath>& found, std::string_view suffix,
                std::size_t limit, const Reporter& reporter = {});

// Removes every file below the folder except the paths in `keep`, adding one to `removed` per
// file removed.
void clean_box(const BoxPath& folder, const Reporter& reporter, std::uint64_t& removed,
               const std::set<BoxPath>& keep = {});

class RequestIntake;

// Answers the requests of the box that hold only B directives, of those `intake` finds whole
// now (one that waits for its quiet interval is left to the transport pass); `notices` hears of
// a request set aside after its answer. Without an intake one of its own is used.
Status scan_box(const BoxPath& box, const RightsTable& users, bool& interrupt_flag,
                RequestIntake* intake = nullptr, const Reporter& notices = {});

struct BoxScanner {
  BoxPath box;
  RightsTable users;  // taken when the scanner is made: a reload makes a new scanner
  StopFlag stop;
  std::shared_ptr<bool> interrupt_flag;
  std::shared_ptr<RequestIntake> intake;  // the transport's; none: one of the scan's own
  Reporter notices;
};

// With the stop flag set: only raises the interrupt flag. Otherwise scan_box.
Status box_scanner_call(BoxScanner& scanner);
// The same, then the scanner is dropped from the slot.
Status box_scanner_call_once(std::shared_ptr<BoxScanner>& slot);

}  // namespace qor
