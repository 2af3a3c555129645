// Task planning: the three planners (a website import, a file or folder
// import, a question put to a writer), the confirmation ladder over the
// ledger's completed tasks, the import cost figures read from the served
// page, the folder inspection, and the chat reply's confirmation offer.
// Planning reads and counts; it imports, sends and writes nothing.
#include "internal/server/guide/zu_tasks.h"

#include <algorithm>

#include "internal/core/filepath.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/platform/access.h"
#include "internal/platform/file.h"
#include "internal/platform/folders.h"
#include "internal/platform/walk.h"
#include "internal/server/connected_session.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/server.h"
#include "internal/sources/crawl_guard.h"
#include "internal/sources/crawl_scope.h"

namespace vemo::server {

namespace {

// These two strings are the sources given beside the planners' facts: the first for what comes
// from configuration, the second for what was read or worked out on this computer.
const std::string kFromSettings = "from the settings this app is running with";
const std::string kFromBuild = "from this build of VE MO, on this computer";

}  // namespace

std::vector<std::string> zuTaskUnchanged() {
  // The same four promises go on every plan that zuTaskReply builds, so a new kind of task has to
  // keep all of them.
  return {"No setting is changed: ZU does not write settings.",
          "Nothing is approved: a candidate stays a candidate until you approve it yourself.",
          "Nothing leaves this computer except through a preview you read and approve, one request at a time.",
          "Nothing already in your library, your notes or your instructions is removed or altered."};
}

// --- The cost figures and the sentences. ---

std::optional<int64_t> zuNumberAfter(std::string_view text, std::string_view marker) {
  // Reads the digits that directly follow the first place the marker occurs: with "quick:" in
  // "{quick:30,balanced:6}" it gives 30. A space, a minus sign or a quote after the marker means
  // no figure, so the marker must be spelled exactly as the page writes it.
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + marker.size();
  int64_t n = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // A figure too long for the number stops being read; the page's own
    // figures are a few digits.
    if (n > (INT64_MAX - 9) / 10) break;
    n = n * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  // Without this, a marker followed by something else would pass as a figure of zero.
  if (digits == 0) return std::nullopt;
  return n;
}

// The block ends at the first closing brace, which is left out, so it suits a flat object only; a
// nested one would be cut at its inner brace. A block that never closes gives nothing.
std::optional<std::string> zuBlockAfter(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + marker.size();
  size_t end = text.find('}', from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end - from));
}

// Finds the figures by the exact text of the page's own declarations. Renaming or reformatting
// them there makes this fail with a message that names the missing one, and planImportDocs then
// states no time instead of a made-up one.
core::Result<zuCost> zuImportCostIn(std::string_view page) {
  if (page.empty()) return std::unexpected(core::NewError("the front end did not load in this build"));
  zuCost c;
  auto largeMinutes = zuNumberAfter(page, "const LARGE_IMPORT_MINUTES=");
  if (!largeMinutes) {
    return std::unexpected(core::NewError("the Add sources screen no longer declares LARGE_IMPORT_MINUTES"));
  }
  auto block = zuBlockAfter(page, "const IMPORT_FILES_PER_MINUTE=");
  if (!block) {
    return std::unexpected(core::NewError("the Add sources screen no longer declares IMPORT_FILES_PER_MINUTE"));
  }
  // Searched for inside the block only, because "quick:" may well stand elsewhere in the page with
  // another meaning.
  auto quick = zuNumberAfter(*block, "quick:");
  if (!quick) return std::unexpected(core::NewError("the import cost figures no longer name quick"));
  auto balanced = zuNumberAfter(*block, "balanced:");
  if (!balanced) return std::unexpected(core::NewError("the import cost figures no longer name balanced"));
  c.largeMinutes = *largeMinutes;
  c.quick = *quick;
  c.balanced = *balanced;
  return c;
}

core::Result<zuCost> zuImportCost(const Server& s) {
  // Read at every call, so that the estimates follow the screen's own.
  return zuImportCostIn(s.zuPage ? s.zuPage() : indexPage());
}

