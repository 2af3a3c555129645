#!/usr/bin/env python3
"""Writes internal/appmanifest/capabilities.json, the capability list that is
compiled into vemo, from the sources it describes.

    python3 tools/appmanifest/gen_capabilities.py [--root DIR] [--out FILE]

Inputs (repository-relative, read from --root, by default this checkout):
  internal/server/ui/index.html   the page: which element ids exist, the
                                  visible label (aria-label, button text or
                                  <label for>), the hint (data-tip), select
                                  options, the settings labels
  internal/config/config.h        the configuration record (with config_json.h
                                  for the keys and config.cpp for defaults)
  internal/learning/policy.h      the rulebook record (keys and defaults)
  internal/server/models.cpp      the model-role route
  internal/server/server.cpp      the main route table (the other route files
                                  of internal/server are read as well)
  internal/server/library/obsidian.cpp  the Obsidian routes
  tools/appmanifest/pending.json  controls and routes listed before they are
                                  built, with their words

The words of the remaining capabilities (screens' descriptions, walkthrough
steps, modes, quick actions, model roles, rulebook labels) are kept in this
file. A listed control must exist on the page or be pending, never both; a
listed route must be registered or pending, never both; the generator stops
with a message otherwise. The output depends only on the inputs, so a second
run reproduces the committed document byte for byte.
"""

import argparse
import html
import json
import os
import re
import sys

PAGE = "internal/server/ui/index.html"
CONFIG = "internal/config/config.h"
POLICY = "internal/learning/policy.h"
MODELS = "internal/server/models.cpp"
ROUTES = "internal/server/server.cpp"
OBSIDIAN = "internal/server/library/obsidian.cpp"
PENDING = "tools/appmanifest/pending.json"
GENERATED_FROM = [PAGE, CONFIG, POLICY, MODELS, ROUTES, OBSIDIAN]

SCREENS = {
    "chat": ("Work", "Ask questions about your sources and read answers with their evidence."),
    "kb": ("Knowledge base", "Every document in your library: find, open, file and tidy your sources."),
    "add": ("Add sources", "Bring in files, folders, websites and Obsidian vaults, and watch the import work."),
    "learning": ("Teach VE MO", "Review what VE MO may reuse, keep the rulebook and approve instructions."),
    "settings": ("Settings", "Appearance, Connected AI, local AI models, backups and the program itself."),
}

AFTER_A_CRASH = "After a crash, a kill or a power cut"

