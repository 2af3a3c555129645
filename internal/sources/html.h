// Plain text and title of an HTML document, for local HTML files, crawled
// pages and single fetched pages. The stripper is a handful of linear scans
// that give exactly what the patterns in html.cpp would give under Go's
// regular-expression rules, on any input (invalid UTF-8 and unclosed tags
// included). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vemo::sources {

struct StrippedHTML {
  std::string title;  // the first title element's text, decoded and trimmed; may be empty
  std::string text;   // the page's text with headings marked "## "
};

// The title and text of an HTML document. Script, style, nav, header, footer
// and aside elements are dropped with their content; h1-h6 become "## "
// lines between empty lines; other tags become spaces; entities are decoded
// after the tags are gone, so an entity-encoded tag stays text; runs of
// spaces and tabs collapse, the text is trimmed and at most one empty line
// is kept in a row.
StrippedHTML StripHTML(std::string_view document);

// HTML entities decoded (the HTML5 table), then every no-break space
// (U+00A0) replaced by a space and every soft hyphen (U+00AD) removed.
std::string decodeHTMLText(std::string_view text);

}  // namespace vemo::sources