std::string zuPreparationSentence(std::string_view label, int64_t items) {
  const std::string n = zuCount(items, "source", "sources");
  // Matches the label, not the profile id, so it must be given "Fast" as planImportDocs spells it;
  // any other label gets the sentence that promises overviews.
  if (label == "Fast") {
    return "Reads " + n +
           " and makes them searchable, through the app's own import, without waiting for an overview of each one.";
  }
  return "Reads " + n +
         " and makes them searchable, through the app's own import, and writes a short overview of each one with "
         "the writer on this computer.";
}

// Rounds to the nearest minute: 89 seconds is "about 1 minute" and 90 is "about 2 minutes". A
// negative figure counts as zero.
std::string zuApproximateTime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return "under a minute";
  if (seconds < 3600) {
    int64_t m = std::max<int64_t>(1, (seconds + 30) / 60);
    return "about " + zuCount(m, "minute", "minutes");
  }
  int64_t h = seconds / 3600;
  int64_t m = (seconds % 3600 + 30) / 60;
  // Rounding can fill the hour: 7190 seconds is 1 hour and 3590 seconds, which rounds to 60
  // minutes, so it is carried over and reads "about 2 hours".
  if (m == 60) {
    ++h;
    m = 0;
  }
  std::string out = "about " + zuCount(h, "hour", "hours");
  if (m > 0) out += " " + zuCount(m, "minute", "minutes");
  return out;
}

// Both profiles are worked out for the same number of items, so the two times can be compared
// directly.
std::string zuImportTradeSentence(const zuCost& cost, int64_t items) {
  auto times = [items](int64_t perMinute) {
    // Saturates instead of overflowing on absurd page figures.
    if (perMinute <= 0 || items > INT64_MAX / 60) return zuApproximateTime(INT64_MAX);
    // Multiplying first keeps the fraction of a minute: 120 sources at 30 a minute give 240
    // seconds, "about 4 minutes", and 10 give 20 seconds, "under a minute". The test above keeps
    // the product in range and the divisor positive.
    return zuApproximateTime(items * 60 / perMinute);
  };
  return "Fast makes " + zuCount(items, "source", "sources") + " searchable in " + times(cost.quick) +
         "; Balanced also writes a short overview of each and takes " + times(cost.balanced) +
         ". Both are estimated from measured imports of small notes; long documents and the writer on this computer "
         "can take longer.";
}

// --- The folder inspection. ---

core::Result<std::string> zuHomeFolder() {
  // The environment is asked first. If it gives an error or an empty value, the account record of
  // the effective user is used, and only when both fail is there an error.
  core::Result<std::string> env = platform::UserHomeDir();
  if (env && !env->empty()) return env;
  core::Result<platform::UserAccount> me = platform::LookupUserID(platform::Geteuid());
  if (me && !me->Home.empty()) return me->Home;
  return std::unexpected(core::NewError("I cannot work out where your home folder is on this computer"));
}