# Controls that exist on the page: element id, screen key, section, and the
# words used where the page has none (cards carry no label of their own).
LANDED = [
    ("vemo-question", "chat", "", {"live": ["library"]}),
    ("send", "chat", "Ask", {"does": "Sends the question."}),
    ("stop", "chat", "Ask", {"does": "Stops the answer that is being written."}),
    ("answerStyleBtn", "chat", "Ask", {"does": "Chooses where an answer may come from: only your sources, guided, or open."}),
    ("thoughtGlyph", "chat", "Ready instructions", {"does": "Shows the ready instructions you approved."}),
    ("thoughtHide", "chat", "Ready instructions", {"does": "Hides the ready instructions."}),
    ("backupNow", "settings", "Backup", {"does": "Writes a full backup of your library and settings now."}),
    ("backup-restore", "settings", "Backup",
     {"name": "Restore a backup",
      "does": "Restoring is done with VE MO stopped, not from the page: close VE MO, then run vemo -restore <archive> "
              "in a terminal, naming the backup archive. Once a backup exists, this line shows the exact command for "
              "the newest one."}),
    ("demo-services", "", "Header",
     {"name": "Demo services", "kind": "status_line",
      "does": "Shown when VE MO runs with demo services: Ollama (the local AI) or Qdrant (the search index) was not "
              "found on this computer, so stand-ins answer in their place. The import, the library, the search, the "
              "citations, backups and restores are real; what a model would write is simulated (an answer is the "
              "first sentence of the best passage, cited). Install Ollama and Qdrant as the README describes "
              "(Running with a real Ollama and Qdrant) and run VE MO again: it then runs from build/app with real "
              "answers, and the line is gone."}),
    ("restartApp", "settings", "Restart or turn off", {"does": "Restarts VE MO; the page reconnects by itself."}),
    ("shutdownApp", "settings", "Restart or turn off", {"does": "Turns VE MO off after you confirm."}),
    ("themeChoice", "settings", "Appearance", {"does": "Chooses the look of every screen."}),
    ("themeColour", "settings", "Appearance", {"name": "Main colour", "does": "Picks the main colour of the interface."}),
    ("resetThemeColour", "settings", "Appearance", {"does": "Goes back to the colour that belongs to the chosen look."}),
    ("uiScaleChoice", "settings", "Appearance", {"does": "Makes text and controls larger or smaller."}),
    ("saveSet", "settings", "VE MO settings", {"does": "Stores the changed settings in config.json."}),
    ("settings-models", "settings", "Your local AI models",
     {"name": "Local AI models", "does": "The models on this computer: which are loaded, which to get, and their roles.",
      "live": ["local_ai"]}),
    ("settings-backup", "settings", "Backup",
     {"name": "Backup", "aliases": ["Save a copy of everything", "Keep a copy of the whole library somewhere safe"],
      "does": "Backs up your library, rulebook and learned material into one archive on this computer, and shows "
              "the last backup."}),
    ("settings-appearance", "settings", "Appearance",
     {"name": "Appearance", "does": "Look, main colour and interface size."}),
    ("settings-privacy", "settings", "Connected AI",
     {"name": "Privacy and Connected AI",
      "does": "Whether anything may leave this computer: the Connected AI key, its model and single-use approvals."}),
    ("settings-setup", "settings", "Advanced — local AI and setup",
     {"name": "VE MO settings", "does": "Addresses, models and limits stored in config.json.", "live": ["local_ai"]}),
    ("settings-resource", "settings", "Restart or turn off",
     {"name": "Restart or turn off", "does": "Restart VE MO or turn it off."}),
    ("guideBtn", "", "ZU guide", {}),
    ("closeGuide", "", "ZU guide", {"does": "Closes the guide panel."}),
    ("zuQuestion", "", "ZU guide", {}),
    ("zuSend", "", "ZU guide", {"does": "Sends your question to the guide."}),
    ("zuStop", "", "ZU guide", {"does": "Stops waiting for the guide's reply."}),
    ("clearGuide", "", "ZU guide", {"does": "Empties the guide panel's conversation."}),
    ("zuSuggested", "", "ZU guide", {"does": "Questions the guide can answer about VE MO."}),
    ("zuNotices", "", "ZU guide",
     {"name": "What ZU noticed in your library", "does": "What stands out in your library and notes, each with a card you may press."}),
    ("zuDismissAll", "", "ZU guide", {"name": "Dismiss all suggestions", "does": "Puts every suggestion shown aside."}),
    ("zuLearned", "", "What ZU has learned about me",
     {"name": "What ZU has learned about me", "does": "The lines ZU noticed about how you work, by kind."}),
    ("zuLearnSwitch", "", "What ZU has learned about me",
     {"name": "Let ZU notice how you work", "does": "Switches ZU's noticing of how you work on or off."}),
    ("eraseZuLearned", "", "What ZU has learned about me",
     {"does": "Deletes every line ZU noticed about how you work, after a second press."}),
    ("exportZuLearned", "", "What ZU has learned about me",
     {"name": "Export ZU's record", "does": "Writes everything ZU holds about you into one file on this computer."}),
    ("zuImportPath", "", "What ZU has learned about me", {"does": "The whole path of a file ZU exported."}),
    ("zuImportRead", "", "What ZU has learned about me",
     {"name": "Read the file to import", "does": "Reads the named file and shows what importing it would add."}),
    ("importZuLearned", "", "What ZU has learned about me",
     {"does": "Imports the file whose plan is shown; lines already here are skipped."}),
    ("zuRecords", "", "ZU's record", {"name": "ZU's record", "does": "Every action ZU proposed and what came of it."}),
    ("eraseZuRecord", "", "ZU's record",
     {"name": "Erase ZU's record", "does": "Erases everything ZU recorded and noticed, after a second press."}),
    ("howPaneClose", "", "How to use VE MO", {"does": "Closes the how-to help."}),
    ("menuBtn", "", "Menu", {"does": "Opens the screens and the header's buttons on a narrow window."}),
    ("tooltipBtn", "", "Menu", {}),
    ("shutdownHeader", "", "Menu", {}),
    ("shutdownNow", "", "Turn off VE MO", {"does": "Turns VE MO off now."}),
    ("shutdownCancel", "", "Turn off VE MO", {"does": "Keeps VE MO running."}),
    ("bulkAddTag", "kb", "Your library", {"name": "Add a tag to the selected sources", "does": "Adds one tag to every selected source."}),
    ("bulkApply", "kb", "Your library", {"name": "Apply to selected", "does": "Files every selected source with the chosen value."}),
    ("bulkClear", "kb", "Your library", {"name": "Clear selection", "does": "Unselects every source."}),
    ("bulkCollection", "kb", "Your library", {"name": "Move the selected sources to a collection", "does": "Files every selected source in one collection."}),
    ("bulkPerspective", "kb", "Your library", {"name": "Set the perspective of the selected sources", "does": "Gives every selected source one perspective."}),
    ("bulkRemove", "kb", "Your library", {"name": "Remove the selected sources", "does": "Removes every selected source from the library after you confirm."}),
    ("bulkRemoveTag", "kb", "Your library", {"name": "Remove a tag from the selected sources", "does": "Takes one tag off every selected source."}),
    ("bulkUndo", "kb", "Your library", {"name": "Undo the last bulk filing", "does": "Puts the selected sources back where they were before the last bulk filing."}),
    ("bulkValue", "kb", "Your library", {"name": "Bulk filing value", "does": "The collection, perspective or tag that the bulk filing applies."}),
    ("bulkValueCancel", "kb", "Your library", {"name": "Cancel bulk filing", "does": "Closes the bulk filing box without changes."}),
    ("clearBtn", "kb", "Library care", {"name": "Clear the library", "does": "Removes every source from the library after you confirm."}),
    ("conceptsBtn", "kb", "Library care", {"name": "Rebuild themes", "does": "Finds the themes of the library again, so related passages group together."}),
    ("docCollection", "kb", "Your library", {"name": "Collection filter", "does": "Shows only the sources filed in one collection."}),
    ("docPerspective", "kb", "Your library", {"name": "Perspective filter", "does": "Shows only the sources of one perspective."}),
    ("docSearch", "kb", "Your library", {"name": "Search the library", "does": "Finds sources by title, origin or words inside them."}),
    ("docSort", "kb", "Your library", {"name": "Sort the library", "does": "Orders the list of sources."}),
    ("docsSelectAll", "kb", "Your library", {"name": "Select all shown", "does": "Selects every source in the current list."}),
    ("docTag", "kb", "Your library", {"name": "Tag filter", "does": "Shows only the sources that carry one tag."}),
    ("docType", "kb", "Your library", {"name": "Kind filter", "does": "Shows only one kind of source."}),
    ("rmSiteBtn", "kb", "Library care", {"name": "Remove a website", "does": "Removes every page imported from one site."}),
    ("rmSiteCancel", "kb", "Library care", {"name": "Keep the website", "does": "Closes the website removal box."}),
    ("rmSiteGo", "kb", "Library care", {"name": "Remove these pages", "does": "Removes the pages under the address prefix."}),
    ("rmSitePrefix", "kb", "Library care", {"name": "Website address prefix", "does": "The start of the addresses whose pages are removed."}),
    ("sweepBtn", "kb", "Library care", {"name": "Tidy the search store", "does": "Removes stored passages that no source owns any more."}),
    ("chooseFiles", "add", "Bring in material", {"name": "Choose files", "does": "Picks files from this computer to import."}),
    ("chooseFolder", "add", "Bring in material", {"name": "Choose a folder", "does": "Picks a whole folder of files to import."}),
    ("chooseWebsite", "add", "Bring in material", {"name": "Import a website", "does": "Reads a web page, or a whole site, into the library."}),
    ("crawlBtn", "add", "Websites", {"name": "Start website import", "does": "Starts reading the website from the address you gave."}),
    ("crawlScope", "add", "Websites", {"name": "Website scope", "does": "How far the import may wander from the first page."}),
    ("depth", "add", "Websites", {"name": "Link depth", "does": "How many links away from the first page the import may go."}),
    ("filePick", "add", "Bring in material", {"name": "Files to import", "does": "The files chosen for the next import."}),
    ("folderPick", "add", "Bring in material", {"name": "Folder to import", "does": "The folder chosen for the next import."}),
    ("importEvidenceBasis", "add", "Import preparation", {"name": "Evidence basis of the import", "does": "Marks the imported material as original sources or as secondary material."}),
    ("ingCollection", "add", "Import preparation", {"name": "Collection for the import", "does": "The collection the imported sources are filed in."}),
    ("ingestBtn", "add", "Bring in material", {"name": "Import this path", "does": "Imports the file or folder at the path you typed."}),
    ("ingestKind", "add", "Bring in material", {"name": "What the path holds", "does": "Whether the path is one file or a folder."}),
    ("ingestPath", "add", "Bring in material", {"name": "Path on this computer", "does": "A file or folder path to import."}),
    ("ingGuide", "add", "Bring in material", {"name": "Import help", "does": "Explains the ways to bring material in."}),
    ("ingPerspective", "add", "Import preparation", {"name": "Perspective for the import", "does": "The perspective the imported sources are given."}),
    ("maxPages", "add", "Websites", {"name": "Most pages", "does": "The most pages one website import may read."}),
    ("seed", "add", "Websites", {"name": "Website address", "does": "The first page of the website to import."}),
    ("policy", "learning", "How VE MO answers", {"name": "Rulebook", "does": "The rulebook that shapes every answer."}),
    ("savePolicy", "learning", "How VE MO answers", {"name": "Save the rulebook", "does": "Stores the rulebook; every save is kept as a version."}),
    ("workingKnowledgeBuilder", "learning", "Working Knowledge",
     {"name": "Working Knowledge builder", "does": "Builds reusable knowledge from chosen sources; each candidate waits for your approval."}),
    ("wkTopic", "learning", "Working Knowledge", {"name": "Working knowledge topic", "does": "The topic the draft is about."}),
    ("wkCategory", "learning", "Working Knowledge", {"name": "Working knowledge category", "does": "The kind of working knowledge to draft."}),
    ("wkTags", "learning", "Working Knowledge", {"name": "Working knowledge tags", "does": "Tags given to the drafted candidate."}),
    ("wkSourceSearch", "learning", "Working Knowledge", {"name": "Find sources for the draft", "does": "Searches the library for the sources of a draft."}),
    ("wkEvidenceBasis", "learning", "Working Knowledge",
     {"name": "Working knowledge basis", "does": "Whether a Connected AI draft keeps to your sources or may add general context."}),
    ("wkCreate", "learning", "Working Knowledge", {"name": "Draft working knowledge", "does": "Drafts a candidate from the chosen sources for your review."}),
    ("obsidianImport", "add", "Obsidian vault", {"name": "Import an Obsidian vault", "does": "Reads every note of an Obsidian vault."}),
    ("obsidianPath", "add", "Obsidian vault", {"name": "Vault folder", "does": "The folder of the Obsidian vault."}),
    ("obsidianPreviewBtn", "add", "Obsidian vault", {"name": "Preview vault changes", "does": "Shows what a vault refresh would add, change and remove."}),
    ("obsidianSkipPatterns", "add", "Obsidian vault", {"name": "Skip patterns", "does": "Folders and name patterns of the vault to leave out."}),
    ("obsidianSkipApplyBtn", "add", "Obsidian vault",
     {"name": "Preview with these skip rules", "does": "Previews the vault again with the edited skip rules; applying keeps them."}),
    ("obsidianApplyBtn", "add", "Obsidian vault", {"name": "Apply vault changes", "does": "Brings the library in line with the vault after the preview."}),
    ("largeImportStart", "add", "Bring in material", {"name": "Start the large import", "does": "Starts an import that will take a while, after the estimate."}),
    ("largeImportCancel", "add", "Bring in material", {"name": "Not now", "does": "Leaves a large import for later."}),
    ("jobsToggle", "add", "Running work", {"name": "Running work", "does": "Shows or hides the jobs that are running and their progress.", "live": ["library"]}),
    ("srcClose", "", "Reading pane", {"does": "Closes the source that is open for reading."}),
    ("runtimeNoticeRetry", "", "", {"does": "Checks the local AI again at once."}),
    ("runtimeNoticeLater", "", "", {"does": "Hides the local AI notice until the local AI has answered again."}),
    ("tourBtn", "", "Walkthrough", {"name": "Walkthrough", "does": "Opens the walkthrough of the current screen."}),
    ("tourOffer", "", "Walkthrough", {"name": "Walkthrough offer", "does": "Offers a short walkthrough on a first visit."}),
    ("tourOfferStart", "", "Walkthrough", {"does": "Starts the walkthrough."}),
    ("tourOfferDismiss", "", "Walkthrough", {"does": "Declines the walkthrough; it stays reachable from Walkthrough at the top."}),
    ("settings-about", "settings", "About", {"name": "About VE MO", "does": "The version of VE MO and whether the local AI it uses is answering, with the models in its memory.", "live": ["local_ai"]}),
    ("statusBar", "", "", {"does": "How VE MO, the local AI and the search store are doing.", "live": ["local_ai"]}),
    ("mobileStatus", "", "",
     {"does": "How VE MO is doing, shown in the narrow layout as one word: Ready, Busy (VE MO is answering, "
              "working on a task, getting ready or restarting), Trouble (the search index, the local AI or the "
              "library needs attention) or Offline (the page cannot read VE MO's status); press it to read the "
              "whole line.", "aliases": ["Busy", "Trouble"], "live": ["local_ai"]}),
    ("shutdownCard", "", "Turn off VE MO", {"name": "Turn off VE MO", "does": "Asks whether VE MO should turn off now."}),
    ("answerLocal", "chat", "Ask", {"live": ["local_ai"]}),
    ("answerConnected", "chat", "Ask", {"live": ["local_ai"]}),
    ("openConnectedSettings", "chat", "Ask", {"does": "Goes to the Settings card where Connected AI is set up."}),
    ("startFirstQuestion", "chat", "Getting started", {"name": "Ask a first question", "does": "Puts a suggested first question in the question box."}),
    ("progressStep1Action", "add", "Getting started", {"does": "Opens the first step of getting started: add material."}),
    ("progressStep2Action", "add", "Getting started", {"does": "Opens the second step of getting started: ask a first question."}),
    ("progressStep3Action", "add", "Getting started", {"does": "Opens the third step of getting started: teach an instruction."}),
    ("progressStep4Action", "add", "Getting started", {"does": "Opens the fourth step of getting started: review what VE MO proposes."}),
    ("startImport", "add", "Bring in material", {"does": "Starts importing the chosen files."}),
    ("startImportFolder", "add", "Bring in material", {"does": "Starts importing the chosen folder."}),
    ("resetUiScale", "settings", "Appearance", {"does": "Puts the interface size back to 100 %."}),
] + [
    # What VE MO does after a crash, a kill or a power cut: the check at start
    # and the line it leaves when it could not finish, the cards of imports
    # cut short, the documents to import again, and the repair from the page
    # or from a terminal. The words people use for what happened (crash,
    # frozen, power cut, …) are the guide's "crash" intent; these entries
    # name what the page shows.
    ("library-attention", "", AFTER_A_CRASH,
     {"name": "Your library needs attention", "kind": "status_line",
      "aliases": ["Checking the library after an interrupted change", "Library needs attention"],
      "does": "The header then says \u201cLibrary needs attention\u201d. "
              "When VE MO crashes or freezes and is killed, or the computer loses power (the power goes out or "
              "fails, a laptop's battery dies) in the middle of an import or a removal, VE MO checks its library "
              "at the next start: the terminal says \u201cChecking the library after an interrupted "
              "change\u2026\u201d and VE MO repairs what it can before the page opens. The start also compares "
              "the passages in the search index with the library's record and repairs when they differ. This line "
              "is shown when that repair could not finish: it says why, what is refused until the repair (adding, "
              "removing or filing documents, or teaching), the documents that need you, and the report in the "
              "logs folder (logs/recovery-\u2026.txt). You can still ask questions. Repair the library, below "
              "it, starts the repair. Where no repair can help (a safety marker another version of VE MO wrote, a "
              "restore cut short that the start could not finish yet, a damaged record), the line says so, offers "
              "no repair, and names the one thing that helps: start the version that wrote the marker, restart VE "
              "MO, or restore a backup."}),
    ("libraryRepair", "", AFTER_A_CRASH,
     {"does": "Asks VE MO to repair the library: VE MO restarts, keeps everything it can prove is whole, and lists "
              "what it cannot read again so that you can add it again; the page comes back by itself when VE MO "
              "is running again. It works only from VE MO's page on this computer. When the repair cannot finish, "
              "the line says so and names the report. Where no repair can help, the page says so instead of "
              "offering it and names the one thing that helps, and a repair asked anyway is refused with the same "
              "words. With VE MO closed, vemo --repair-library in a terminal does the same."}),
    ("library-attention-command", "", AFTER_A_CRASH,
     {"name": "Repair in a terminal",
      "does": "The same repair, run in a terminal with VE MO stopped: close VE MO, then run vemo --repair-library "
              "(build/demo/bin/vemo --repair-library for the demo folder, build/app/bin/vemo --repair-library "
              "otherwise). It starts the folder's own search index and local AI for the time it needs, prints "
              "what it found and repaired, and writes the report to the folder's logs/recovery-\u2026.txt. While "
              "VE MO is running it changes nothing and asks you to close VE MO first."}),
    ("cut-imports", "", AFTER_A_CRASH,
     {"name": "An import was cut short", "aliases": ["Run the rest"],
      "does": "A card for each import of a folder path, or of files sent from the page (Choose files or Choose a "
              "folder), that was cut short because VE MO stopped, crashed or was killed, or the power went out; "
              "shown from the next start. It says how many of the import's files were imported, then \u201cRun "
              "the rest\u201d for a folder path (the same import again, where files already imported are "
              "skipped), or for files sent from the page, send them again from Add sources (files already "
              "imported are skipped). "
              "\u201cDismiss\u201d takes the card away and imports nothing."}),
    ("kb-reimport-list", "kb", "Documents to import again",
     {"name": "Needs importing again",
      "does": "The documents whose passages are missing or out of date after a crash, a kill or a power cut, which "
              "the repair kept in your library; each is marked \u201cNeeds importing again\u201d in the list, "
              "and answers may miss them until then. Files on this computer that VE MO can still read are "
              "imported again by themselves once the local AI answers, and the card's \u201cImport again\u201d "
              "starts that at once. Uploads, web pages, vault notes and files that were moved or deleted cannot "
              "be read again: add them again from Add sources, or take the document out of the library with the "
              "card's second button, pressed twice."}),
    # A restore cut short, and what the start did with it.
    ("restore-notice", "", "Restore cut short",
     {"name": "A restore was cut short", "kind": "status_line",
      "does": "Shown when a restore (vemo -restore) was cut short \u2014 VE MO, or the computer, stopped in the "
              "middle of it \u2014 and the next start dealt with it. VE MO does that by itself at the start: it "
              "finishes the restore from the same archive when that archive is still there whole (the same size "
              "and contents), or, when the archive is gone or has changed, puts back the library the restore "
              "replaced. The terminal says which, and this notice says it on the page until you dismiss it, with "
              "the command to run the restore again when it was undone. A finished restore keeps the files of the "
              "library it replaced in backups/pre-restore-<time>/, which the notice names. If finishing fails, the "
              "next start tries again, and the line at the top of the page says what is left."}),
    ("restoreNoticeDismiss", "", "Restore cut short",
     {"does": "Takes the notice of the restore cut short away; it changes nothing in the library."}),
    # The search index VE MO started and starts again by itself: the card
    # shown once it stopped starting it.
    ("index-restart-offer", "", "Search index",
     {"name": "VE MO does not start the search index again by itself", "kind": "status_line",
      "does": "Shown below the header, while the header says \u201cSearch index stopped \u2014 Restart VE "
              "MO\u201d: the search index VE MO started ended again after VE MO had started it again 3 times in "
              "10 minutes, so VE MO no longer starts it by itself. The card says why it ended. Imports and answers "
              "wait for the index. Restart VE MO, on the card or in Settings, restarts VE MO, which starts the "
              "search index again; the page reconnects by itself."}),
    # The notices of the local AI and of the first start's setup.
    ("ollama-notice", "", "Local AI",
     {"name": "The local AI is not answering", "kind": "status_line", "aliases": ["Local AI not answering"],
      "does": "VE MO cannot reach Ollama, the local AI runtime it uses to read your documents and write "
              "answers; the header then says \u201cLocal AI not answering\u201d. VE MO checks again every few "
              "seconds, and the notice goes once Ollama answers. Start Ollama, or restart VE MO, which starts the "
              "Ollama it finds; Check again checks at once, and Later hides the notice until the local AI has "
              "answered again."}),
    ("first-run", "", "Local setup",
     {"name": "Getting VE MO ready", "kind": "status_line",
      "aliases": ["Getting ready", "VE MO is open, but local setup needs attention"],
      "does": "While VE MO prepares the local AI (starts Ollama and downloads the models it needs), this bar shows "
              "the step and how far the download is, and the header says \u201cGetting ready\u201d; it goes "
              "when setup is done. When setup could not finish, the bar says \u201cVE MO is open, but local setup "
              "needs attention\u201d, names what is still missing, and offers Try the setup again (VE MO "
              "restarts, starts the local AI and downloads the missing models again) and Open models."}),
]

