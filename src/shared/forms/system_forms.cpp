#include "shared/forms/system_forms.hpp"

#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

// Blanks after the asterisk of each title line.
constexpr std::array<std::size_t, kSystemFormCount> kTitleBlanks = {28, 15, 18, 13, 23, 35, 31};

// The postings of one operation: asks for it, then prints debit, credit and amount of each of
// its ta facts.
constexpr std::string_view kSys000Body =
    "? O опеpация\r\n"
    " Дебет     Кpедит            Сумма\r\n"
    "rewind facts\r\n"
    "X=0\r\n"
    ":LOOP\r\n"
    "search ta ?A, ?S, 0, ?K, ??, O\r\n"
    "! [success] = 0\r\n"
    "goto QUIT\r\n"
    "!\r\n"
    "AS=0\r\n"
    "! [pa *A] = 'План'\r\n"
    "AS=[as *A]\r\n"
    "! AS = 0\r\n"
    "X=X+1\r\n"
    "S=[sn S,13,2] \r\n"
    " ^^^^^^^^A ^^^^^^^^K ^^^^^^^^^^^^S\r\n"
    "!\r\n"
    "goto LOOP\r\n"
    ":QUIT\r\n"
    "! X = 0\r\n"
    " Нет  ta-фактов  для этой опеpации\r\n"
    "!\r\n";

// The account reports of the other six are not carried by this server: each says so when run.
std::string missing_body(std::string_view name) {
  return " Отчет " + std::string(name) + " не поставляется этим сеpвеpом\r\n";
}

}  // namespace

std::string system_form_title(std::size_t n) { return "*" + std::string(kTitleBlanks[n], ' '); }

std::optional<std::string> system_form_source(std::string_view name) {
  if (name.size() != 8) return std::nullopt;
  for (std::size_t n = 0; n < kSystemFormCount; ++n) {
    if (!eq_ignore_case(name, kSystemFormNames[n])) continue;
    std::string text = system_form_title(n) + "\r\n";
    text += n == 0 ? std::string(kSys000Body) : missing_body(kSystemFormNames[n]);
    return text;
  }
  return std::nullopt;
}

}  // namespace qor
