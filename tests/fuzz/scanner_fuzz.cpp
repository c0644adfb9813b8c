// The box as clients fill it: each input line "path<TAB>content" makes a file below a scratch
// box (folders made on the way, names kept inside the box), then the box is walked for requests,
// scanned for B requests and cleaned.
#include <set>

#include "core/box/box_scan.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "fuzz_support.hpp"
#include "platform/fs.hpp"
#include "shared/base/rights.hpp"

namespace {

// The path of an input line below the box, or nothing when it would leave it.
std::optional<std::filesystem::path> inside(const std::filesystem::path& box, std::string_view text) {
  std::filesystem::path path = box;
  std::size_t start = 0;
  int parts = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.size() > 64 || ++parts > 20) {
      return std::nullopt;
    }
    path /= std::string(part);
    start = end + 1;
  }
  return path;
}

const qor::RightsTable& users() {
  static const qor::RightsTable table = [] {
    const std::string_view text = "ADMIN K1\r\n U\r\nCLERK K2\r\n P\r\n";
    auto parsed = qor::parse_rights(
        qor::BytesView(reinterpret_cast<const qor::Byte*>(text.data()), text.size()), 3);
    return parsed ? *parsed : qor::RightsTable();
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& box = qor::fuzz::fresh_scratch();
  // Watched before the files are written, as the server's box is: they are then known whole.
  qor::RequestIntake intake;
  intake.watch(box);
  int files = 0;
  for (const std::string& line : qor::fuzz::input_lines(qor::fuzz::input_text(data, size))) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const auto path = inside(box, std::string_view(line).substr(0, tab));
    if (!path || ++files > 64) continue;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    (void)qor::platform::write_file(*path, std::string_view(line).substr(tab + 1));
  }
  std::vector<qor::BoxPath> found;
  (void)qor::walk_box(box, found, qor::kRequestSuffix, qor::kRequestsPerPass, [](const std::string&) {});
  qor::Interrupt interrupt;
  qor::BoxScanMemory memory;
  (void)qor::scan_box(box, users(), interrupt, memory, &intake);
  std::uint64_t removed = 0;
  qor::clean_box(box, [](const std::string&) {}, removed);
  return 0;
}