# The header's status line: each text the page writes into #status-text,
# found in the page's script as written ("Working on " by its fixed start).
# A text whose part of the page has an entry of its own is an alias of that
# entry instead ("Library needs attention", "Local AI not answering",
# "Getting ready").
HEADER_LINES = [
    ("Search index stopped \u2014 VE MO is starting it again",
     ['"Search index stopped \u2014 VE MO is starting it again"', '"Search index stopped \u2014 Restart VE MO"'],
     ["Search index stopped \u2014 Restart VE MO", "Search index stopped"],
     "The search index (Qdrant, which holds your documents' passages for searching) that VE MO started has "
     "stopped while VE MO runs. VE MO starts it again by itself, up to 3 times in 10 minutes, and the line goes "
     "back to what VE MO is doing once the index answers; nothing needs doing. Until then imports and answers wait "
     "for it, and an import of a folder it cut short offers \u201cRun the rest\u201d once it answers. If it stops "
     "again after that, the line says \u201cSearch index stopped \u2014 Restart VE MO\u201d: VE MO no longer "
     "starts it by itself, and a card below the header says why, with Restart VE MO; press it (or Settings \u2192 "
     "Restart VE MO) to bring the search index back."),
    ("Search index not answering",
     ['"Search index not answering \u2014 VE MO restarts it if it stays silent"',
      '"Search index not answering \u2014 restart it where it runs"'],
     ["Search index not answering \u2014 VE MO restarts it if it stays silent",
      "Search index not answering \u2014 restart it where it runs"],
     "The search index does not answer VE MO, or holds a request without answering. Imports and answers wait for "
     "it, and an import it stopped offers \u201cRun the rest\u201d once it answers. The line changes by itself "
     "when the index answers again. When VE MO started the search index, VE MO stops it and starts it again by "
     "itself once it has stayed silent for a little while; Restart VE MO (on the card, or Settings \u2192 Restart "
     "VE MO) does it now. When the search index runs elsewhere, restart it where it runs."),
    ("Working on 1 task", ['"Working on 1 task"', '"Working on "'], ["Working on tasks"],
     "VE MO is running that many jobs, such as imports and imports again; Running work on Add sources shows each "
     "one and how far it is."),
    ("Answering", ['"Answering"'], [], "VE MO is writing an answer on Work."),
    ("Ready", ['"Ready"'], [],
     "VE MO, the local AI and the search index answer, no job is running, and the library needs nothing from you."),
    ("Checking\u2026", ['"Checking\u2026"'], [],
     "The page is reading how VE MO is doing; it reads it again every few seconds while it is shown. Press the line "
     "to check at once."),
    ("Status unavailable", ['"Status unavailable"'], ["Offline"],
     "The page could not read how VE MO is doing: VE MO does not answer the page (it was turned off, or it is "
     "restarting). The page keeps asking and shows the status again once VE MO answers; if you turned VE MO off, "
     "start it again. On a narrow window the header says Offline."),
    ("Restarting\u2026", ['"Restarting\u2026"'], [],
     "VE MO is restarting (Restart VE MO, a repair of the library or the setup tried again); the page reconnects "
     "by itself when VE MO runs again."),
]

