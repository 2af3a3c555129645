// The writer hand-off, the Connected AI route, and the writer facts and
// advice.
#include "internal/server/guide/zu_model.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/indexer/summary.h"
#include "internal/llm/llm.h"
#include "internal/llm/writer.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/guide/zu_readings.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/models.h"
#include "internal/server/server.h"

namespace vemo::server {

core::Result<std::string> zuLocalWriter::Write(const core::Context& ctx, std::string_view system,
                                               std::string_view prompt) const {
  return client_->Generate(ctx, system, prompt);
}

core::Result<std::string> zuConnectedWriter::Write(const core::Context& ctx, std::string_view system,
                                                   std::string_view prompt) const {
  llm::Generation g = writer_->GenerateStream(ctx, system, prompt, nullptr);
  // An error wins over any text that came with it, so a half-written answer is not passed on as a
  // whole one.
  if (g.Err) return std::unexpected(g.Err);
  return std::move(g.Text);
}

// A fact "12 titles" from the source "Catalogue" becomes "12 titles — Catalogue". The preview, the
// byte count and the prompt all use this form, so what the user approves is what the model gets.
std::string zuMaterialLine(const ZUFact& fact) { return fact.Text + " — " + fact.Source; }

// Built from its arguments and the fixed instruction alone, without a clock or a random part, so
// the same question and facts give the same request. The approval in zuConnected depends on that.
ZUModelRequest zuRequestFor(std::string_view provider, std::string_view model, const zuMaterial& material) {
  ZUModelRequest r;
  r.Provider = std::string(provider);
  r.Model = std::string(model);
  r.Question = material.Question;
  r.Instruction = std::string(zuWriterInstruction);
  r.RequestCount = 1;
  // A question of 20 bytes, an instruction of 300 and two lines of 40 give 400. The heading and
  // list marks that zuOutboundPrompt adds are not counted.
  int64_t bytes = static_cast<int64_t>(r.Question.size() + r.Instruction.size());
  for (const ZUFact& f : material.Facts) {
    r.Material.push_back(zuMaterialLine(f));
    bytes += static_cast<int64_t>(r.Material.back().size());
  }
  r.PayloadBytes = bytes;
  return r;
}

// The token is issued for this packet and so cannot be part of it. Clearing it gives the preview
// and the later approval the same form to compare.
ZUModelRequest zuApprovalPacket(ZUModelRequest request) {
  request.ApprovalToken.clear();
  return request;
}

// Carries only the question and the material lines. The instruction travels separately, as the
// system text.
std::string zuOutboundPrompt(const ZUModelRequest& request) {
  std::string p = "Question: " + request.Question + "\n\nLines read from the library on this computer:\n";
  for (const std::string& line : request.Material) p += "- " + line + "\n";
  return p;
}

// Each failure leaves here as a 503 refusal with a text for the user, be it a missing writer, an
// error, a timeout or an empty answer. The caller can therefore show the error as it is.
core::Result<std::string> zuRun(const core::Context& ctx, const zuWriter* writer, const ZUModelRequest& request,
                                std::chrono::nanoseconds timeout) {
  if (!writer) {
    return std::unexpected(
        zuRefuse(503, "the writer is not available in this session, so I cannot put this into words"));
  }
  // The limit is laid over the caller's own context, so the run ends at whichever comes first, the
  // timeout or the end of the request.
  auto [runCtx, release] = core::WithTimeout(ctx, timeout);
  core::CancelScope scope(release);
  // Provider, model, token and counts only describe the request; the writer
  // is given the instruction and the prompt.
  core::Result<std::string> text = writer->Write(runCtx, request.Instruction, zuOutboundPrompt(request));
  if (!text) return std::unexpected(zuRefuse(503, text.error().message()));
  std::string trimmed(core::TrimSpace(*text));
  // Tested after trimming, so an answer of blanks and line breaks counts as no answer.
  if (trimmed.empty()) {
    return std::unexpected(zuRefuse(503, "the writer gave nothing back, so there is nothing to show you"));
  }
  return trimmed;
}

core::Result<zuMaterial> zuMaterialOf(std::string question, std::vector<ZUFact> facts) {
  zuMaterial m;
  m.Question = std::move(question);
  for (ZUFact& f : facts) {
    // Keeps the first facts in the order of the reply and drops the rest; zuOfferModel caps the
    // number on its cards in the same way.
    if (static_cast<int>(m.Facts.size()) == zuMaterialLines) break;
    m.Facts.push_back(std::move(f));
  }
  // Too few lines are refused because the reading may have changed since the card was offered:
  // zuOfferModel applies the same least number, but to an earlier reply.
  if (static_cast<int>(m.Facts.size()) < zuWriteMinLines) {
    return std::unexpected(zuRefuse(409,
                                    "there is not enough here for a model to work from: what I read for that now "
                                    "runs to %s. Ask me again and I will read your base fresh.",
                                    zuCount(static_cast<int64_t>(m.Facts.size()), "line", "lines")));
  }
  return m;
}

// The question is answered again here instead of taking facts from the caller, so the material
// comes from the library and not from the request body.
core::Result<zuMaterial> zuMaterialFor(Server& s, std::string_view question) {
  std::string q(core::TrimSpace(question));
  if (q.empty()) return std::unexpected(zuRefuse(400, "there is no question here to put to a model"));
  // Both tests on the question come before the answer is worked out, so a refused question costs
  // no reading.
  if (static_cast<int64_t>(q.size()) > maxConnectedQuestionBytes) {
    return std::unexpected(zuRefuse(413, "that question is too long to put to a model; keep it under %d characters",
                                    maxConnectedQuestionBytes));
  }
  ZUReply reply = s.zuAnswer(q);
  return zuMaterialOf(std::move(q), std::move(reply.Facts));
}

// Null means that there is no local writer to offer: no agent, no client, or a blank model name.
// zuOfferModel then makes no cards at all.
std::shared_ptr<const zuWriter> zuLocal(const Server& s) {
  if (!s.Agent || !s.Agent->LLM || core::TrimSpace(s.Cfg.GenModel).empty()) return nullptr;
  return std::make_shared<zuLocalWriter>(s.Agent->LLM);
}

std::shared_ptr<const zuWriter> zuConnectedWriterFor(const Server& s) {
  if (!s.Connected) return nullptr;
  auto [writer, status] = s.Connected->Writer();
  // A writer alone is not enough; the status that came with it must also say that it is
  // configured.
  if (!writer || !status.Configured) return nullptr;
  return std::make_shared<zuConnectedWriter>(std::move(writer));
}

namespace {

constexpr std::string_view zuReviewFirst =
    "Review the exact request first. An approval covers one request, expires after ten minutes, and stops matching "
    "if what I read for your question has changed since you saw it.";

std::string askWhat(const ConnectedStatus& st) { return "Ask " + st.Provider + " " + st.Model + " to write this"; }

}  // namespace

// There are three roads. A decline is recorded and ends there, a request without approval returns
// a preview with a token, and an approved one is checked against that token, recorded, sent once
// and closed. The client calls twice for one answer, and the material is read again on the second
// call.
core::Result<zuConnectedResponse> zuConnected(Server& s, const core::Context& ctx, const zuConnectedRequest& in,
                                              const zuWriter* writer) {
  if (!s.Connected) return std::unexpected(zuRefuse(503, "Connected AI is not available in this build"));
  // Copied once, so the record, the request and the texts name the same provider and model even if
  // the settings change during the call.
  const ConnectedStatus st = s.Connected->Status();
  if (!st.Configured) {
    return std::unexpected(zuRefuse(409,
                                    "Set up Connected AI in Settings before asking it anything. ZU cannot set it up "
                                    "and never reads the key."));
  }
  const std::string question(core::TrimSpace(in.Question));
  // Tested before AllowConnected, so a decline wins when a request carries both. Case and outer
  // blanks do not matter: " Declined " counts too.
  if (core::ToLower(core::TrimSpace(in.Decision)) == "declined") {
    // Nothing is read from the base on this road; the question is recorded
    // as sent, whatever its length.
    ZURecord line;
    line.Action = "connected";
    line.What = askWhat(st);
    line.Request = question;
    line.Decision = "declined";
    // The outcome is known before the record is opened, so this road opens it already filled in
    // and does not close it afterwards.
    line.Outcome = "You declined. Nothing left this computer, and no model was used.";
    core::Result<std::string> id = s.zuRecords()->Open(line);
    // A decline that could not be written down is reported as an error, since the reply below says
    // that it was recorded.
    if (!id) return std::unexpected(zuCannotRecord(id.error()));
    zuConnectedResponse out;
    out.Route = "recorded on this computer that you declined; nothing left this computer and no model was used";
    ZUActOutcome o;
    o.Applied = false;
    o.Decision = "declined";
    o.Outcome = line.Outcome;
    o.Route = out.Route;
    o.RecordID = *id;
    out.Outcome = std::move(o);
    return out;
  }

  core::Result<zuMaterial> material = zuMaterialFor(s, in.Question);
  if (!material) return std::unexpected(material.error());
  ZUModelRequest request = zuRequestFor(st.Provider, st.Model, *material);
  // Runs for previews and approved requests alike, so nobody is asked to approve something that
  // would then be refused for its size. A request of exactly the limit still passes.
  if (request.PayloadBytes > maxConnectedPayloadBytes) {
    return std::unexpected(zuRefuse(413, "this request is too large to send; ask something narrower"));
  }

  if (!in.AllowConnected) {
    // The name "zu" and the packet must be the same here and in ConsumePreviewApproval below, or
    // no approval would match.
    core::Result<std::string> token = s.Connected->PreviewApproval("zu", zuApprovalPacket(request));
    if (!token) return std::unexpected(zuRefuse(503, token.error().message()));
    // Added only after the packet has been made from the request, so the preview carries the token
    // while the approved content does not include it.
    request.ApprovalToken = *token;
    zuConnectedResponse out;
    out.NeedsConnectedApproval = true;
    out.Preview = std::move(request);
    out.Route =
        "nothing was sent: this is the exact request, waiting for you to approve or decline it; no model has been "
        "used";
    return out;
  }

  // The packet is built from the facts as read just now. If a count changed between preview and
  // approval, its line differs, the packet no longer matches and the user has to look at a new
  // preview. The test stands before the record is opened, so a refused approval leaves no entry.
  if (!s.Connected->ConsumePreviewApproval("zu", in.ApprovalToken, zuApprovalPacket(request))) {
    return std::unexpected(zuRefuse(409, zuReviewFirst));
  }
  ZURecord line;
  line.Action = "connected";
  line.What = askWhat(st);
  line.Request = material->Question;
  line.Why = "you approved this exact request after reading it";
  line.Facts = material->Facts;
  line.Decision = "confirmed";
  std::shared_ptr<zuLedger> ledger = s.zuRecords();
  core::Result<std::string> id = ledger->Open(line);
  // The record is opened before the model is called, and failing to open it ends the call. Nothing
  // is sent that the ledger does not know about.
  if (!id) return std::unexpected(zuCannotRecord(id.error()));

  core::Result<std::string> text = zuRun(ctx, writer, request, s.zuWriteDeadline);
  if (!text) {
    // zuRun's errors are refusals whose Text is meant for the user; any other kind of error falls
    // back to its general message.
    const zuActError* refusal = text.error().As<zuActError>();
    std::string why = refusal ? refusal->Text : text.error().message();
    (void)ledger->Close(*id, "The approved request was sent and nothing usable came back: " + why);
    // The original error is returned, so the caller still sees the refusal's own status code.
    return std::unexpected(text.error());
  }
  ZUActOutcome o;
  o.Applied = true;
  o.Decision = "confirmed";
  o.RecordID = *id;
  // The written text goes back in the outcome only; neither the opened record nor the closing
  // sentence contains it.
  o.Summary = std::move(*text);
  o.Route = "written by " + st.Provider + " " + st.Model +
            ", after you approved the exact request; what left this computer was your question, the lines shown in "
            "the preview and the fixed instruction, once";
  // Closes the record opened before the call, so the ledger and the reply tell the user the same
  // thing. The line count is that of the material, which is what the prompt listed.
  o.Outcome = zuCloseWithOutcome(
      *ledger, *id,
      "The request you approved went once to " + st.Provider + " " + st.Model + ": your question, " +
          zuCount(static_cast<int64_t>(material->Facts.size()), "line", "lines") +
          " of titles and counts, and the fixed instruction. Nothing else left this computer, and nothing was saved.");
  zuConnectedResponse out;
  out.Route = o.Route;
  out.Outcome = std::move(o);
  return out;
}

// The handler keeps a reference to the Server, so the Server must outlive the routes.
void registerZUModelRoutes(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add) {
  add("POST /api/zu/connected", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // Checked before the body is read, so a caller who is not on this computer gets no further.
    if (!requireLoopback(w, r)) return;
    zuConnectedRequest in;
    if (readJSON(r, in)) {
      httpserver::Error(w, "a question is required", 400);
      return;
    }
    // Held here for the whole call because zuConnected takes a plain pointer and does not own the
    // writer.
    std::shared_ptr<const zuWriter> writer = zuConnectedWriterFor(s);
    core::Result<zuConnectedResponse> out = zuConnected(s, r.Context(), in, writer.get());
    if (!out) {
      zuWriteRefusal(w, out.error());
      return;
    }
    writeJSON(w, *out);
  });
}

