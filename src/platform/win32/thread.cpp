// Win32 implementation of platform/thread.hpp and platform/process.hpp. SetThreadDescription is
// looked up at run time: systems before Windows 10 1607 lack it, and a name is only a courtesy.
#include "platform/thread.hpp"

#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/win32/text.hpp"
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

namespace qor::platform {
namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription set_description() {
  static const SetDescription function = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
                                   ::GetProcAddress(kernel, "SetThreadDescription")));
  }();
  return function;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  if (const SetDescription set = set_description()) {
    set(::GetCurrentThread(), win32::utf8_to_wide(cut_thread_name(name)).c_str());
  }
}

std::int64_t current_process_id() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    return argc <= 0 ? std::vector<std::string>{} : std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win32::wide_to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace qor::platform