// Turns what a person typed into a cleaned absolute path, whether it is a folder, and how many
// files it holds. Planning and the import step both call it, so they read a path by the same
// rules. The home lookup is passed in and may be empty, in which case zuHomeFolder is used.
core::Result<zuInspected> zuInspectPath(std::string_view path,
                                        const std::function<core::Result<std::string>()>& home) {
  std::string p(core::TrimSpace(path));
  // System calls take a path as ending at its first null byte, so a path holding one would be
  // checked as one name and opened as another.
  if (p.find('\0') != std::string::npos) {
    return std::unexpected(core::NewError("there is nothing at that path on this computer"));
  }
  // Only a leading "~/" is expanded: with home /home/u, "~/Notes" becomes /home/u/Notes. A bare
  // "~" or "~name" is left alone and refused below, because it does not start at /.
  if (p.starts_with("~/")) {
    core::Result<std::string> h = home ? home() : zuHomeFolder();
    if (!h || h->empty()) {
      return std::unexpected(core::NewError("I cannot work out where your home folder is on this computer"));
    }
    p = core::filepath::Join(*h, p.substr(2));
  }
  // Relative paths are refused because they would depend on the directory the server happens to
  // run in.
  if (p.empty() || !core::filepath::Clean(p).starts_with("/")) {
    return std::unexpected(
        core::NewError("write the whole path, starting at /, so there is no doubt which folder is meant"));
  }
  p = core::filepath::Clean(p);
  // The named path itself may be a link to a folder or file; the walk below
  // never follows a link inside it.
  core::Result<platform::FileInfo> info = platform::Stat(p);
  if (!info) return std::unexpected(core::NewError("there is nothing at that path on this computer"));
  if (!info->IsDir()) {
    if (!info->IsRegular()) {
      return std::unexpected(
          core::NewError("that path is a device or another special file, not a file or folder I can import"));
    }
    // A single file counts as one, so the caller's test for zero files passes, and the ladder sees
    // one item.
    return zuInspected{p, false, 1};
  }
  zuInspected out{p, true, 0};
  if (core::filepath::Base(p).starts_with(".")) return out;
  // Stat above followed the link, so Lstat is needed to learn that the path is one. The trailing
  // slash makes the system resolve it, where the walk would otherwise stop at the link itself.
  core::Result<platform::FileInfo> own = platform::Lstat(p);
  // A link to a folder is walked from the folder it names.
  const std::string root = own && own->Type() == platform::FileType::Symlink ? p + "/" : p;
  bool rootFailed = false;
  core::Error err = platform::WalkDir(root, [&](const std::string& at, const platform::DirEntry* d,
                                                const core::Error& e) -> core::Error {
    // An entry is missing only when the root itself could not be read, so there is nothing to pass
    // over and the walk ends.
    if (!d) {
      rootFailed = true;
      return e;
    }
    if (e) {
      // One unreadable entry is passed over; the root unreadable fails.
      if (at == root) rootFailed = true;
      // Returning SkipDir ends the walk without an error, which is why the root's failure is kept
      // in a flag of its own.
      return d->IsDir() ? platform::SkipDir : core::Error();
    }
    // The root comes by first. It must be neither counted nor tested by name.
    if (at == root) return {};
    // For a hidden folder the whole tree below it is skipped, not just its own entry, so a .git
    // folder adds nothing to the count.
    if (d->Name().starts_with(".")) return d->IsDir() ? platform::SkipDir : core::Error();
    if (d->IsDir()) return {};
    // Links, sockets and devices are not counted, and since the walk does not enter links, a loop
    // of them cannot keep it going.
    if (d->Type() != platform::FileType::Regular) return {};
    // The count stops at zuWalkMostFiles, so that value means "at least this many". It bounds the
    // time that planning can spend on a huge tree.
    if (++out.files >= zuWalkMostFiles) return platform::SkipAll;
    return {};
  });
  // Reaching the limit is a success, so SkipAll is let through in case the walk hands it back.
  if (rootFailed || (err && err != platform::SkipAll)) {
    return std::unexpected(core::NewError("I could not read that folder on this computer"));
  }
  return out;
}

// --- The ladder. ---

std::string zuImportRefusal(const Server& s) {
  // An empty string means the import may start. Planning asks first and the import steps ask again
  // just before they start the job, since either condition can arise while a plan waits to be
  // confirmed.
  if (core::Error e = s.manifestPersistenceError()) {
    return "I will not start an import: this app's library record is not healthy right now, and nothing may be "
           "added until it is. " +
           e.message();
  }
  if (s.contractPending()) {
    return "I will not start an import: a settings change altered how sources are read, and VE MO has to be "
           "restarted before anything is added.";
  }
  return {};
}

// Counts again from the records at each call, so there is no separate tally to keep in step. Only
// a confirmed task whose outcome starts with "Completed: " counts, so that prefix has to stay the
// same wherever outcomes are written.
int64_t zuTasksAccepted(Server& s) {
  int64_t n = 0;
  for (const ZURecord& r : s.zuRecords()->List()) {
    if (r.Action == "task" && r.Decision == "confirmed" && r.Outcome.starts_with("Completed: ")) ++n;
  }
  return n;
}