namespace {

// "N line(s)" in lang.
std::string linesIn(std::string_view lang, int64_t lines) {
  // Macedonian has its own word forms; every other language code falls back to English.
  return lang == "mk" ? zuCount(lines, "ред", "редови") : zuCount(lines, "line", "lines");
}

}  // namespace

ZUCandidate zuWriteCandidate(std::string_view question, std::string_view model, int64_t lines,
                             std::string_view lang) {
  const std::string q(core::TrimSpace(question));
  // Without a question or a model name the card would have nothing to do, so an empty candidate
  // comes back. The question is tested after trimming, so one of blanks alone counts as missing.
  if (q.empty() || model.empty()) return {};
  ZUCandidate c;
  c.Kind = "write";
  c.Label = zuT(lang, "write.label", model);
  c.Question = q;
  c.Confirm = zuT(lang, "write.confirm");
  c.Effect = zuT(lang, "write.effect", linesIn(lang, lines), model);
  c.Why = zuT(lang, "write.why");
  return c;
}

ZUCandidate zuConnectedCandidate(std::string_view question, std::string_view provider, std::string_view model,
                                 int64_t lines, std::string_view lang) {
  const std::string q(core::TrimSpace(question));
  // Needs one name more than zuWriteCandidate, since the label tells the user which provider would
  // be asked.
  if (q.empty() || provider.empty() || model.empty()) return {};
  ZUCandidate c;
  c.Kind = "connected";
  c.Label = zuT(lang, "connected.label", provider, model);
  c.Question = q;
  c.Confirm = zuT(lang, "connected.confirm");
  c.Effect = zuT(lang, "connected.effect", linesIn(lang, lines));
  c.Why = zuT(lang, "connected.why");
  return c;
}

