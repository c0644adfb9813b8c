// The small directives: W switches the server state (W ON, W OFF, W DOWN, and W FORM, which
// empties the response cache and recompiles the changed forms), I tells who the requester is
// and what the base is, H lists or clears the form response cache, T outlines the tree of
// operation kinds, B asks the running work to stop, V answers the banner and S the statistics
// report (core/dispatcher/statistics.hpp, which owns the counts).
//
// Every refusal is an answer line; only W FORM fails (its rebuild or its recompilation). T answers nothing while the dispatcher has
// no tree of operation kinds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/dispatcher/dispatch.hpp"
#include "platform/time.hpp"

namespace qor {

Status w_directive(DirectiveCall& call);
Status i_directive(DirectiveCall& call);
// I with the local time given.
void i_directive_at(DirectiveCall& call, const platform::DateTime& now);
Status h_directive(DirectiveCall& call);
Status t_directive(DirectiveCall& call);
// B: only an administrator sets the interrupt flag.
Status b_directive(DirectiveCall& call);
Status v_directive(DirectiveCall& call);
Status s_directive(DirectiveCall& call);

// One cached form answer as directive H lists it.
struct CacheListingEntry {
  std::string file_name;
  std::string key;
  std::uint64_t directive_pos = 0;  // 1-based position of the directive inside the key
  std::int64_t ticks = 0;
  bool valid = false;
};
// The listing of H: title, one line per entry, an empty line and the summary.
std::vector<std::string> cache_listing_lines(std::span<const CacheListingEntry> entries);

}  // namespace qor
