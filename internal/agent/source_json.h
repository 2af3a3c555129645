// The JSON form of Source, as a Reply carries it to the page:
// {"n","title","section","url","text","basis","score","cited","doc_id","origin"}
// in that order, "basis", "doc_id" and "origin" left out when empty. Include this only where sources are written or
// read as JSON (it pulls in core/json.h). The binding is a constant table,
// safe from any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "internal/agent/source.h"
#include "internal/core/json.h"

namespace vemo::core::json {

template <>
struct Record<agent::Source> {
  static constexpr std::string_view Name = "Source";
  static auto Fields() {
    using agent::Source;
    return std::tuple{
        Field("n", &Source::N),         Field("title", &Source::Title), Field("section", &Source::Section),
        Field("url", &Source::URL),     Field("text", &Source::Text),   Field("basis", &Source::Basis, OmitEmpty),
        Field("score", &Source::Score), Field("cited", &Source::Cited), Field("doc_id", &Source::DocID, OmitEmpty),
        Field("origin", &Source::Origin, OmitEmpty)};
  }
};

}  // namespace vemo::core::json
