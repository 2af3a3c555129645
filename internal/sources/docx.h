// Text of a Word .docx file: the main document part (word/document.xml) of
// its ZIP package read as XML in one pass, paragraphs one per line, headings
// marked "#"…"######", list items "- ". Old-format and password-protected
// files are told apart by their container signature. Pure functions, safe
// from any thread; hostile archives and XML end in an error, never a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::sources {

inline constexpr int docxDefaultHeadingDepth = 2;
inline constexpr int docxMaxHeadingDepth = 6;
inline constexpr size_t docxHeadingTextLimit = 120;  // characters

// The text of the .docx package in content, the main part decompressed to at
// most limit bytes. Errors: errEncryptedDocx for an OLE container holding
// encryption streams or an encrypted entry; errUnreadableDocx for anything
// else that is not a ZIP archive with a readable, well-formed
// word/document.xml (old .doc files included); importByteLimitError(limit)
// for a larger main part. Only the Store and Deflate methods are readable.
core::Result<std::string> extractDocx(std::string_view content, int64_t limit);

// The text of a WordprocessingML main document. The XML must be well formed:
// a DOCTYPE, an entity other than the five predefined ones and numeric
// references, a character XML does not allow, an encoding other than UTF-8
// or mismatched tags give errUnreadableDocx. Nothing is ever expanded or
// loaded from outside the document.
core::Result<std::string> docxText(std::string_view document);

// Heading depth of a paragraph style id ("Heading1" → 1, "heading 3" → 3,
// "Heading9" → 6, "Heading" and "HeadingChar" → 2), 0 when it is no heading.
int docxHeadingDepthFromStyle(std::string_view styleID);
// Heading depth of an outline level ("0" → 1, "7" → 6), 0 when it is no
// number or outside 0-8.
int docxHeadingDepthFromOutline(std::string_view value);

}  // namespace vemo::sources
