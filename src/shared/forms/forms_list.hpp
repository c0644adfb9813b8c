// The forms list of a dispatcher: built from the data directory with the group rows and the
// seven system forms, sorted for display, and kept up to date by W FORM, which recompiles the
// form files whose time changed and adds the new ones. The rows are shared/forms/form_entry.hpp.
//
// Form names are the first ten characters of the upper-cased file name without ".RPT"; a file
// is found again by that cut, so a file with a longer name keeps its one entry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/trees/cas_tree.hpp"
#include "shared/error.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/form_runner.hpp"

namespace qor {

// The regular files of the folder whose extension is RPT in any letter case, in listing order,
// without TEMP~~~~.RPT (a request program, never a form); a listing error ends it.
Result<std::vector<std::filesystem::path>> list_form_files(const std::filesystem::path& dir);

// Kinds ascending (signed), then the Cp866 bytes of the names, a prefix first.
bool form_entry_less(const FormEntry& a, const FormEntry& b);

// The long form name of a file name: a..z upper-cased, cut to 20 characters, the first ".RPT"
// removed.
std::string form_name_of_file(std::string_view file_name);

// The list of the data directory: group rows, form files (at most 1000 rows), system forms,
// document forms of the tree marked, sorted, group titles, then the coefficient files of the
// posting descriptions marked kind 3. A listing or file-time error ends it.
Result<FormsList> build_forms_list(const std::filesystem::path& data_dir, const CasTree* tree,
                                   const std::vector<std::string>& coefficient_files);

// W FORM: recompiles every form file whose time differs from its entry's, adds new files, and
// appends what it did to `answer` (each message after an empty line). The first file-system
// error ends it; the changes made before it stay.
Status recompile_changed_forms(FormRunner& runner, FormsList& list,
                               std::vector<std::string>& answer);

}  // namespace qor
