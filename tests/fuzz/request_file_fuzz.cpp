// A request file as any client may write it: every directive line read and parsed as a request,
// and the program lines after it.
#include "core/box/request_header.hpp"
#include "core/box/request_line_reader.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::RequestReader reader{qor::fuzz::input_bytes(data, size)};
  int lines = 0;
  while (auto line = reader.content.empty() ? std::nullopt : qor::read_request_line(reader)) {
    qor::RequestHeader header = qor::parse_request(*line);
    qor::parse_request_header(header);
    // After a few directive lines the rest is taken as the program of a C directive.
    if (++lines == 3) {
      (void)qor::read_program_lines(reader);
      break;
    }
  }
  return 0;
}
