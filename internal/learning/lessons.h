// Lessons: short standing instructions from the person, each stored as a
// record in learning.json and as one vector-store point of level "lesson",
// so that the lessons closest in meaning to a question, and allowed by
// their scope, reach the answer writer. The operations are methods of
// Learning (learning.h); here are the pure helpers they share with notes
// and proposals. Stateless; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/learning/learning.h"
#include "internal/store/point.h"

namespace vemo::learning {

// The text without any leading "!learn" command words (each followed by
// something other than a letter or digit), trimmed.
std::string instructionText(std::string_view text);

// A learning identifier: the first 16 bytes of the SHA-256 of text followed
// by the current time, as 32 lower-case hexadecimal digits grouped 8-4-4-4-12.
// The same text gets a new id each time.
std::string lessonID(std::string_view text);

// The lesson's point: id = lesson id, the given vector, and the payload
// level, text, scope, lesson_id, doc_id ("lesson-" + id) and title.
store::Point lessonPoint(const Lesson& lesson, std::span<const float> vector);

// "lesson-" + id: the doc id of a lesson's point.
std::string lessonDocID(std::string_view id);

}  // namespace vemo::learning
