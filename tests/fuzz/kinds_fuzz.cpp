// CAS.RUL, the tree of operation kinds: read, walked, and its posting descriptions compiled
// against an empty data directory.
#include "fuzz_support.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/posting/cas_tree_compiler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tree = qor::read_cas_tree(qor::fuzz::input_bytes(data, size));
  if (!tree) return 0;
  (void)qor::cas_preorder(*tree);
  qor::CasTreeCompiler compiler;
  compiler.data_dir = qor::fuzz::fresh_scratch();
  if (tree->node_count() > 0) qor::compile_tree(compiler, *tree, 0);
  return 0;
}
