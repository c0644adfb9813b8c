// The steps of the box's settle (core/box/answer_files.cpp) that the tests take one by one: no
// source file reaches them, since every answering, setting aside and removing of a request of the
// box goes through settle.
#pragma once

#include <optional>

#include "core/box/answer_files.hpp"
#include "platform/fs.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

class AnswerSpool;

// The answer through NAME.ANS, which then takes the place of NAME.OUT; the request stays.
Status place_answer_file(const HeldRequest& request, BytesView answer);
Status place_answer_file(const HeldRequest& request, AnswerSpool& answer);

// Takes the answered request away in one step, as `judge` finds it; errors are the claim's.
Status remove_answered_request(const HeldRequest& request, const RequestJudge& judge,
                               const Notices& notices);

// place_answer_file, then the request goes (remove_answered_request by the stamp of the read).
Status write_answer_file(const HeldRequest& request, BytesView answer,
                         const std::optional<platform::FileStamp>& read = std::nullopt,
                         const Notices& notices = {});
Status write_answer_file(const HeldRequest& request, AnswerSpool& answer,
                         const std::optional<platform::FileStamp>& read = std::nullopt,
                         const Notices& notices = {});

}  // namespace qor
