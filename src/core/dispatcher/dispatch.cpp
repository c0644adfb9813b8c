// The dispatcher of directive lines: picks the handler by the directive's letter, makes the
// checks that belong to the dispatcher itself, answers V, and counts the directive.
#include <fmt/format.h>

#include "core/directives/compile_directive.hpp"
#include "core/directives/eval_directive.hpp"
#include "core/directives/j_directive.hpp"
#include "core/directives/journal_directives.hpp"
#include "core/directives/modify_directives.hpp"
#include "core/directives/read_directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/messages.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"

namespace qor {

Status missing_handler(char32_t letter) {
  std::string name;
  utf8_append(letter, name);
  return fail(fmt::format("нет обработчика директивы {}", name));
}

namespace {

// The checks of A, D, K, O and P before their handler: a blank after the letter, an argument and
// a known requester. Gives the arguments when the handler may run.
std::optional<std::string_view> journal_arguments(BasicDispatcher& dispatcher,
                                                  const DirectiveRequest& request,
                                                  DirectiveAnswer& answer) {
  const std::string_view text = request.header.directive;
  if (text.size() < 2 || text[1] != ' ') {
    answer_add_line(answer, std::string(kWrongCommand));
    return std::nullopt;
  }
  const std::size_t first = text.find_first_not_of(' ', 1);
  if (first == std::string_view::npos) {
    answer_add_line(answer, std::string(kIncompleteCommand));
    return std::nullopt;
  }
  if (find_requester(dispatcher, request) == nullptr) {
    answer_add_line(answer, std::string(kWrongCommand));
    return std::nullopt;
  }
  mark_batch_touched(dispatcher);
  return text.substr(first);
}

Status run_branch(BasicDispatcher& dispatcher, const DirectiveRequest& request, char32_t letter,
                  DirectiveAnswer& answer) {
  switch (letter) {
    case U'A':
    case U'D':
    case U'K':
    case U'O':
    case U'P': {
      const auto args = journal_arguments(dispatcher, request, answer);
      if (!args) return {};
      if (letter == U'D' || letter == U'O' || letter == U'P') {
        const UserRights rights = *find_requester(dispatcher, request);
        if (letter == U'D') return d_directive(dispatcher, *args, rights, answer);
        if (letter == U'O') return o_directive(dispatcher, *args, request.header, rights, answer);
        return p_directive(dispatcher, *args, rights, answer);
      }
      const bool u_right = find_requester(dispatcher, request)->admin != 0;
      if (letter == U'A') return a_directive(dispatcher, *args, u_right, answer);
      k_directive(dispatcher, *args, u_right, answer);
      return {};
    }
    case U'B': {
      const UserRights* requester = find_requester(dispatcher, request);
      if (requester != nullptr && requester->admin != 0) {
        *dispatcher.interrupt_flag = true;
      } else {
        answer_add_line(answer, std::string(kAccessDenied));
      }
      return {};
    }
    case U'V':
      answer_add_line(answer, std::string(kServerBanner));
      return {};
    case U'H':
      h_directive(dispatcher, request, answer);
      return {};
    case U'I':
      i_directive(dispatcher, request, answer);
      return {};
    case U'J':
      return j_directive(dispatcher, request, answer);
    case U'S':
      statistics_report(dispatcher, request, answer);
      return {};
    case U'T':
      return t_directive(dispatcher, request, answer);
    case U'W':
      return w_directive(dispatcher, request, answer);
    case U'L':
      return l_directive(dispatcher, request, answer);
    case U'M':
      m_directive(dispatcher, request, answer);
      return {};
    case U'U':
      return u_directive(dispatcher, request, answer);
    case U'C':
      c_directive(dispatcher, request, answer);
      return {};
    case U'E':
      return e_directive_answer(dispatcher, request, answer);
    case U'?':
      return help_directive(dispatcher, request.header.directive, answer);
    // Missing handler: profile_directive (profiler).
    case U'%':
    // Missing handler: f_directive (forms list and stale balances).
    case U'F':
    // Missing handler: the form and program runs of G and R (form runner).
    case U'G':
    case U'R':
      return missing_handler(letter);
    case U'Q':
      return q_directive(dispatcher, request, answer);
    default:
      answer_add_line(answer, std::string(kWrongCommand));
      return {};
  }
}

}  // namespace

Result<DirectiveAnswer> dispatch_request(BasicDispatcher& dispatcher,
                                         const DirectiveRequest& request) {
  DirectiveAnswer answer;
  const std::string_view text = request.header.directive;
  if (text.empty()) return answer;
  const char32_t letter = directive_letter(text);
  if (dispatcher.w_on != 0 && letter != U'W') {
    answer_add_line(answer, "E-94: сеpвеp находится в состоянии W ON");
    return answer;
  }
  const std::int64_t start_ticks = statistics_ticks(dispatcher.statistics);
  if (auto status = run_branch(dispatcher, request, letter, answer); !status) {
    return fail(status.error());
  }
  std::size_t rest = 0;
  utf8_next(text, rest);
  record_request(dispatcher.statistics, dispatcher.users, request.header.user_name,
                 request.header.user_key, letter, text.substr(rest), start_ticks);
  return answer;
}

}  // namespace qor
