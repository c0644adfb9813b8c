// qor-make-sample-base <datadir>: writes the sample base of this year (tools/sample_base: the
// description of tools/sample_base/base made as qor-make-base makes it, and its journal) into the
// folder, which must be absent or empty, for trying the server by hand, and says which options
// to serve it with.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/time.hpp"
#include "sample_base/sample_base.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Использование: qor-make-sample-base <datadir>\n", stderr);
    return 1;
  }
  const std::string dir = argv[1];
  const auto written = qor::write_sample_base(dir, qor::platform::local_time_now());
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  std::string options;
  for (const std::string_view option : qor::kSampleServerOptions) {
    options += " ";
    options += option;
  }
  std::printf(
      "Пример базы записан в %s: пользователи ADMIN (ключ ADM) и CLERK (ключ K1), "
      "операций %zu, форма OSTATKI, помощь ? и файл freeacnt; проводки хранятся и как ta-факты "
      "для стандартных отчетов (сервер запускать с%s).\n",
      dir.c_str(), *written, options.c_str());
  return 0;
}
