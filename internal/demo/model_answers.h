// The stand-in model's answers when vemo-standins runs as "ollama" or as
// the Ollama stand-in: each kind of request VE MO sends gets the reply a
// small, honest model could give from the material in the prompt alone,
// never the prompt's own instructions echoed back:
//   - a follow-up to make standalone: the follow-up as written;
//   - the local-or-global routing question: LOCAL, or GLOBAL when the
//     question itself asks across documents (themes, patterns, compare…);
//   - a section summary, a merge of partial summaries, an overview from
//     excerpts: the first sentences of the material;
//   - the catalogue note of a new source: its summary's first sentences;
//   - a comparison of two sources: what each says, in its first sentence;
//   - the contradiction check: no contradiction;
//   - a comparison of perspectives over numbered passages: each passage's
//     first sentence, cited;
//   - a working-knowledge draft, the guide's document draft: the first
//     sentence of each passage, cited;
//   - the guide's hand-off of library lines: those lines, as read;
//   - a lesson from a correction: NONE;
//   - question clean-up: the question unchanged;
//   - the passage judge: "answers" (with the sentence that shares most
//     words) when a passage shares two words of four letters or more with
//     the question, else "no";
//   - the retrieval judge and the writer: as citingWriterAnswer;
//   - a broader search query: the question's longer words;
//   - a cluster to name: its first passage's opening words and sentences;
//   - a document to classify: the known system that shares most words with
//     it, or none;
//   - a policy edit or tuning: the current policy unchanged;
//   - lessons to consolidate: no change proposed.
// Anything else gets a plain statement that the stand-in has no answer.
//
// Pure functions of the call: safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/demo/ollama_standin.h"

namespace vemo::demo {

OllamaStandIn::GenerateReply modelAnswer(const OllamaStandIn::GenerateCall& call);

// The text's sentences in order, at most max of them, white space folded to
// single spaces. Markdown heading lines are left out, and a line break
// after which a new paragraph starts ends a sentence.
std::vector<std::string> leadingSentences(std::string_view text, size_t max);

}  // namespace vemo::demo