// --- Writer facts and advice. ---

zuModelFacts zuModelFactsNow(Server& s) {
  // What cannot be found out keeps its default, so zuAdvice can tell "not known" from "known and
  // poor".
  zuModelFacts f;
  f.writer = std::string(core::TrimSpace(s.Cfg.GenModel));
  f.simulated = s.ModelSimulated();
  // Without a writer name or a server address there is nothing to ask about, and the network call
  // is skipped.
  if (!f.writer.empty() && !core::TrimSpace(s.Cfg.OllamaURL).empty()) {
    ollamaModelList loaded = ollamaMetadata(s.zuStatusHTTP(), s.Cfg.OllamaURL, "/api/ps");
    if (loaded.Answered) {
      // Recorded apart from resident, so that "the server answered and does not hold the model"
      // differs from "the server did not answer". Only the first leads to the not-held remark in
      // zuAdvice.
      f.residentRead = true;
      for (const ollamaModelMetadata& m : loaded.Models) {
        if (!sameModel(m.Name, f.writer)) continue;
        f.resident = true;
        f.parameters = std::string(core::TrimSpace(m.Details.ParameterSize));
      }
    }
  }
  f.billions = zuBillions(f.parameters);
  // The size the server reports comes first and the model's name is the fallback. With nothing
  // reported, a writer called "model3:8b" gives 8.
  if (f.billions == 0) f.billions = zuBillions(f.writer);
  if (std::optional<indexer::Benchmark> b = indexer::ReadBenchmark(s.Cfg.DataDir)) {
    // A stored speed counts only for the writer now in use. A figure measured on another model
    // would give wrong advice after a change of model.
    if (b->TokS > 0 && sameModel(b->Model, f.writer)) {
      f.measured = true;
      f.tokS = b->TokS;
      f.measuredAt = b->At;
    }
  }
  if (s.Connected) {
    ConnectedStatus st = s.Connected->Status();
    if (st.Configured) {
      f.connected = true;
      f.connectedProvider = st.Provider;
      f.connectedModel = st.Model;
    }
  }
  return f;
}