# Walkthrough steps: screen, title, selector, text, note.
TOURS = [
    ("add", "Choose how much work to do now", "#import-profile",
     "Fast imports quickly; Balanced and Deeper review prepare summaries and checks while the import runs.", ""),
    ("add", "Choose where to look for connections", "#import-scope",
     "VE MO can connect each new source with what is already in your library, in one collection or everywhere.", ""),
    ("add", "Choose who prepares the optional review", "#importMode",
     "The local AI prepares the review on this computer; Connected AI is used only when you allow it.", ""),
    ("add", "File it your way (optional)", "#ingCollection",
     "Give new sources a collection and a perspective now, or later from the Knowledge base.", ""),
    ("add", "Menu for narrow screens", "#menuBtn",
     "On a narrow window the screens, the guide and the walkthrough move into this menu.", ""),
    ("add", "Open the walkthrough anytime", "#tourBtn",
     "Walkthrough at the top shows the walkthrough of the screen you are on.", ""),
    ("add", "Start with material you trust", "#chooseFiles",
     "Choose files or a whole folder from this computer; they stay here.",
     "Originals count as sources; summaries and notes about them are secondary material."),
    ("add", "Watch the work happen", "#jobsToggle", "Running work shows each import step by step; you can cancel it.", ""),
    ("add", "Websites work too", "#chooseWebsite", "Give the address of a page or a site and choose how far to read.", ""),
    ("chat", "Ask in your own words", "#vemo-question",
     "Ask as you would ask a colleague, for example: what do my letters say about taxes?", ""),
    ("chat", "Open the evidence", "#conversation",
     "Every answer cites the passages it stands on; open a citation to read the passage in its source.", ""),
    ("chat", "Open the menu on a narrow screen", "#menuBtn",
     "On a narrow window the screens, the guide and the walkthrough sit behind this button.", ""),
    ("chat", "Private on this computer, or Connected AI one question at a time", "#answerConnected",
     "Answers are written on this computer unless you approve one question for Connected AI.",
     "Nothing leaves this computer without your approval of that one question."),
    ("chat", "Shape the workspace around your task", "#how-pane",
     "Open or hide the panes beside the work: how to use VE MO and the ready instructions. Settings holds the light "
     "or dark look and the size of the page.", ""),
    ("chat", "Teach with approval", "#quickActions",
     "The quick actions teach VE MO: instructions it follows, and Working Knowledge and answer rules, which wait for "
     "your approval before they change an answer.", ""),
    ("chat", "Walkthrough shows this again", "#tourBtn",
     "Press Walkthrough on any screen to see what the parts of that screen are for.", ""),
    ("chat", "ZU answers questions about this app", "#guideBtn",
     "The ZU guide explains screens, settings and your base without sending anything out.", ""),
    ("kb", "Cleanup lives here", "#kb-care", "Remove sources, whole websites or stale search data from one place.",
     "Removal asks before it deletes anything."),
    ("kb", "Find any source instantly", "#docSearch", "Search by title, origin or words inside a source.", ""),
    ("kb", "Open a source", "#kb-table",
     "Press a title to read the source and see which answers used it.", ""),
    ("kb", "Slice the library", "#docCollection", "Filter by collection, perspective, tag or kind.", ""),
    ("learning", "Approved instructions", "#policy",
     "Instructions you approved shape every answer; you can pause or remove them.", ""),
    ("learning", "Choose where an answer may come from", "#polForm",
     "Sources only, Guided or Open: decide how strictly answers must rest on your originals.",
     "Sources only never adds outside knowledge."),
    ("learning", "Every save is kept", "#savePolicy", "Each rulebook save is a version you can roll back to.", ""),
    ("learning", "Nothing becomes reusable quietly", "#workingKnowledgeBuilder",
     "Drafted knowledge is a candidate until you approve it.",
     "Approval is always yours; VE MO only proposes."),
    ("learning", "Your review inbox", "#reviewPatterns",
     "Every Working Knowledge candidate waits here for your decision. Open its sources, correct it, and approve, pause, or reject it.",
     ""),
    ("settings", "Connected AI on your terms", "#settings-privacy",
     "Add a key only if you want Connected AI; every question to it needs your approval.",
     "The key stays on this computer."),
    ("settings", "Where VE MO works", "#settings-setup",
     "The addresses of the local AI and the search index, and where your data lives.", ""),
    ("settings", "Your base, backed up", "#settings-backup", "Back up your library and settings and see when it last ran.", ""),
    ("settings", "Your local workers", "#settings-models", "Choose which local models write, search and help.", ""),
]

