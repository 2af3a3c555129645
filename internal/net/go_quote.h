// Go's strconv.Quote for the texts of this package's error messages
// (`parse "<raw>": …`, `invalid URL escape "%zz"`).
//
// Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vemo::net::detail {

// s as a Go double-quoted literal: short escapes for \a \b \f \n \r \t \v,
// \xNN for other control bytes and each invalid UTF-8 byte, printable code
// points raw, others as \uNNNN / \UNNNNNNNN.
std::string Quote(std::string_view s);

}  // namespace vemo::net::detail
