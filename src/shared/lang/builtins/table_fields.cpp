// TF and UF publish lists through EXTRD.DAT instead of printing them: TF the outline of the
// operation kinds a user may use (tf.1.., tfb.1.., tf.N), UF the users with their rights or the
// users and the journal months (uf.1.., uf.N). Keys of users are never written: EXTRD.DAT is
// read by any program (GED) and lies open in the data directory; for the same reason a program a
// client sends gets from UF and TF only what U answers its requester (RunReach::users_as_u): his
// own rights, and the outline of his own branches whatever user TF names, since U refuses him
// another's. Their work grows with the base (the users, the tree of the operation kinds) and each
// record is a write of the file, so the search of the users and the outline are charged to the
// run's meter before they are made, and every record as it is written (the run's EXTRD writes).
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/rights.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor::builtin_body {
namespace {

using Write = std::expected<void, std::string>;

constexpr std::string_view kMonthMark = "■";

// The requester's own rights in words, written as the lines of one user of the full listing are:
// uf.1, uf.2, ..., then uf.N with their count, which is the result.
CallResult list_own_rights(BuiltinContext& context, const UserRights& requester) {
  const std::uint64_t month = std::min<std::uint64_t>(context.request().work_month, 12);
  const std::vector<std::string> lines = own_rights_lines(requester, static_cast<int>(month));
  // The lines are bounded by the rights file's lists; what is made of them is charged by its
  // bytes, each record again as it is written.
  std::size_t made = 0;
  for (const std::string& line : lines) made += line.size();
  if (!context.work_meter().charge(made)) return call_error("");
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (Write w = context.extrd_write(fmt::format("uf.{}", k + 1), lines[k], kNoNumber); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  const auto n = static_cast<double>(lines.size());
  if (Write w = context.extrd_write("uf.N", "", n); !w)
    return std::unexpected(std::move(w.error()));
  return ExprValue(n);
}

}  // namespace

CallResult tf(BuiltinContext& context, BuiltinArgs args) {
  auto who = text_arg(args, 0);
  if (!who) return std::unexpected(std::move(who.error()));
  auto extrd = context.ensure_extrd();
  if (!extrd) return std::unexpected(std::move(extrd.error()));
  std::uint64_t* count = context.stores().tf_count.get();
  const double last = count != nullptr ? static_cast<double>(*count) : 0.0;
  const RightsTable* users = context.stores().rights_table;
  if (*extrd == nullptr || context.stores().cas_tree == nullptr || users == nullptr) {
    return ExprValue(last);
  }
  WorkMeter& meter = context.work_meter();
  std::vector<BranchEntry> branches;
  if (context.reach().users_as_u) {
    const UserRights* requester = context.request().requester;
    if (requester == nullptr) return ExprValue(last);
    branches = requester->branches;
  } else if (eq_ignore_case(*who, "all")) {
    branches.push_back(BranchEntry{"ALL", "", ""});
  } else {
    if (!meter.charge(1 + users->size())) return call_error("");
    const UserRights* user = nullptr;
    for (const UserRights& u : *users) {
      if (eq_ignore_case(u.name, *who)) {
        user = &u;
        break;
      }
    }
    if (user == nullptr) return ExprValue(last);
    branches = user->branches;
  }
  // The outline walks the whole tree.
  if (!meter.charge(4 * context.stores().cas_tree->node_count())) return call_error("");
  std::optional<std::vector<KindOutlineLine>> outline = context.outline_kinds(branches);
  if (!outline) return ExprValue(last);
  for (std::size_t i = 0; i < outline->size(); ++i) {
    const KindOutlineLine& entry = (*outline)[i];
    if (Write w = context.extrd_write(fmt::format("tf.{}", i + 1), entry.line, kNoNumber); !w) {
      return std::unexpected(std::move(w.error()));
    }
    if (!entry.flag) continue;
    const Write w =
        entry.second ? context.extrd_write(fmt::format("tfb.{}", i + 1), *entry.second, kNoNumber)
                     : context.extrd_write(fmt::format("tfb.{}", i + 1), "", 0.0);
    if (!w) return std::unexpected(std::move(w.error()));
  }
  const auto n = static_cast<double>(outline->size());
  if (Write w = context.extrd_write("tf.N", "", n); !w)
    return std::unexpected(std::move(w.error()));
  if (count != nullptr) *count = outline->size();
  return ExprValue(n);
}

CallResult uf(BuiltinContext& context, BuiltinArgs args) {
  auto what = text_arg(args, 0);
  if (!what) return std::unexpected(std::move(what.error()));
  // The text of the base's own programs (stored forms, posting) is the administrator's, and an
  // administrator is shown everything by U; any other client's program gets what U answers him.
  const bool own_only = context.reach().users_as_u;
  const UserRights* requester = context.request().requester;
  // Where U refuses ("U:" to a non-administrator, anything to an unknown requester) nothing is
  // opened or written and the count is 0, as wherever UF has nothing to list: a form written for
  // the administrator and his clerks alike goes on, and reads no entry its count does not cover.
  if (own_only && (requester == nullptr || *what == ":")) return ExprValue(0.0);
  auto extrd = context.ensure_extrd();
  if (!extrd) return std::unexpected(std::move(extrd.error()));
  const RightsTable* users = context.stores().rights_table;
  if (*extrd == nullptr || users == nullptr) return ExprValue(0.0);
  if (own_only) return list_own_rights(context, *requester);
  if (*what == ":") {
    const std::optional<std::array<std::int64_t, 12>>& records =
        context.stores().journal_record_counts;
    if (!records) return ExprValue(0.0);
    std::size_t k = 0;
    const auto put = [&](std::string_view text) -> Write {
      ++k;
      return context.extrd_write(fmt::format("uf.{}", k), text, kNoNumber);
    };
    if (Write w = put("U:"); !w) return std::unexpected(std::move(w.error()));
    for (const UserRights& user : *users) {
      if (Write w = put(user.name); !w) return std::unexpected(std::move(w.error()));
    }
    if (Write w = put(""); !w) return std::unexpected(std::move(w.error()));
    const std::optional<std::array<Byte, 12>>& months = context.request().month_rights;
    for (std::size_t m = 0; m < 12; ++m) {
      const bool allowed = months && ((*months)[m] & 1) != 0;
      const std::string line =
          std::string(allowed ? kMonthMark : std::string_view(" ")) + std::to_string((*records)[m]);
      if (Write w = put(line); !w) return std::unexpected(std::move(w.error()));
    }
    return ExprValue(static_cast<double>(k));
  }
  // "+" would list the keys as well; they are left out like for any other argument.
  const RightsValueSink sink = [&](std::string_view key, const std::optional<std::string>& text,
                                   double number) -> Status {
    if (Write w = context.extrd_write(key, text.value_or(""), number); !w) return fail(w.error());
    return {};
  };
  Result<std::size_t> listed = list_user_rights(*users, sink, false);
  if (!listed) return call_error(listed.error().message);
  return ExprValue(static_cast<double>(*listed));
}

}  // namespace qor::builtin_body