// Takes the count as an argument and reads nothing else, so the rule can be applied without a
// server. Either measure alone makes a task bigger, and the lock then holds until enough tasks
// were accepted. It must run after the steps and the items are filled in.
void zuApplyLadderWith(ZUTask& task, int64_t accepted) {
  // Set before the early return, so an unlocked task carries the count as well.
  task.Accepted = accepted;
  const auto steps = static_cast<int64_t>(task.Steps.size());
  const bool bySteps = steps >= zuBiggerSteps;
  const bool byItems = task.Items >= zuBiggerItems;
  if ((!bySteps && !byItems) || accepted >= zuUnlockAfter) return;
  // Names only the measures that were reached, so a task with few steps and many items is
  // explained by its items alone.
  std::string size;
  if (bySteps && byItems) {
    size = zuCount(steps, "step", "steps") + " and " + zuCount(task.Items, "item", "items");
  } else if (bySteps) {
    size = zuCount(steps, "step", "steps");
  } else {
    size = zuCount(task.Items, "item", "items");
  }
  task.Locked = true;
  task.LockedWhy = "This is a bigger task: " + size + ". I do the bigger ones only after you have accepted " +
                   std::to_string(zuUnlockAfter) + " completed tasks, and you have accepted " +
                   zuCount(accepted, "task", "tasks") +
                   " so far. A task counts once it has run every step. Until then I can do the smaller ones — one "
                   "web page, or one question put to the writer on this computer — and I will offer this one again "
                   "when " +
                   (accepted == 2 ? "one more is done" : "the rest are done") + ".";
}

void zuApplyLadder(Server& s, ZUTask& task) { zuApplyLadderWith(task, zuTasksAccepted(s)); }

// --- The planners. ---

