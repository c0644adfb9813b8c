// Every benchmark program sets the allocator as the server's main() does (2 MiB pages), so that
// fresh memory costs a benchmark what it costs the server, floors included.
#include <mimalloc.h>

namespace {

const bool large_pages = [] {
  mi_option_enable(mi_option_large_os_pages);
  return true;
}();

}  // namespace
