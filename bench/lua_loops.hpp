// The loops of the form language compared with Lua 5.4: each in the form language and as
// `lua5.4 -e` takes it with global variables, and what the form's run leaves in its variable of the
// result. interpreter_bench runs them in the process, server_loops_bench as G requests.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

struct LuaLoop {
  std::vector<std::string> form;
  const char* lua;
  char c1;
  char c2;
  double result;
};

// A numeric loop.
inline const LuaLoop kNumericLoop = {
    {"s = 0", "for i = 1 to 5000000", "s = s + 1", "endfor"},
    "s = 0 for i = 1, 5000000 do s = s + 1 end",
    'S',
    '?',
    5000000,
};

// A loop that calls a built-in and joins a text.
inline const LuaLoop kBuiltinLoop = {
    {"n = 0", "for i = 1 to 1000000", "t = [CH(65 + i % 26)] + 'x'", "n = n + [LENGTH t]",
     "endfor"},
    "n = 0 for i = 1, 1000000 do t = string.char(65 + i % 26) .. 'x' n = n + #t end",
    'N',
    '?',
    2000000,
};

inline const LuaLoop& lua_loop(std::int64_t which) {
  return which == 0 ? kNumericLoop : kBuiltinLoop;
}

inline bool lua_missing() { return std::system("command -v lua5.4 > /dev/null 2>&1") != 0; }

// One `lua5.4 -e` process of the loop, timed; a negative time when it failed.
inline double lua_run_seconds(const LuaLoop& loop) {
  const std::string command = std::string("lua5.4 -e \"") + loop.lua + "\"";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1.0;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// The body of a benchmark that times `lua5.4 -e` processes of the loop its argument names (0
// numeric, 1 built-in), in manual time; skipped when Lua is missing or fails.
inline void time_lua_loop(benchmark::State& state) {
  if (lua_missing()) {
    state.SkipWithError("lua5.4 is not installed: no comparison");
    return;
  }
  for (auto _ : state) {
    const double took = lua_run_seconds(lua_loop(state.range(0)));
    if (took < 0) {
      state.SkipWithError("lua5.4 failed");
      return;
    }
    state.SetIterationTime(took);
  }
}

}  // namespace bench