namespace {

// Returns no plan whenever it cannot offer one, and then reply.Answer holds the reason. zuPlanFor
// sends that text on as its refusal, so each early return has to set it.
std::optional<ZUTask> planImportPage(Server& s, const appmanifest::Loaded& list, ZUReply& reply,
                                     const appmanifest::Resolution& res) {
  const std::string subject(core::TrimSpace(res.Subject));
  if (subject.empty()) {
    reply.Answer =
        "Name the whole address, including https://, and I will plan the import. I do not search the web and I "
        "cannot look an address up for you.";
    reply.Propose(zuOpen(list, "control/seed"));
    return std::nullopt;
  }
  core::Result<net::URL> seed = sources::parseCrawlSeed(subject);
  // The address is checked now so that a plan is never shown for one the import would refuse.
  // There is no task to cancel yet, hence the background context; the step makes the check again
  // under its own.
  core::Error refused =
      seed ? sources::validatePublicCrawlSeed(core::Context::Background(), *seed, s.crawlNet) : seed.error();
  if (refused) {
    reply.Answer = "I will not import " + subject + ". " + refused.message();
    reply.Propose(zuOpen(list, "control/seed"));
    return std::nullopt;
  }
  if (std::string why = zuImportRefusal(s); !why.empty()) {
    reply.Answer = why;
    reply.Propose(zuOpen(list, "screen/add"));
    return std::nullopt;
  }
  // A configured limit of zero or less is raised to one, so a plan always covers at least a page.
  const int64_t ceiling = std::max<int64_t>(1, s.Cfg.CrawlMaxPages);
  std::string scope = "page", what = "this one page";
  int64_t pages = 1;
  // One page is the default, and only words that ask for more widen it; if both are present, the
  // whole site wins. The wider scopes are counted at the full limit, because the real number is
  // not known before the crawl, so the ladder judges them by the most they could bring in.
  if (res.Focused("site")) {
    scope = "site";
    what = "the pages of this website";
    pages = ceiling;
  } else if (res.Focused("section")) {
    scope = "path";
    what = "the pages under this address";
    pages = ceiling;
  }
  ZUTask t;
  t.Kind = "import_page";
  t.Subject = subject;
  t.Items = pages;
  t.Title = "Import " + subject;
  // zuStepImportPage parses this word back with ParseCrawlScopeMode, so it must stay one that the
  // parser accepts.
  t.Mode = scope;
  // The last argument is true for the step that adds to the library and false for those that only
  // read or offer.
  t.Step("import-page", "Bring " + what + " in",
         "Reads " + subject +
             " through the same address guard, permission check and page limit the Add sources screen uses, and "
             "adds what it reads to your library as sources. At most " +
             zuCount(pages, "page", "pages") + ".",
         true);
  t.Step("report-page", "Show what came in",
         "Reads the finished import and says how many sources it produced, what they are called, and every notice "
         "the import wrote about them. It changes nothing.",
         false);
  t.Changes = {"Adds up to " + zuCount(pages, "source", "sources") + " from " + subject +
               " to your library, where they become searchable."};
  reply.Answer = "I can import " + what + " from " + subject +
                 ". Here is the whole of what that would do, before any of it happens.";
  reply.Note =
      "This is the app's own website import, started for you. It is the same import, with the same guard and the "
      "same limits, as the one on the Add sources screen.";
  reply.Fact("The address passes the same check the website import makes: " + subject, kFromSettings);
  reply.Fact("The page limit for one import on this computer is " + zuCount(ceiling, "page", "pages") + ".",
             kFromSettings);
  reply.Propose(zuOpen(list, "control/choosewebsite"));
  return t;
}

std::optional<ZUTask> planImportDocs(Server& s, const appmanifest::Loaded& list, ZUReply& reply,
                                     const appmanifest::Resolution& res) {
  const std::string subject(core::TrimSpace(res.Subject));
  if (subject.empty()) {
    reply.Answer =
        "Tell me the folder or the file, written as a path — I have no way to look through this computer for it, "
        "and I will not guess at which documents you mean.";
    reply.Note = "The Add sources screen has the file and folder pickers, and anything chosen there is imported the "
                 "same way.";
    reply.Propose(zuOpen(list, "control/startimportfolder"));
    return std::nullopt;
  }
  // The same inspection the import step makes, so the count shown and the file or folder later
  // imported come from one set of rules.
  core::Result<zuInspected> seen = zuInspectPath(subject, s.zuHome ? s.zuHome : zuHomeFolder);
  if (!seen) {
    reply.Answer = "I cannot plan an import of " + subject + ". " + seen.error().message();
    reply.Propose(zuOpen(list, "control/startimportfolder"));
    return std::nullopt;
  }
  // Also reached for a hidden folder, which zuInspectPath reports as holding no files.
  if (seen->files == 0) {
    reply.Answer = subject + " holds no file I could import, so there is nothing to plan.";
    reply.Propose(zuOpen(list, "control/startimportfolder"));
    return std::nullopt;
  }
  if (std::string why = zuImportRefusal(s); !why.empty()) {
    reply.Answer = why;
    reply.Propose(zuOpen(list, "screen/add"));
    return std::nullopt;
  }
  core::Result<zuCost> cost = zuImportCost(s);
  // Fast by default where the screen would call the import large: Balanced's
  // estimate reaches its minutes (saturating on absurd page figures).
  const bool large = cost && (cost->largeMinutes <= 0 || cost->balanced <= 0 ||
                              cost->largeMinutes > INT64_MAX / cost->balanced ||
                              seen->files >= cost->largeMinutes * cost->balanced);
  // With a limit of 20 minutes and 6 files a minute for Balanced, 120 files or more default to
  // Fast and 119 to Balanced. If the figures could not be read, the import does not count as large
  // and Balanced is used.
  std::string profile = large ? "quick" : "balanced";
  // Words in the request override the size rule in both directions; if both are present, fast
  // wins.
  if (res.Focused("fast")) {
    profile = "quick";
  } else if (res.Focused("balanced")) {
    profile = "balanced";
  }
  const std::string label = profile == "quick" ? "Fast" : "Balanced";
  // The capability id is built from the profile, so the card proposed below leads to the choice
  // that this plan uses.
  const std::string entry = "import_profile/data-import-profile/" + profile;
  const int64_t n = seen->files;
  ZUTask t;
  t.Kind = "import_docs";
  // The plan stores the resolved path, while the title keeps the person's own wording. The step
  // therefore imports the place that was inspected, even when the request began with "~/".
  t.Subject = seen->path;
  t.Items = n;
  t.Profile = profile;
  t.Title = "Import " + subject + " with " + label;
  t.Step("prepare-docs", "Prepare " + zuCount(n, "source", "sources") + " with " + label,
         zuPreparationSentence(label, n) + " This is the one step that changes anything.", true);
  // The two steps after the import depend on it: this one finds the job through the run, and the
  // next reads the documents the import recorded. The order cannot be changed.
  t.Step("propose-filing", "Propose how to file what came in",
         "Reads what the import produced and proposes a collection and tags for each source, from the folder it came "
         "from and what the source says about itself. Nothing is filed: accepting a proposal stays yours.",
         false);
  t.Step("first-question", "Suggest one question to ask of it",
         "Builds one question out of the titles that actually came in, and offers to write it into the Work screen's "
         "box, unsent.",
         false);
  t.Changes = {"Adds " + zuCount(n, "source", "sources") + " from " + subject +
               " to your library, where they become searchable."};
  reply.Answer = "I can import " + zuCount(n, "file", "files") + " from " + subject +
                 ". Here is the whole of what that would do, before any of it happens.";
  if (seen->folder) {
    reply.Fact(zuCount(n, "file is readable", "files are readable") + " in that folder and the folders under it.",
               kFromBuild);
  } else {
    reply.Fact("One file, at " + seen->path + ".", kFromBuild);
  }
  // A missing estimate does not stop the plan. The reason is given as a fact, so the person knows
  // that no time was left out by accident.
  if (!cost) {
    reply.Fact("I cannot state a time for this import: the figures the Add sources screen uses could not be read in "
               "this build. " +
                   cost.error().message(),
               kFromBuild);
  } else {
    reply.Fact(zuImportTradeSentence(*cost, n), kFromBuild);
  }
  reply.Propose(zuOpen(list, entry));
  return t;
}

std::optional<ZUTask> planAskModel(Server& s, const appmanifest::Loaded& list, ZUReply& reply,
                                   const appmanifest::Resolution& res) {
  const std::string subject(core::TrimSpace(res.Subject));
  if (subject.empty()) {
    reply.Answer =
        "Tell me what the question is about — say \"about\" and then the subject — and I will read what your base "
        "holds on it before I put anything to a model.";
    reply.Propose(zuOpen(list, "control/settings-models"));
    return std::nullopt;
  }
  const std::string writer(core::TrimSpace(s.Cfg.GenModel));
  // The local writer is required even when the request names an online model, because this test
  // comes before that choice is looked at.
  if (writer.empty() || !zuLocal(s)) {
    reply.Answer = "There is no writer available in this session, so I will not plan a task that would need one.";
    reply.Propose(zuOpen(list, "control/settings-models"));
    return std::nullopt;
  }
  const bool online = res.Focused("connected") || res.Focused("online");
  std::string provider, model;
  // Provider and model stay empty unless Connected AI is both present and configured, and the code
  // below takes an empty provider to mean it is not set up.
  if (s.Connected) {
    ConnectedStatus st = s.Connected->Status();
    if (st.Configured) {
      provider = st.Provider;
      model = st.Model;
    }
  }
  std::string note;
  // Asking for an online model that is not set up changes the plan to the local writer, and the
  // note says so instead of leaving the change unmentioned.
  if (online && provider.empty()) {
    note = "Connected AI is not set up in this session, so I planned this for the writer on this computer instead. I "
           "cannot set Connected AI up and I never read the key. ";
  }
  ZUTask t;
  t.Kind = "ask_model";
  t.Subject = subject;
  t.Mode = "local";
  t.Title = "Get what your base holds about " + subject;
  // Nothing is imported, so only the number of steps can make this a bigger task for the ladder.
  // Both forms of the plan have two steps.
  t.Items = 0;
  t.Step("read-base", "Read what your base holds about " + subject,
         "Searches your library for passages about it and lists the documents they are in, with counts. No model is "
         "used and no document text is read.",
         false);
  // Going online takes both the request and a configured provider. Even then the step only writes
  // the request out, so no form of this plan sends anything by itself.
  if (online && !provider.empty()) {
    t.Mode = "connected";
    t.Title += ", for " + provider + " " + model;
    t.Step("show-request", "Show the exact request for " + provider + " " + model,
           "Writes out the whole of what would go to " + provider + " " + model +
               " — your question, the lines above and the fixed instruction — and stops there. This step sends "
               "nothing; sending is a separate decision you take on that request.",
           false);
  } else {
    t.Step("write-paragraph", "Put it in a paragraph with " + writer,
           "Gives the lines above to " + writer +
               ", the writer on this computer, and shows what it writes. Nothing leaves this computer and nothing is "
               "saved.",
           false);
  }
  t.Changes = {"Nothing. Every step of this task reads; what a model writes is shown to you and stored nowhere."};
  reply.Answer = "I can read what your base holds about " + core::Quote(subject) +
                 " and put it to a model. Here is the whole of what that would do, before any of it happens.";
  reply.Note = note +
               "What a model writes is material, not a source. It is shown with the model that wrote it named beside "
               "it, it is never cited as evidence, and keeping any of it is a separate decision you take on a "
               "candidate note.";
  reply.Fact("The writer on this computer is " + writer + ".", kFromSettings);
  // Mentioned whenever one is set up, even if the plan uses the local writer, so the person learns
  // there is a choice.
  if (!provider.empty()) {
    reply.Fact("An online model is set up in this session: " + provider + " " + model + ".", kFromSettings);
  }
  return t;
}

}  // namespace

