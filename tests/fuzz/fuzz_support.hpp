// What the fuzz targets share: the input as bytes or text, and a scratch folder of the process
// (made once below the system's temporary folder), emptied for every input that uses it.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/bytes.hpp"

namespace qor::fuzz {

inline BytesView input_bytes(const std::uint8_t* data, std::size_t size) {
  return BytesView(data, size);
}

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input's lines, split at LF with a CR before it dropped.
inline std::vector<std::string> input_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// The scratch folder of this process, made empty.
inline const std::filesystem::path& fresh_scratch() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-fuzz-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const char* made = ::mkdtemp(buf.data());
    return std::filesystem::path(made != nullptr ? made : "/tmp/qor-fuzz-scratch");
  }();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::create_directories(root, ec);
  return root;
}

}  // namespace qor::fuzz
