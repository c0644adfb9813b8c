/*
 * Hands out the sample's files from memory, makes a base of them with make_base and then adds
 * journal operations, in that order, because make_base accepts only an absent or empty folder.
 */
#include "sample_base/sample_base.hpp"

#include <fmt/format.h>

#include "base_builder/base_builder.hpp"
#include "base_description/description_text.hpp"
#include "sample_base/sample_files.hpp"

namespace qor {

BaseFileSource sample_file_source() {
  return [](std::string_view relative) -> Result<Bytes> {
    for (const SampleFile& file : kSampleBaseFiles) {
      // Names ignore ASCII letter case, as a folder of the base does.
      if (description_text::ascii_upper(file.name) == description_text::ascii_upper(relative)) {
        // The caller gets its own copy of the bytes.
        return Bytes(reinterpret_cast<const Byte*>(file.bytes.data()), file.bytes.size());
      }
    }
    return fail(fmt::format("нет файла {} в примере базы", relative), ErrorKind::kNotFound);
  };
}

Result<std::size_t> write_sample_base(const std::filesystem::path& data_dir,
                                      const platform::DateTime& today) {
  // One source serves twice: for the description here and for the files it names inside make_base.
  const BaseFileSource source = sample_file_source();
  auto description = source(kSampleDescriptionName);
  if (!description) return fail(description.error());
  const std::string text(reinterpret_cast<const char*>(description->data()), description->size());
  auto made = make_base(text, source, data_dir);
  if (!made) {
    return fail(
        fmt::format("{}:{}: {}", kSampleDescriptionName, made.error().line, made.error().message));
  }
  TestBase journal;
  journal.year = today.year;
  journal.stamp_month = today.month;
  journal.stamp_day = today.day;
  // The current month gets all three operations whatever today's day is: on April 5 the loop makes
  // 12, the one of April 20 included.
  for (int month = 1; month <= today.month; ++month) {
    journal.operations.push_back({month, 3, {"Касса", "Приход"}, 500.0, "Из банка", "ADMIN", 0});
    journal.operations.push_back({month, 10, {"Касса", "Расход"}, 120.0, "Материалы", "CLERK", 0});
    journal.operations.push_back({month, 20, {"Банк", "Оплата"}, 800.0, "Поставщику", "ADMIN", 0});
  }
  auto keys = write_test_operations(journal, data_dir);
  if (!keys) return fail(keys.error());
  return keys->size();
}

}  // namespace qor
