/*
 * Loads the knowledge of a data directory for the working month, lets the setup replace parts of
 * it and builds a dispatcher from the result. Requests are looked up among the users which that
 * dispatcher holds, so it has to be built first. Answers go through the byte writer and are then
 * decoded for comparison.
 */
#include "support/test_dispatcher.hpp"

#include <utility>

#include "server/engine_run.hpp"
#include "shared/encoding.hpp"

namespace qor::testing {

Result<BasicDispatcher> build_test_dispatcher(const std::filesystem::path& data_dir,
                                              const TestDispatcherSetup& setup) {
  auto knowledge = load_knowledge(data_dir, setup.working_date.month);
  if (!knowledge) return fail(knowledge.error());
  // Only the users are moved out; the counts and the tree of the same knowledge are still read
  // below.
  RightsTable users = setup.users ? *setup.users : std::move(knowledge->users);
  auto built = build_basic_dispatcher(
      data_dir, std::move(users), setup.account_count.value_or(knowledge->counts.accounts),
      setup.kinds ? knowledge->cas_tree : nullptr, setup.working_date);
  // The clock can be set only on a dispatcher that was built; an error passes through as it is.
  if (built && setup.fixed_clock) built->settings.clock = ServerClock::fixed(setup.working_date);
  return built;
}

DirectiveRequest test_request(const BasicDispatcher& dispatcher, std::string user_name,
                              std::string user_key, std::string directive) {
  RequestHeader header;
  header.user_name = std::move(user_name);
  header.user_key = std::move(user_key);
  header.directive = std::move(directive);
  return test_request(dispatcher, std::move(header));
}

DirectiveRequest test_request(const BasicDispatcher& dispatcher, RequestHeader header,
                              std::string client) {
  return directive_request(dispatcher.knowledge.users, std::move(header), std::move(client));
}

std::string answer_text(const DirectiveAnswer& answer) {
  Bytes out;
  write_answer_bytes(answer, out);
  return cp866_to_string(out);
}

}  // namespace qor::testing
