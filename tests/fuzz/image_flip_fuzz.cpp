// Fuzz target of the base image as the server takes it at start-up: a real image of a small base
// (written once per process by the production writer, after a cold rebuild) is changed as the
// input says and put in place of the image, and a dispatcher is started on it.
//
// Input: one byte of flags (bit 0: make the closing checksum right again after the changes),
// then changes of three bytes each: a little-endian u16 position (taken modulo the image's
// length) and a byte that is XORed into the image there.
//
// The image as written must be refused whenever a byte of it differs, and when nothing differs
// it must serve the balances of the cold start. With the checksum made right, whatever is taken
// must go on serving: an operation of another month (whose rebuild switches every account and
// cross cell from the month it holds) and E over every kind of balance, without an abort.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "server/engine_run.hpp"
#include "server/image_handover.hpp"
#include "shared/encoding.hpp"
#include "shared/image/base_image.hpp"
#include "support/image_seal.hpp"

namespace {

namespace fs = std::filesystem;
using qor::BasicDispatcher;
using qor::Bytes;

const std::vector<std::string> kExpressions = {
    "[BA('10.1',1)]",         "[EA('10.1',11)]",       "[OD('10.1',1,11)]",
    "[OK('20.1',1,11)]",      "[EA(20,11)]",           "[BA(20,11)]",
    "[AP('10.1','20.1',11)]", "[MP('20.1','10.1',4)]", "[EP('10.1',1,11)]"};

Bytes extrd_record(std::string_view text) {
  Bytes record(256, 0);
  const Bytes bytes = qor::to_cp866_bytes(text);
  record[0] = static_cast<qor::Byte>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), record.begin() + 1);
  return record;
}

void require(bool ok) {
  if (!ok) std::abort();
}

BasicDispatcher dispatcher_of(const fs::path& dir) {
  auto knowledge = qor::load_knowledge(dir, 11);
  require(knowledge.has_value());
  auto built = qor::build_basic_dispatcher(dir, knowledge->users, knowledge->counts.accounts,
                                           knowledge->cas_tree, {2024, 11, 15});
  require(built.has_value());
  qor::set_working_date(*built, qor::server_fixed_date(2024, 11, 15));
  return std::move(*built);
}

std::vector<std::string> answer(BasicDispatcher& d, const std::string& directive) {
  qor::RequestHeader header;
  header.user_name = "CLERK";
  header.user_key = "K1";
  header.directive = directive;
  auto answered = qor::dispatch_request(d, qor::directive_table(),
                                        qor::directive_request(d.knowledge.users, header));
  require(answered.has_value());
  return answered->lines;
}

std::vector<std::string> balances(BasicDispatcher& d) {
  std::vector<std::string> lines;
  for (const std::string& expression : kExpressions) {
    const std::vector<std::string> got = answer(d, "E " + expression);
    lines.insert(lines.end(), got.begin(), got.end());
  }
  return lines;
}

struct SavedFile {
  fs::path path;
  Bytes bytes;
  fs::file_time_type time;
};

// The base, its image and the cold start's balances, made once per process.
struct Base {
  fs::path dir;
  Bytes image;
  std::vector<std::string> cold;
  std::vector<SavedFile> files;

  Base() {
    std::string pattern = (fs::temp_directory_path() / "qor-image-flip-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    dir = fs::path(pattern) / "data";
    qor::TestBase base;
    base.year = 2024;
    base.users = {{"CLERK", "K1", {"E", "P", "T ·ALL·"}}};
    base.accounts = {{"10", "Касса", 0.0, {{"10.1", "Рубли", 3.5, {}}}},
                     {"20", "Банк", 0.0, {{"20.1", "Счет", 8.0, {}}}}};
    base.operation_kinds = {qor::cas_kind("K1", {"10.1 20.1"}), qor::cas_kind("K2", {"20.1 10.1"})};
    for (int i = 0; i < 12; ++i) {
      base.operations.push_back(
          {1 + i % 11, 1 + i, {i % 2 == 0 ? "K1" : "K2"}, 1.5 * (i + 1), "оп", "КЛ", 0});
    }
    require(qor::write_test_base(base, dir).has_value());
    require(
        qor::platform::write_file(dir / "FACTS.B", qor::to_cp866_bytes("01.02.2023\nN=12.5\n\n"))
            .has_value());
    require(qor::platform::write_file(dir / "EXTRA.B", qor::to_cp866_bytes("КУРС N=91.5\n"))
                .has_value());
    require(
        qor::platform::write_file(dir / "EXTRD.DAT", extrd_record("A1 N= 5.00000000000000e+000"))
            .has_value());
    BasicDispatcher first = dispatcher_of(dir);
    require(qor::rebuild_balance_for_request(first, {}).has_value());
    cold = balances(first);
    require(qor::save_base_image(first).outcome == qor::ImageSave::kWritten);
    image = *qor::platform::read_file(image_path());
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path() != image_path()) {
        files.push_back(
            {entry.path(), *qor::platform::read_file(entry.path()), entry.last_write_time()});
      }
    }
  }
  ~Base() {
    std::error_code ignored;
    fs::remove_all(dir.parent_path(), ignored);
  }
  fs::path image_path() const { return dir / "_BASEIMG_.QOR"; }

  // What an operation changed is put back with its time, so the next image still fits the base.
  void put_back() const {
    for (const SavedFile& f : files) {
      if (qor::platform::read_file(f.path).value_or(Bytes()) != f.bytes) {
        require(qor::platform::write_file(f.path, f.bytes).has_value());
      }
      fs::last_write_time(f.path, f.time);
    }
  }
};

const Base& base() {
  static const Base made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Base& b = base();
  Bytes bytes = b.image;
  const bool reseal = size > 0 && (data[0] & 1) != 0;
  for (std::size_t at = 1; at + 3 <= size; at += 3) {
    const std::size_t position = (data[at] | (std::size_t{data[at + 1]} << 8)) % bytes.size();
    bytes[position] ^= data[at + 2];
  }
  if (reseal) qor::testing::reseal_image(bytes);
  require(qor::platform::write_file(b.image_path(), bytes).has_value());
  BasicDispatcher d = dispatcher_of(b.dir);
  const qor::ImageRestore restored = qor::restore_base_image(d);
  (void)qor::platform::remove_file(b.image_path());
  if (restored.outcome != qor::ImageRestore::kLoaded) return 0;
  if (!reseal && bytes != b.image) std::abort();  // a damaged image was taken
  const std::vector<std::string> served = balances(d);
  if (bytes == b.image && served != b.cold) std::abort();  // the sound image serves other balances
  (void)answer(d, "O MC=3 DC=5 7 ·K1·");
  (void)balances(d);
  b.put_back();
  return 0;
}
