// The argument of a J directive: parsed and run over a journal of no operations, for a user who
// may see everyone's and for one who may see only his own; the listing as texts and as the bytes
// directive J writes must agree.
#include <cstdlib>

#include "core/journal/query.hpp"
#include "fuzz_support.hpp"
#include "shared/base/journal_database.hpp"

namespace {

struct Journal {
  qor::OperationIndex index;
  qor::RightsTable rights;
};

const Journal& journal() {
  static const Journal made = [] {
    Journal j;
    const auto dir = std::filesystem::temp_directory_path() / "qor-fuzz-journal";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto index = qor::build_operation_index(dir, 2024);
    if (index) j.index = std::move(*index);
    const std::string_view text = "ADMIN K1\r\n U\r\n J ALL\r\nCLERK K2\r\n J CLERK\r\n";
    auto rights = qor::parse_rights(
        qor::BytesView(reinterpret_cast<const qor::Byte*>(text.data()), text.size()), 3);
    if (rights) j.rights = std::move(*rights);
    return j;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Journal& j = journal();
  qor::JournalQueryContext context;
  context.index = &j.index;
  context.rights = &j.rights;
  context.year = 2024;
  context.month = 3;
  context.day = 5;
  context.amount_separators = size % 2 == 0;
  const std::string_view text = qor::fuzz::input_text(data, size);
  for (const qor::UserRights& user : j.rights) {
    (void)qor::parse_journal_query(context, text, user);
    qor::WorkMeter unmetered;
    auto listing = qor::journal_query(context, text, user, unmetered);
    // Directive J writes the same listing straight as bytes: both must give the same answer.
    qor::DirectiveAnswer texts;
    if (listing) qor::answer_extend(texts, std::move(*listing));
    qor::DirectiveAnswer direct;
    if (qor::journal_query_answer(context, text, user, direct).has_value() != listing.has_value()) {
      std::abort();
    }
    qor::Bytes expected;
    qor::Bytes written;
    qor::write_answer_bytes(texts, expected);
    qor::write_answer_bytes(direct, written);
    if (written != expected) std::abort();
  }
  return 0;
}
