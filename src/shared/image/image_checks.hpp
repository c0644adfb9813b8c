// The range checks of a decoded base image. The image is a cache the server wrote itself, but a
// changed byte must cost a cold start, never a wrong balance and never an abort later on: every
// month the running server indexes with is 0..12, every mask names only months 0..12, every
// amount that counts is a finite number, and the account records describe the chart that was
// just loaded from ACNT.A4Z.
//
// The account records are taken apart: the fields posting computes from the journal (masks,
// pending month and amounts, the working day's amounts, month turnovers, extra-parameter day
// and month values) come from the image; every other field comes from the chart just loaded, and
// those the chart file itself holds (code, a leaf's opening balance, attribute, sub-account
// count, created mark, name, extra-parameter bases and names) must agree with it. An opening
// balance of an account with sub-accounts is the sum the chart load makes, so it is taken from
// the chart like the name length, and a start from the image serves what a cold start serves.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/error.hpp"
#include "shared/stores/cross_matrix.hpp"

namespace qor {

inline constexpr std::string_view kImageBadAccountRecord = "Образ базы: повреждена запись счета.";
inline constexpr std::string_view kImageAccountMismatch =
    "Образ базы: запись счета не совпадает с ACNT.A4Z.";
inline constexpr std::string_view kImageBadCrossCell = "Образ базы: повреждена ячейка шахматки.";
inline constexpr std::string_view kImageBadPostingMonth = "Образ базы: неверный месяц проводок.";

// The highest month of a month field of the image.
inline constexpr std::uint64_t kImageLastMonth = 12;

// True when the cell is one posting can have made: pending month 0..12, a no-data mask of months
// 0..12 only, a finite pending amount and a finite amount in every month that has data.
bool cross_cell_in_range(const CrossCell& cell);

// Turns each image record (in the order `order` of the tree's nodes) into the record to install:
// the chart's record with the image's balance fields. The first record that is out of range or
// disagrees with the chart ends it with its error; the records are then partly changed.
Status adopt_account_records(const AccountTree& tree, const std::vector<std::size_t>& order,
                             std::vector<AccountRecord>& records);

}  // namespace qor
