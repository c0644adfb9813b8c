// qor-make-base DESCRIPTION DIR [--files FOLDER]: writes the base of a description (UTF-8 text,
// docs/BASE-FORMAT.md) into DIR, which must be absent or empty; the forms, libraries and help
// texts it names come from FOLDER (by default the description's own folder, help texts from its
// folder HELP). qor-make-base --describe DIR prints the description of the base in DIR. A mistake
// is told as "DESCRIPTION:LINE: what is wrong", nothing is written, and the exit code is 1;
// warnings go to standard error and the base is written.
#include "base_description/make_base.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base_description/describe_base.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace {

constexpr std::string_view kUsage =
    "Использование: qor-make-base ОПИСАНИЕ КАТАЛОГ [--files КАТАЛОГ_ФАЙЛОВ]\n"
    "               qor-make-base --describe КАТАЛОГ\n";

std::string placed(std::string_view file, std::size_t line) {
  return line == 0 ? fmt::format("{}: ", file) : fmt::format("{}:{}: ", file, line);
}

int describe(const std::filesystem::path& dir) {
  auto described = qor::describe_base(dir);
  if (!described) {
    qor::platform::write_stderr(
        fmt::format("{}: {}\n", qor::platform::path_text(dir), described.error().message));
    return 1;
  }
  qor::platform::write_stdout(described->text);
  if (!described->left_out.empty()) {
    std::string names;
    for (const std::string& name : described->left_out) names += (names.empty() ? "" : ", ") + name;
    qor::platform::write_stderr(fmt::format("В описание не вошло: {}.\n", names));
  }
  return 0;
}

int make(const std::filesystem::path& description, const std::filesystem::path& dir,
         const std::filesystem::path& files) {
  const std::string shown = qor::platform::path_text(description);
  auto bytes = qor::read_user_file(description);
  if (!bytes) {
    qor::platform::write_stderr(fmt::format("{}\n", bytes.error().message));
    return 1;
  }
  const std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto made = qor::make_base(text, qor::folder_file_source(files), dir);
  if (!made) {
    qor::platform::write_stderr(fmt::format(
        "{}{}\nБаза не записана.\n", placed(shown, made.error().line), made.error().message));
    return 1;
  }
  for (const qor::DescriptionError& warning : made->warnings) {
    qor::platform::write_stderr(
        fmt::format("{}предупреждение: {}\n", placed(shown, warning.line), warning.message));
  }
  qor::platform::write_stdout(
      fmt::format("База записана в {}: пользователей {}, счетов {}, видов операций {}, файлов {}.\n"
                  "Запуск: qor-server {} КАТАЛОГ_ОБМЕНА\n",
                  qor::platform::path_text(dir), made->users, made->accounts, made->kinds,
                  made->files.size(), qor::platform::path_text(dir)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--describe") return describe(args[1]);
  if (args.size() == 2 || (args.size() == 4 && args[2] == "--files")) {
    const std::filesystem::path description = args[0];
    std::filesystem::path files =
        args.size() == 4 ? std::filesystem::path(args[3]) : description.parent_path();
    if (files.empty()) files = ".";
    return make(description, args[1], files);
  }
  qor::platform::write_stderr(kUsage);
  return 1;
}
