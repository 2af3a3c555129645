#include "internal/server/learning_reembed.h"

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/learning/learning.h"
#include "internal/learning/reembed_list.h"
#include "internal/server/attention.h"
#include "internal/server/jobs.h"
#include "internal/server/server.h"

namespace vemo::server {

std::shared_ptr<Job> startLearningReembed(Server& s, std::chrono::milliseconds modelWait) {
  std::shared_ptr<learning::Learning> store = s.Agent ? s.Agent->Learning : nullptr;
  // An unhealthy store (its marker left for the person) refuses every
  // change: the list waits for the repair.
  if (!store || store->PersistenceError()) return nullptr;
  if (auto listed = learning::ReadReembedList(store->DataDir()); listed && listed->empty()) return nullptr;
  jobReject reject = [] { return JobOutcome{}; };
  jobBodyWithProgress body = [&s, store, modelWait](const core::Context& ctx, const jobLog& log,
                                                    const jobProgress& progress) -> JobOutcome {
    learning::ReembedRunHooks hooks;
    hooks.waiting = [&](bool waiting) {
      setJobWaiting(ctx, waiting);
      if (waiting) progress("waiting for the local AI to start", 0, 0);
    };
    hooks.log = log;
    hooks.progress = [&](int64_t done, int64_t total) { progress("embedding lessons and notes", done, total); };
    learning::ReembedRun run = learning::EmbedListedEntries(ctx, *store, modelWait, hooks);
    JobOutcome out;
    out.err = run.err;
    if (!run.setAside.empty()) {
      // The entries the list named are known no more: the person reads what
      // was set aside and that the repair finds them again, on the
      // terminal, on the page (the attention state offers the repair) and
      // as the job's outcome.
      const std::string sentence = reembedListSetAsideSentence(run.setAside);
      if (s.announce) s.announce(sentence + "\n");
      s.addAttention(sentence);
      out.err = core::NewError(sentence);
      return out;
    }
    log(fmt::format("embedded again: {}; removed meanwhile: {}; still listed: {}", run.stored, run.gone, run.left));
    return out;
  };
  return s.startJobWithResultModeOnRejectProgress("embed lessons and notes again", false, std::move(reject),
                                                  std::move(body));
}

}  // namespace vemo::server