QUICK_ACTIONS = [
    ("Add instruction", "Write an instruction VE MO should follow in every answer."),
    ("Add topic instruction", "Write an instruction for answers about one topic."),
    ("Build Working Knowledge", "Draft reusable knowledge from chosen sources for your review."),
    ("Compare sources", "Ask for a comparison of two or more sources."),
    ("Propose answer rule", "Suggest a rule for the rulebook; it waits for your approval."),
    ("Review instructions", "Look through the instructions VE MO follows."),
]

# Choice buttons and evidence-mode texts: attribute, value, name, where, text.
MODES = [
    ("data-import-category", "agreement", "#import-category", "Look for sources that agree."),
    ("data-import-category", "connection", "#import-category", "Look for any kind of link between sources."),
    ("data-import-category", "contradiction", "#import-category", "Look for sources that contradict each other."),
    ("data-import-category", "difference", "#import-category", "Look for sources that differ."),
    ("data-import-mode", "connected", "#importMode", "The optional review is prepared by Connected AI, after your approval."),
    ("data-import-mode", "local", "#importMode", "The optional review is prepared on this computer."),
    ("data-import-mode", "mixed", "#importMode", "This computer prepares the review; Connected AI helps where you allow it."),
    ("data-import-scope", "all", "#import-scope", "Compare new sources with the whole library."),
    ("data-import-scope", "collection", "#import-scope", "Compare new sources with their own collection."),
    ("data-import-scope", "none", "#import-scope", "Do not look for links while importing."),
    ("data-wk-mode", "connected", "#wkMode", "Connected AI drafts the candidate, after your approval."),
    ("data-wk-mode", "local", "#wkMode", "The local AI drafts the candidate on this computer."),
]
MODE_NAMES = {"data-import-mode": {"connected": "Connected AI", "local": "This computer", "mixed": "Mixed"},
              "data-wk-mode": {"connected": "Connected AI", "local": "This computer"}}
