// Directive ?: the help text of a directive letter, or the general one, from HELP of the data
// directory.
#include <fmt/format.h>

#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor {

std::optional<std::string> help_file_name(char32_t topic) {
  if (topic == U'?') return std::string("HELP.HLP");
  const DirectiveEntry* row = find_directive(directive_table(), topic);
  // A row's letter is ASCII: the name is that one character.
  if (row == nullptr || !row->has(kHasHelp)) return std::nullopt;
  return fmt::format("{}.HLP", static_cast<char>(topic));
}

Status help_directive(DirectiveCall& call) {
  const BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const std::string_view rest = trim_leading_blanks(call.args);
  char32_t topic = U'?';
  if (!rest.empty()) {
    std::size_t pos = 0;
    topic = utf8_next(rest, pos);
  }
  if (topic >= U'a' && topic <= U'z') topic = topic - U'a' + U'A';
  const std::optional<std::string> file_name = help_file_name(topic);
  if (!file_name) {
    std::string shown;
    utf8_append(topic, shown);
    answer_add_line(answer, fmt::format("E-04: нет диpективы {}", shown));
    return {};
  }
  const std::filesystem::path path =
      platform::find_path(dispatcher.settings.data_dir, "HELP\\" + *file_name);
  if (!platform::file_info(path)) {
    answer_add_line(answer,
                    fmt::format("E-04: нет файла {}\\HELP\\{}",
                                platform::path_text(dispatcher.settings.data_dir), *file_name));
    return {};
  }
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(bytes.error());
  answer_extend(answer, cp866_to_lines(*bytes));
  return {};
}

}  // namespace qor