// Sends the resolved task to its planner and then adds what all plans share. A planner fills in
// the reply as it goes, so when it returns no plan the reply is still complete, with its answer
// and the card that may help.
ZUReply zuTaskReply(Server& s, const appmanifest::Loaded& list, std::string_view question,
                    const appmanifest::Resolution& res) {
  ZUReply reply;
  reply.Route = std::string(zuPlannedRoute);
  reply.Stage = std::string(zuStage);
  const std::string id = res.Task ? res.Task->ID : std::string();
  std::optional<ZUTask> plan;
  if (id == "import_page") {
    plan = planImportPage(s, list, reply, res);
  } else if (id == "import_docs") {
    plan = planImportDocs(s, list, reply, res);
  } else if (id == "ask_model") {
    plan = planAskModel(s, list, reply, res);
  } else if (id == "document_summary" || id == "document_comparison" || id == "document_table") {
    plan = zuPlanDocument(s, list, reply, res);
  } else {
    // A task id the planners do not know: the guide says plainly that it
    // cannot plan it.
    reply.Answer = "I cannot plan this task in this build of VE MO.";
  }
  // The planners leave these fields to this block, which sets them once for all kinds of task. The
  // ladder comes last, because it needs the finished steps and items.
  if (plan) {
    plan->Request = std::string(core::TrimSpace(question));
    plan->Unchanged = zuTaskUnchanged();
    plan->Confirm = std::string(zuTaskConfirmText);
    zuApplyLadder(s, *plan);
    // The route changes with the lock, so a reply never says a task is planned and ready while the
    // task itself is locked.
    if (plan->Locked) reply.Route = std::string(zuLockedRoute);
    reply.Task = std::move(plan);
  }
  // A citation that a planner has already set is kept; otherwise one is made from the facts
  // gathered.
  if (reply.Citation.empty()) reply.Citation = zuBaseCitation(reply.Facts);
  return reply;
}