EVIDENCE = [
    ("guided", "Guided", "Guided: lean on your sources and say clearly when an answer goes beyond them."),
    ("open", "Open", "Open: answer from general knowledge too, marked apart from what your sources say."),
    ("strict", "Sources only",
     "Sources only: answer only when your original documents support it. Advanced name: strict evidence basis."),
]

POLICY_LABELS = {
    "schema_version": "schema_version",
    "version": "Rulebook version",
    "evidence_mode": "Answer style",
    "global_keywords": "Whole-library words",
    "use_llm_router": "Let the model route questions",
    "phrase_filters": "Phrase filters",
    "top_k": "Passages per answer",
    "min_score": "Lowest passage score",
    "lesson_top_k": "Lessons per answer",
    "max_retries": "Search retries",
    "propose_on_correction": "Propose a lesson after a correction",
    "skip_judge_above": "Skip the check above score",
    "synthesis_rules": "Writing rules",
}

MODEL_ROLES = [
    ("helper", "Helper model", "plumbing_model", "Runs the short routine checks; empty means the answer writer does them."),
    ("search", "Library-search model", "embed_model", "Turns passages and questions into search vectors."),
    ("writer", "Answer writer", "gen_model", "Writes the answers."),
]

ROUTE_RE = re.compile(r'"((?:GET|POST|PUT|DELETE|PATCH) /[^"]*)"')


