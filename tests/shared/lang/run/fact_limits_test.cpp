// FACT statements that pass a limit of the facts store end the run with the store's message and
// append nothing; the run goes on for a fact at the limit.
#include <gtest/gtest.h>

#include "shared/lang/run/run_case.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/facts_store.hpp"

namespace qor {
namespace {

// "fact zz" and `numbers` values: zz is no listed kind, so every value is kept.
std::string fact_line(std::size_t numbers) {
  std::string line = "fact zz";
  for (std::size_t i = 0; i < numbers; ++i) line += " 1";
  return line;
}

TEST(FactLimits, TooManyValuesEndTheRunAndAppendNothing) {
  struct Case {
    std::size_t numbers;  // the kind name is one more value
    bool accepted;
  };
  const Case cases[] = {{kMaxFactValues - 1, true}, {kMaxFactValues, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.numbers);
    FactsStore facts;
    facts.prototypes = parse_fact_prototypes({});
    RunEnvironment environment;
    environment.stores.facts = &facts;
    VariableTable variables = variable_table_new();
    const RunOutput out =
        testing::run_source({"fact zz 2", fact_line(c.numbers), "n = 1"}, variables, environment);
    EXPECT_EQ(facts.headers.size(), c.accepted ? 2u : 1u);
    EXPECT_EQ(facts.values.size(), c.accepted ? 2u + c.numbers + 1 : 2u);
    EXPECT_EQ(var_get(variables, 'N', '?').number(), c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_FALSE(out.error) << out.error->message;
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->message.starts_with("2:")) << out.error->message;
    EXPECT_TRUE(out.error->message.ends_with("слишком много полей факта")) << out.error->message;
  }
}

}  // namespace
}  // namespace qor
