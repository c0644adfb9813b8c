/*
 * Moves form sources between disk, text lines and compiled programs. Both compile functions read
 * through read_form_source, which looks for the mark of an enciphered file, sends such a file
 * through the installed decryption routine and decodes the plain bytes from Cp866. The routine
 * sits in a process-wide slot that has to be filled before enciphered files can be passed on.
 * Request programs go the other way: raw lines are written to a file of their own, which the
 * caller later removes.
 */
#include "shared/forms/form_sources.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "shared/encoding.hpp"

namespace qor {

namespace {

constexpr std::string_view kEncipheredMark = "EN..";
constexpr std::string_view kNoDecryption = "Форма зашифрована (ENIGMA): расшифровка недоступна.";
constexpr std::string_view kNotEnciphered = "RPT-файл не зашифрован ENIGMA.";
constexpr std::string_view kDamagedHeader = "Повреждён заголовок зашифрованного RPT-файла.";

// Atomic because the slot is read without a lock; the once flag guards only the writing.
std::atomic<FormDecryptRoutine> g_decrypt{nullptr};
std::once_flag g_decrypt_once;

Bytes request_program_bytes(const std::optional<std::vector<Bytes>>& lines) {
  Bytes content;
  if (lines) {
    std::size_t size = 0;
    for (const Bytes& line : *lines) size += line.size() + 2;
    // Two more bytes per line for CR LF: lines of 3 and 0 bytes need 5 + 2 = 7.
    content.reserve(size);
    for (const Bytes& line : *lines) {
      content += line;
      content += Byte{'\r'};
      content += Byte{'\n'};
    }
  }
  return content;
}

}  // namespace

Result<std::filesystem::path> write_request_program(const std::filesystem::path& data_dir,
                                                    const std::optional<std::vector<Bytes>>& lines) {
  // One engine thread writes these; the counter keeps two runs of one process apart and the
  // process id two servers that once shared the folder.
  static std::uint64_t counter = 0;
  const std::filesystem::path folder = data_dir / std::string(kRequestProgramDir);
  if (auto made = platform::create_directories(folder); !made) return std::unexpected(made.error());
  const std::filesystem::path path =
      folder / fmt::format("G{}-{}.RPT", platform::current_process_id(), ++counter);
  const Bytes content = request_program_bytes(lines);
  if (auto written = platform::write_file(path, BytesView(content)); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

void remove_request_program(const std::filesystem::path& path) {
  (void)platform::remove_file(path);  // a leftover is overwritten by a later name, never listed
}

Result<std::vector<std::string>> read_text_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // No check for the enciphered mark here, so this is for plain text files; form sources go
  // through read_form_source.
  return cp866_to_lines(*bytes);
}

void install_form_decrypt_hook(FormDecryptRoutine routine) {
  // A later call with another routine is ignored without notice: the first one stays for the life
  // of the process.
  std::call_once(g_decrypt_once, [routine] { g_decrypt.store(routine); });
}

FormDecryptRoutine form_decrypt_hook() { return g_decrypt.load(); }

bool is_enciphered_form(BytesView bytes) {
  const std::size_t lf = bytes.find(Byte{'\n'});
  // In "TITLE\r\nEN..x" the LF is at index 6 and the mark is looked for from index 7. With the LF
  // as the last byte the rest is empty and the answer is false.
  return lf != BytesView::npos && as_chars(bytes.substr(lf + 1)).starts_with(kEncipheredMark);
}

std::expected<Bytes, std::string> read_enigma_rpt(BytesView bytes) {
  if (!is_enciphered_form(bytes)) return std::unexpected(std::string(kNotEnciphered));
  // The check above has proved that a first LF exists, so adding 1 to its index is valid.
  const std::size_t header_start = bytes.find(Byte{'\n'}) + 1;
  const std::size_t header_end = bytes.find(Byte{'\n'}, header_start);
  // The header line must be complete and carry something after the mark.
  if (header_end == BytesView::npos) return std::unexpected(std::string(kDamagedHeader));
  BytesView header = bytes.substr(header_start, header_end - header_start);
  // The CR must go before the length is tested: "EN..\r" has 5 bytes and would pass as a header
  // with content, though only the 4 of the mark remain.
  if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  if (header.size() <= kEncipheredMark.size()) return std::unexpected(std::string(kDamagedHeader));
  // The block after the header cannot be checked without knowing the cipher's layout.
  return std::unexpected(std::string(kNoDecryption));
}

Result<std::vector<std::string>> read_form_source(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!is_enciphered_form(*bytes)) return cp866_to_lines(*bytes);
  // Loaded once, so the null test and the call below see the same routine.
  const FormDecryptRoutine routine = form_decrypt_hook();
  if (routine == nullptr) return fail(std::string(kNoDecryption), ErrorKind::kInvalidData);
  auto plain = routine(*bytes);
  if (!plain) return fail(std::move(plain.error()), ErrorKind::kInvalidData);
  return cp866_to_lines(*plain);
}

void write_cp866_line(Bytes& out, std::string_view text) {
  string_to_cp866(text, out);
  out += Byte{'\r'};
  out += Byte{'\n'};
}

CompileResult compile_source_file(const std::filesystem::path& path, const AccountChecker* checker,
                                  const std::shared_ptr<ProfileData>& profile,
                                  const CompileOptions& options) {
  auto lines = read_form_source(path);
  // Only the message survives; the kind of the file error is not carried into the CompileError.
  if (!lines) return std::unexpected(CompileError{lines.error().message, 0, 0});
  auto program = compile_coefficient(std::move(*lines), kFormMode, checker, profile, options);
  // A failed result holds no program to stamp.
  if (program) stamp_source_file(*program, path);
  return program;
}

CompileResult compile_source_file_bare(const std::filesystem::path& path) {
  // Read like a form, so an enciphered library goes to the decryption routine as well.
  auto lines = read_form_source(path);
  if (!lines) return std::unexpected(CompileError{lines.error().message, 0, 0});
  auto program = compile_coefficient(std::move(*lines), kPlainMode, nullptr);
  if (program) stamp_source_file(*program, path);
  return program;
}

}  // namespace qor
