// The case files of the table-driven tests, found the one way every runner lists them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor::testing {

// Every file below root with the extension, named by its path below root, in byte order so that
// every run lists the cases alike.
std::vector<std::string> case_files(const std::filesystem::path& root, std::string_view extension);

// Every folder below root that holds a file of that name, named by its path below root, in byte
// order.
std::vector<std::string> case_folders(const std::filesystem::path& root,
                                      std::string_view file_name);

}  // namespace qor::testing