// Makes the plan from the request's words alone, through the same path as the chat reply, so a
// caller need not supply a plan of its own. A locked plan is returned as a success, so the caller
// has to look at Locked.
core::Result<ZUTask> zuPlanFor(Server& s, std::string_view request) {
  const std::string words(core::TrimSpace(request));
  if (words.empty()) return std::unexpected(zuRefuse(400, "there is nothing here to plan"));
  appmanifest::Loaded list = s.zuCapabilityList();
  // Tested before Resolve, since a list that did not load would make any request look like
  // something the guide does not know.
  if (list.Err) {
    return std::unexpected(zuRefuse(503, "the app's own capability list did not load in this build"));
  }
  appmanifest::Resolution res = list.List.Resolve(words);
  if (res.Kind != "task") return std::unexpected(zuRefuse(400, "that is not something I can be instructed to do"));
  ZUReply reply = zuTaskReply(s, list, words, res);
  // The planner's own answer becomes the error text. The status 409 sets this apart from the 400
  // above: the request was understood, but it cannot be planned as things stand now.
  if (!reply.Task) return std::unexpected(zuRefuse(409, reply.Answer));
  return std::move(*reply.Task);
}

// Takes the task by value, so the caller's token is untouched. The approval is made over this
// form, and clearing the token gives the same packet before and after one has been attached.
ZUTask zuTaskPacket(ZUTask task) {
  task.ApprovalToken.clear();
  return task;
}

void zuOfferTaskConfirmation(Server& s, ZUReply& reply) {
  // A locked task gets no token, and that is what keeps the ladder from being only a message.
  // Without a session there is nothing to issue one, so the task goes out without it.
  if (!reply.Task || reply.Task->Locked || !s.Connected) return;
  core::Result<std::string> token = s.Connected->LocalPreviewApproval("zu-task", zuTaskPacket(*reply.Task));
  if (token) {
    reply.Task->ApprovalToken = *token;
    return;
  }
  // The plan stays readable, but it is locked with the reason, so the person is not shown a
  // confirmation that has no token behind it.
  reply.Task->Locked = true;
  reply.Task->LockedWhy = "I cannot offer this to confirm right now: " + token.error().message();
}

}  // namespace vemo::server