def read(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        return f.read()


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


def route_id(pattern):
    text = pattern.lower().replace("{", "").replace("}", "")
    return "route/" + re.sub(r"[^a-z0-9]+", "-", text).strip("-")


def strip_tags(text):
    return " ".join(html.unescape(re.sub(r"<[^>]*>", " ", text)).split())


def page_element(page, element_id):
    """(tag, attributes text, inner html) of the element with that id, or None."""
    m = re.search(r'<(\w+)\b([^>]*\bid="%s"[^>]*)>' % re.escape(element_id), page)
    if not m:
        return None
    tag = m.group(1)
    inner = ""
    if tag not in ("input",):
        close = page.find("</%s>" % tag, m.end())
        if close >= 0:
            inner = page[m.end():close]
    return tag, m.group(2), inner


def attribute(attrs, name):
    m = re.search(r'\b%s="([^"]*)"' % re.escape(name), attrs)
    return html.unescape(m.group(1)) if m else ""


def page_label(page, element_id, tag, attrs, inner):
    label = attribute(attrs, "aria-label")
    if label:
        return label
    if tag == "button":
        return strip_tags(inner)
    m = re.search(r'<label\b[^>]*\bfor="%s"[^>]*>(.*?)(?:<select|<input|<textarea|</label>)' % re.escape(element_id),
                  page, re.S)
    return strip_tags(m.group(1)) if m else ""


def page_options(tag, inner):
    if tag != "select":
        return []
    return [strip_tags(o) for o in re.findall(r"<option\b[^>]*>(.*?)</option>", inner, re.S)]


def entry(**fields):
    order = ["id", "kind", "name", "aliases", "screen", "screen_label", "section", "selector", "does", "note",
             "values", "default", "setting_key", "endpoint", "live", "source"]
    out = {}
    for key in order:
        value = fields.get(key)
        if key in ("id", "kind", "name", "source") or value:
            out[key] = value if value is not None else ""
    return out


def config_fields(root):
    """(key, member, default text) of every configuration field, in record order."""
    record = read(root, "internal/config/config_json.h")
    defaults_src = read(root, "internal/config/config.cpp")
    header = read(root, CONFIG)
    constants = dict(re.findall(r'constexpr std::string_view (\w+) = "([^"]*)"', header))
    out = []
    for key, member in re.findall(r'Field\("(\w+)", &Config::(\w+)\)', record):
        m = re.search(r"c\.%s = (.*?);" % member, defaults_src)
        value = m.group(1) if m else ""
        if value.startswith('"'):
            value = json.loads(value)
        elif value.startswith("std::string("):
            value = constants[value[len("std::string("):-1]]
        out.append((key, member, value))
    return out


def policy_fields(root):
    header = read(root, POLICY)
    source = read(root, "internal/learning/policy.cpp")
    out = []
    for key, member in re.findall(r'Field\("(\w+)", &Policy::(\w+)', header):
        m = re.search(r"p\.%s = ([^;{]*);" % member, source)
        value = m.group(1).strip() if m else ""
        if value == "evidenceModeGuided":
            value = "guided"
        elif value == "policySchemaVersion":
            c = re.search(r"policySchemaVersion = (\d+)", header + source)
            value = c.group(1) if c else ""
        out.append((key, member, value))
    return out


def registered_routes(root):
    """Every route pattern registered in internal/server and its library
    folder, with its file. The guide's own routes (guide/) serve its panel and
    are not capabilities the list describes."""
    out = {}
    base = os.path.join(root, "internal/server")
    files = []
    for folder, dirs, names in os.walk(base):
        dirs[:] = [d for d in dirs if d != "guide"]
        files += [os.path.relpath(os.path.join(folder, n), root).replace(os.sep, "/") for n in names if n.endswith(".cpp")]
    for rel in sorted(files):
        for pattern in ROUTE_RE.findall(read(root, rel)):
            out.setdefault(pattern, rel)
    return out


def generate(root):
    page = read(root, PAGE)
    pending = json.loads(read(root, PENDING))
    entries = []
    problems = []

    def control(element_id, screen, section, words, landed):
        if landed:
            found = page_element(page, element_id)
            if not found:
                problems.append("control #%s is neither on the page nor pending" % element_id)
                return
            tag, attrs, inner = found
            name = page_label(page, element_id, tag, attrs, inner) or words.get("name", "")
            does = attribute(attrs, "data-tip") or words.get("does", "")
            values = page_options(tag, inner)
        else:
            if page_element(page, element_id):
                problems.append("pending control #%s is on the page: take it out of %s" % (element_id, PENDING))
            name, does, values = words["name"], words.get("does", ""), words.get("values", [])
        if not name:
            problems.append("control #%s has no name" % element_id)
        aliases = [name] + [a for a in words.get("aliases", []) if a != name]
        entries.append(entry(id="control/" + element_id.lower(), kind=words.get("kind", "control"), name=name,
                             aliases=aliases, screen=screen, screen_label=SCREENS[screen][0] if screen else "",
                             section=section, selector="#" + element_id, does=does, values=values, live=words.get("live"), source="%s #%s" % (PAGE, element_id)))

    for element_id, screen, section, words in LANDED:
        control(element_id, screen, section, words, True)
    for name, shown, aliases, does in HEADER_LINES:
        for text in shown:
            if text not in page:
                problems.append("header line %s is not on the page (%s)" % (name, text))
        entries.append(entry(id="status_line/" + slug(name), kind="status_line", name=name,
                             aliases=[name] + aliases, section="Header", selector="#status-text", does=does,
                             source="%s #status-text" % PAGE))
    for element_id, words in pending["controls"].items():
        control(element_id, words.get("screen", ""), words.get("section", ""), words, False)

    # Screens, from the main navigation.
    for key, (label, does) in SCREENS.items():
        found = page_element(page, "nav-" + key)
        m = re.search(r'<span class="label">(.*?)</span>', found[2]) if found else None
        if not m:
            problems.append("screen %s is not in the main navigation" % key)
        name = strip_tags(m.group(1)) if m else label
        entries.append(entry(id="screen/" + key, kind="screen", name=name, aliases=[name], screen=key,
                             screen_label=label, section="Main navigation", selector="#nav-" + key, does=does,
                             live=["library"] if key in ("kb", "add") else None,
                             source="%s #nav-%s" % (PAGE, key)))

    for screen, title, selector, does, note in TOURS:
        entries.append(entry(id="tour_step/%s/%s" % (screen, slug(title)), kind="tour_step", name=title,
                             screen=screen, screen_label=SCREENS[screen][0], section="Walkthrough", selector=selector,
                             does=does, note=note, source="%s TOURS.%s" % (PAGE, screen)))

    for title, does in QUICK_ACTIONS:
        entries.append(entry(id="quick_action/" + slug(title), kind="quick_action", name=title, aliases=[title],
                             screen="chat", screen_label="Work", section="Quick actions",
                             selector="#quickActions button[data-action=%s]" % slug(title), does=does,
                             source="%s #quickActions button[data-action=%s]" % (PAGE, slug(title))))

    # Import profiles and the choice groups shown as selects take their names
    # from the page's options.
    def option_text(select_id, value, attr=""):
        found = page_element(page, select_id)
        if found:
            m = re.search(r'<option value="%s"[^>]*>(.*?)</option>' % re.escape(value), found[2])
            if m:
                return strip_tags(m.group(1))
        if attr:
            m = re.search(r'<button\b[^>]*\b%s="%s"[^>]*>(.*?)</button>' % (re.escape(attr), re.escape(value)), page, re.S)
            if m:
                return strip_tags(m.group(1))
        return ""

    for value in ("balanced", "quick", "thorough"):
        name = option_text("import-profile", value, "data-import-profile")
        if not name:
            problems.append("import profile %s is not on the page" % value)
        entries.append(entry(id="import_profile/data-import-profile/" + value, kind="import_profile", name=name,
                             aliases=[value], screen="add", screen_label="Add sources", section="Import preparation",
                             selector="#import-profile", does="Preparation: " + name + ".",
                             source="%s button[data-import-profile=%s]" % (PAGE, value)))

    for attr, value, selector, does in MODES:
        name = MODE_NAMES.get(attr, {}).get(value) or option_text(selector[1:], value, attr)
        if not name:
            problems.append("mode %s=%s has no name" % (attr, value))
        as_button = re.search(r'<button\b[^>]*\b%s="%s"' % (re.escape(attr), re.escape(value)), page) is not None
        source = "%s button[%s=%s]" % (PAGE, attr, value) if as_button else "%s %s option[value=%s]" % (
            PAGE, selector, value)
        screen = "learning" if attr == "data-wk-mode" else "add"
        entries.append(entry(id="mode/%s/%s" % (attr, value), kind="mode", name=name, screen=screen,
                             screen_label=SCREENS[screen][0],
                             section="Working Knowledge" if screen == "learning" else "Import preparation",
                             selector=selector, does=does, source=source))
    for value, name, does in EVIDENCE:
        entries.append(entry(id="mode/evidence/" + value, kind="mode", name=name, aliases=[value], screen="learning",
                             screen_label="Teach VE MO", section="How VE MO answers", selector="#polForm", does=does,
                             setting_key="evidence_mode", live=["library"],
                             source="%s evidenceCopy.%s" % (PAGE, value)))

    # Settings: the page's labels where it has them, else the key.
    labels = {}
    # The page's settings form: SETTING_GROUPS lists [key, label, {...}].
    m = re.search(r"var SETTING_GROUPS = \[(.*?)\n  \];", page, re.S)
    if m:
        for key, text in re.findall(r'\["(\w+)", ("(?:[^"\\]|\\.)*"), \{', m.group(1)):
            labels[key] = json.loads(text)
    config = config_fields(root)
    if not config:
        problems.append("no configuration fields found")
    for key, member, default in config:
        entries.append(entry(id="setting/" + key.replace("_", "-"), kind="setting", name=labels.get(key, key),
                             aliases=[key.replace("_", " "), key], screen="settings", screen_label="Settings",
                             section="Advanced — local AI and setup", selector="#settings-setup", default=default,
                             values=["auto", "full", "fast"] if key == "import_mode" else None, setting_key=key,
                             endpoint="PUT /api/settings",
                             live=["local_ai"] if key in ("ollama_url", "gen_model", "embed_model") else None,
                             source="%s Config.%s" % (CONFIG, member)))

    for key, member, default in policy_fields(root):
        entries.append(entry(id="policy_setting/" + key.replace("_", "-"), kind="policy_setting",
                             name=POLICY_LABELS.get(key, key), aliases=[key.replace("_", " "), key],
                             screen="learning", screen_label="Teach VE MO", section="rulebook file (policy.json)",
                             selector="#policy", default=default, setting_key=key, endpoint="PUT /api/policy",
                             source="%s Policy.%s" % (POLICY, member)))

    defaults = {key: default for key, _, default in config}
    for role, name, key, does in MODEL_ROLES:
        entries.append(entry(id="model_role/" + role, kind="model_role", name=name,
                             aliases=[key.split("_")[0] + " model", role], screen="settings", screen_label="Settings",
                             section="Your local AI models", selector="#settings-models", does=does,
                             default=defaults.get(key, ""), setting_key=key, endpoint="POST /api/models/role",
                             live=["local_ai"],
                             source="%s MODEL_ROLE_LABEL.%s + %s modelRole" % (PAGE, role, MODELS)))

    registered = registered_routes(root)
    for pattern in pending["routes"]:
        if pattern in registered:
            problems.append("pending route %s is registered in %s" % (pattern, registered[pattern]))
    for pattern in list(registered) + pending["routes"]:
        source = registered.get(pattern, ROUTES)
        if pattern.startswith("POST /api/obsidian/"):
            source = OBSIDIAN
        entries.append(entry(id=route_id(pattern), kind="route", name=pattern, section="API route",
                             endpoint=pattern, source=source))

    entries.sort(key=lambda e: e["id"].encode("utf-8"))
    ids = [e["id"] for e in entries]
    if len(set(ids)) != len(ids):
        problems.append("duplicate ids")
    if problems:
        raise SystemExit("gen_capabilities: " + "\n".join(problems))
    document = {"schema_version": 1, "generated_from": GENERATED_FROM, "entries": entries}
    return json.dumps(document, ensure_ascii=False, indent=2) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    out = args.out or os.path.join(args.root, "internal/appmanifest/capabilities.json")
    text = generate(args.root)
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    sys.exit(main())
