// A dispatcher over a base made by code, for the tests of the directives, the dispatcher, the
// transport and the engine: the base is written by the production writers (write_test_base of
// tools/base_builder), its knowledge read back by the engine's loaders and the dispatcher built
// over it by build_basic_dispatcher; and request lines whose requester is looked up once, as the
// transport does. What a test needs otherwise (its own users, no kinds, a clock that stands
// still) it says in a TestDispatcherSetup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/directive_answer.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "shared/error.hpp"

namespace qor::testing {

struct TestDispatcherSetup {
  YearMonthDay working_date = {2024, 3, 15};
  // The rights table; none: the base's rights file read for the working month.
  std::optional<RightsTable> users = std::nullopt;
  // None: as the engine counts them, the records of the chart (its root among them).
  std::optional<std::uint64_t> account_count = std::nullopt;
  bool kinds = true;         // false: built without operation kinds
  bool fixed_clock = false;  // the clock stands at the working date
};

// The dispatcher over the data directory, or the first error of reading or building it.
Result<BasicDispatcher> build_test_dispatcher(const std::filesystem::path& data_dir,
                                              const TestDispatcherSetup& setup = {});

// The request of a line of the user with this directive; the other header fields as a default
// header holds them.
DirectiveRequest test_request(const BasicDispatcher& dispatcher, std::string user_name,
                              std::string user_key, std::string directive);
// The request of a line with this header sent by `client`.
DirectiveRequest test_request(const BasicDispatcher& dispatcher, RequestHeader header,
                              std::string client = {});

// The answer as its answer file holds it, decoded from Cp866: every line closed by CR LF, the
// pending text last.
std::string answer_text(const DirectiveAnswer& answer);

}  // namespace qor::testing
