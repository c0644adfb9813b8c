// Form sources on disk: plain text files of the base read into Cp866 text lines, form sources
// with the recognition of enciphered forms, single Cp866 lines written with CR LF, the request
// programs written for a run, and the two operations that read and compile one source file.
// Failures are the file system's errors, or the refusal of an enciphered form.
//
// The cipher of enciphered forms is not known to this server: the decryption routine recognises
// such a file and says what is wrong with it, but it can never give back the plain form.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/file_names.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/lang/program/compiler.hpp"

namespace qor {

// The program of a request (C, G): every line's raw bytes followed by CR LF (none: an empty file),
// written under a name of its own in the server's private folder of the data directory (made
// when missing), so that no later listing of the base sees it as a form. The caller removes the
// file after its compile or run (remove_request_program).
Result<std::filesystem::path> write_request_program(const std::filesystem::path& data_dir,
                                                    const std::optional<std::vector<Bytes>>& lines);
void remove_request_program(const std::filesystem::path& path);

// The whole file as Cp866 text lines (cut at 0x1A, CR LF taken as LF); the file system's error
// unchanged.
Result<std::vector<std::string>> read_text_file(const std::filesystem::path& path);

// The routine that turns the complete bytes of an enciphered form into its plain bytes, or an
// error text.
using FormDecryptRoutine = std::expected<Bytes, std::string> (*)(BytesView bytes);

// Fills the process-wide slot once; later calls change nothing.
void install_form_decrypt_hook(FormDecryptRoutine routine);
// The installed routine; null before the first dispatcher is built.
FormDecryptRoutine form_decrypt_hook();

// True when the four bytes right after the first LF are "EN..".
bool is_enciphered_form(BytesView bytes);

// The decryption routine the dispatcher installs. It checks what it can of the enciphered file
// (the mark and the header line) and answers each fault with its text; a file that passes is
// answered "Форма зашифрована (ENIGMA): расшифровка недоступна.", because
// the cipher is not known.
std::expected<Bytes, std::string> read_enigma_rpt(BytesView bytes);

// The Cp866 text lines of a form file. A file whose second line begins with "EN.." is handed to
// the decryption routine; without one it is refused.
Result<std::vector<std::string>> read_form_source(const std::filesystem::path& path);

// Appends the text in Cp866 ("?" for characters it lacks) and CR LF.
void write_cp866_line(Bytes& out, std::string_view text);

// Reads and compiles a form source in form mode with the account checker (may be null), the
// profile record (may be null) and the options, and stamps the program with the path. A read
// failure is a CompileError at line 0, position 0 with the failure's text.
CompileResult compile_source_file(const std::filesystem::path& path, const AccountChecker* checker,
                                  const std::shared_ptr<ProfileData>& profile,
                                  const CompileOptions& options = {});
// The same in plain mode, without checker or profile: libraries and posting program files.
CompileResult compile_source_file_bare(const std::filesystem::path& path);

}  // namespace qor
