// DET: the determinant of an n by n matrix held row by row in elements 1 .. n*n of a one-letter
// array, by Gaussian elimination with partial pivoting on a flat copy. Reads the array without
// creating it; a text element gives the text "string" instead of a determinant. Its work grows
// with the cube of n (a second or so for n = 1000), so every row it reduces is charged to the
// run's meter.
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"

namespace qor::builtin_body {
namespace {

using namespace builtin_text;

constexpr std::int64_t kMaxSize = 1000;
// A pivot this small counts as zero.
constexpr double kZeroPivot = 1e-50;

// The determinant; none when the meter ends the work.
std::optional<double> determinant(std::vector<double>& m, std::size_t n, WorkMeter& meter) {
  double d = 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot_row = k;
    double best = std::fabs(m[k * n + k]);
    for (std::size_t i = k + 1; i < n; ++i) {
      double candidate = std::fabs(m[i * n + k]);
      if (candidate > best) {
        best = candidate;
        pivot_row = i;
      }
    }
    if (best < kZeroPivot) return 0.0;
    if (pivot_row != k) {
      for (std::size_t c = k; c < n; ++c) std::swap(m[k * n + c], m[pivot_row * n + c]);
      d = -d;
    }
    double pivot = m[k * n + k];
    for (std::size_t i = k + 1; i < n; ++i) {
      double f = m[i * n + k] / pivot;
      for (std::size_t c = k + 1; c < n; ++c) m[i * n + c] -= f * m[k * n + c];
      if (!meter.charge(1 + (n - k) / 8)) return std::nullopt;
    }
    d *= pivot;
  }
  return d;
}

}  // namespace

CallResult det(BuiltinContext& context, BuiltinArgs args) {
  auto name = text_arg(args, 0);
  if (!name) return std::unexpected(name.error());
  auto size = number_arg(args, 1);
  if (!size) return std::unexpected(size.error());
  std::int64_t n = round_half_away(*size);
  if (n < 0 || n > kMaxSize) return call_error(kMsgMatrixSize);

  // The first character names the array, a..z taken as capitals; the empty name is the blank.
  char32_t letter = name->empty() ? U' ' : first_character(*name);
  if (letter >= U'a' && letter <= U'z') letter -= U'a' - U'A';

  auto count = static_cast<std::size_t>(n * n);
  const LetterArrays& arrays = context.arrays();
  const auto found = arrays.find(letter);
  const LetterArray* array = found != arrays.end() ? &found->second : nullptr;
  // The matrix of an array that holds nothing is zero: its determinant is 0 (1 for no rows), which
  // needs no room for the matrix.
  if (array == nullptr || array->empty()) return ExprValue(n == 0 ? 1.0 : 0.0);
  std::vector<double> matrix(count, 0.0);
  for (std::int64_t index = 1; index <= n * n; ++index) {
    const ExprValue* element = array->find(index);
    if (element == nullptr) continue;
    if (element->is_text()) return ExprValue::of_text("string");
    matrix[static_cast<std::size_t>(index - 1)] = element->number();
  }
  WorkMeter& meter = context.work_meter();
  if (!meter.charge(count / 8)) return call_error("");
  const std::optional<double> d = determinant(matrix, static_cast<std::size_t>(n), meter);
  if (!d) return call_error("");
  return ExprValue(*d);
}

}  // namespace qor::builtin_body