// Finds the first number followed by a standalone b: "7.2B" gives 7.2 and "8x7b" gives 7, because
// the 8 is followed by x. Text with no such number, such as "700m", gives 0, which callers read as
// unknown.
double zuBillions(std::string_view text) {
  const std::string lower = core::ToLower(core::TrimSpace(text));
  std::vector<char32_t> cp;
  for (size_t i = 0; i < lower.size();) {
    core::DecodedRune d = core::DecodeRune(lower, i);
    // A step of size 0 would keep i where it is and loop for ever.
    if (d.size == 0) break;
    cp.push_back(d.rune);
    i += d.size;
  }
  auto digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
  const size_t n = cp.size();
  size_t i = 0;
  while (i < n) {
    if (!digit(cp[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && (digit(cp[j]) || cp[j] == U'.')) ++j;
    // The digits run to the end of the text, so no unit can follow and no later number is left to
    // try.
    if (j == n) return 0;
    // The b must end the word, so "7b" and "7b-chat" count while "8bit" does not.
    const bool unitFollows = cp[j] == U'b' && (j + 1 == n || !(digit(cp[j + 1]) || (cp[j + 1] >= U'a' && cp[j + 1] <= U'z')));
    if (unitFollows) {
      // The longest decimal prefix of the run: digits, one full stop, digits.
      std::string number;
      bool point = false;
      for (size_t k = i; k < j; ++k) {
        if (cp[k] == U'.') {
          // A second full stop ends the number, so "2.5.1b" is read as 2.5.
          if (point) break;
          point = true;
        }
        number.push_back(static_cast<char>(cp[k]));
      }
      char* end = nullptr;
      double v = std::strtod(number.c_str(), &end);
      if (end != number.c_str() && v > 0) return v;
    }
    // cp[j] is known to be neither a digit nor a full stop, so stepping over it cannot skip the
    // start of another number.
    i = j + 1;
  }
  return 0;
}

std::string zuBillionsText(double billions) {
  // One decimal is printed and then shortened: 7 goes from "7.0" through "7." to "7B", and 1.5
  // stays "1.5B". For 10 the loop stops at the full stop, so the zero that belongs to the number
  // is kept.
  std::string t = fmt::format("{:.1f}", billions);
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t + "B";
}

std::string zuAdvice(const zuModelFacts& f, int64_t lines, std::string_view lang) {
  // Advice is for broad questions put to a real local writer; with fewer lines than zuBroadLines
  // even a slow or small one passes without remark.
  if (f.writer.empty() || f.simulated || lines < zuBroadLines) return "";
  // Both tests need a known value: an unmeasured speed is not called slow, and a size of 0 is not
  // called small. Either one is enough for advice.
  const bool slow = f.measured && f.tokS < zuFastTokensPerSecond;
  const bool small = f.billions > 0 && f.billions < zuSmallWriterParameters;
  if (!slow && !small) return "";
  std::string a = zuT(lang, "advice.broad", linesIn(lang, lines));
  a += zuT(lang, "advice.writer", f.writer);
  // Says where the size comes from: the server's own figure when there is one, otherwise the
  // model's name. The name is mentioned only when it shows a small model.
  if (!f.parameters.empty()) {
    a += zuT(lang, "advice.reports", f.parameters);
    if (small) a += zuT(lang, "advice.smallEnd");
  } else if (small) {
    a += zuT(lang, "advice.nameSays", zuBillionsText(f.billions)) + zuT(lang, "advice.smallEnd");
  }
  // The pieces so far form one sentence, and this ends it. Pieces added before this line must fit
  // inside that sentence.
  a += ". ";
  if (slow) {
    std::string on;
    // A measurement without a date leaves this part empty, so the sentence gives the speed without
    // saying when.
    if (!f.measuredAt.IsZero()) {
      on = zuT(lang, "advice.on", lang == "mk" ? zuDateMk(zuDate(f.measuredAt)) : zuDate(f.measuredAt));
    }
    a += zuT(lang, "advice.slow", fmt::format("{:.1f}", f.tokS), on, static_cast<int64_t>(zuFastTokensPerSecond));
  }
  if (f.residentRead && !f.resident) a += zuT(lang, "advice.notHeld");
  if (f.connected) {
    a += zuT(lang, "advice.strongerOr", f.connectedProvider + " " + f.connectedModel);
  } else {
    a += zuT(lang, "advice.stronger");
  }
  a += zuT(lang, "advice.close");
  return a;
}

void zuOfferModel(Server& s, ZUReply& reply, std::string_view question) {
  // A task record does not exist in a reply yet; an ask-back does.
  if (reply.AskBack || reply.Task || static_cast<int>(reply.Facts.size()) < zuWriteMinLines || !zuLocal(s)) return;
  zuModelFacts f = zuModelFactsNow(s);
  if (f.writer.empty()) return;
  // The reply may hold more facts than a writer is given. The card names the number that
  // zuMaterialOf would let through.
  const int64_t lines = std::min<int64_t>(static_cast<int64_t>(reply.Facts.size()), zuMaterialLines);
  const std::string_view lang = zuCardLanguage(reply);
  // The local card is offered whether or not there is advice. The connected card and the settings
  // card below appear only together with advice, that is, when the local writer looks slow or
  // small for a broad question.
  reply.Propose(zuWriteCandidate(question, f.writer, lines, lang));
  std::string advice = zuAdvice(f, lines, lang);
  if (advice.empty()) return;
  reply.Advice = std::move(advice);
  if (f.connected) {
    reply.Propose(zuConnectedCandidate(question, f.connectedProvider, f.connectedModel, lines, lang));
  }
  reply.Propose(zuOpenIn(s.zuCapabilityList(), lang, "control/settings-models"));
}

}  // namespace vemo::server
