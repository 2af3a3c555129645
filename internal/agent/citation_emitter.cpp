/*
 * Splits a writer's output through two closures over one shared counter: draft pieces go in as
 * tokens and come out only as word-count progress, while the settled text skips the filter and
 * leaves as a token.
 */
#include "internal/agent/citation_emitter.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::agent {
namespace {

struct emitterState {
  Emit emit;
  bool inWord = false;
  int words = 0;
  int reported = 0;
};

}  // namespace

citationSafeEmitterFunctions citationSafeEmitter(Emit emit) {
  auto state = std::make_shared<emitterState>();
  state->emit = emit ? std::move(emit) : Emit([](std::string_view, std::string_view) {});
  citationSafeEmitterFunctions out;
  out.filtered = [state](std::string_view kind, std::string_view text) {
    if (kind != "token") {
      state->emit(kind, text);
      return;
    }
    // A word split over two pieces counts once: the flag outlives the piece.
    core::ForEachRune(text, [&](char32_t r, size_t, size_t) {
      if (core::IsSpace(r)) {
        state->inWord = false;
      } else if (!state->inWord) {
        ++state->words;
        state->inWord = true;
      }
    });
    // With a step of 10, totals of 9, 23 and 31 report at 23 alone, since 31 - 23 is 8; a long
    // piece gives one report, not one per ten words.
    if (state->words - state->reported < progressWordStep) return;
    state->reported = state->words;
    state->emit("progress", fmt::format("writing your answer \u2014 {} words so far", state->words));
  };
  out.sendFinal = [state](std::string_view text) {
    if (!text.empty()) state->emit("token", text);
  };
  return out;
}

}  // namespace vemo::agent
