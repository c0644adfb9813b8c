// Fuzz target of the base image loader: the bytes are read as a whole image against an empty
// data directory (whose base file list is the twelve absent entries, so a matching header reaches
// the body) and, separately, as a body alone. Whatever the bytes, the loader must end with a
// result or an error: no crash, no allocation that a count or length in the bytes asks for
// without the bytes to back it, and trees left as they were unless the image was taken.
//
// Seeds are in corpus/base_image/. Built with clang's -fsanitize=fuzzer; not part of the normal
// build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "shared/banner.hpp"
#include "shared/image/base_image.hpp"

namespace {

const std::filesystem::path& empty_data_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path made = std::filesystem::temp_directory_path() /
                                 ("qor-image-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    return made;
  }();
  return dir;
}

qor::AccountTree one_account_tree() {
  qor::AccountNode root;
  root.parent = 0;
  return qor::AccountTree(std::vector<qor::AccountNode>{root});
}

qor::CasTree one_node_kinds() { return qor::CasTree(std::vector<qor::CasNode>{qor::CasNode{}}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qor::BytesView bytes(data, size);
  {
    qor::BaseImageReader reader(bytes);
    (void)qor::decode_base_image(reader);
  }
  qor::AccountTree accounts = one_account_tree();
  qor::CasTree kinds = one_node_kinds();
  const qor::Bytes root_before = accounts.node(0).record.to_bytes();
  const qor::BaseImageStamp stamp{qor::kServerBanner, {2024, 11, 15}, std::nullopt};
  qor::BaseImageReader reader(bytes);
  auto load = qor::load_base_image_from(reader, empty_data_dir(), stamp, accounts, kinds);
  if (!(load && std::holds_alternative<qor::LoadedBaseImage>(*load)) &&
      accounts.node(0).record.to_bytes() != root_before) {
    std::abort();  // a refused image changed the chart
  }
  return 0;
}
