/*
 * Connects the organizer's scan, review and clean-up of duplicate files to the command dispatcher.
 * The steps build on each other through one shared Session: folders must be chosen before they can
 * be scanned, a scan stores a report under a new generation, a review of that generation yields a
 * ticket, and the ticket allows one move to the Trash. Pause and cancel bypass the session and use
 * an atomic control word, so they can reach a scan that is still holding it.
 */
#include "apps/desktop/shell/organizer/commands.hpp"

#include <algorithm>
#include <array>

#include "apps/desktop/shell/background/job.hpp"
#include "apps/desktop/shell/execute/execute.hpp"
#include "apps/desktop/shell/organizer/trash.hpp"
#include "base/utf8.hpp"
#include "engine/scan/metadata.hpp"
#include "platform/reveal/reveal.hpp"

namespace organizer {

namespace fs = std::filesystem;
using kw_shell::App;
using kw_shell::Json;
using kw_shell::dispatch::Context;
using kw_shell::dispatch::Mode;
using kw_shell::dispatch::Outcome;
using kw_shell::dispatch::fail;

namespace {

// The canonical form of `path`, or none when it cannot be resolved.
std::optional<fs::path> resolve(const fs::path& path) {
  // The error code form reports a missing or unreadable path as a value instead of throwing.
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

// Lets the user pick folders and remembers their canonical paths as allowed for scanning. All
// entries are checked before the session is touched, so one bad entry refuses the whole pick and
// adds nothing. An empty pick gives an empty array.
Outcome choose_folders(App& app) {
  std::vector<fs::path> picked = app.desktop().pick_folders();  // waits on this worker for the user
  Json kept = Json::array();
  std::vector<fs::path> folders;
  for (const fs::path& entry : picked) {
    auto md = kw_engine::scan::metadata(entry, false);
    // The entry is looked at before it is resolved, because the canonical path no longer shows
    // that a symbolic link was picked.
    if (!md || md->is_symlink()) return fail("source");
    auto c = resolve(entry);
    if (!c || !kw_base::utf8::valid(c->native())) return fail("source");
    auto resolved = kw_engine::scan::metadata(*c, false);
    if (!resolved || !resolved->is_dir()) return fail("source");
    folders.push_back(*c);
    kept.push_back(c->native());
  }
  auto session = of(app)->session();
  if (!session) return fail(session.error().code());
  for (const fs::path& f : folders) (*session)->chosen.insert(f);
  return kept;
}

// Scans chosen folders and answers with an array of two elements, the generation and the report.
// Arguments are read first, so a malformed request starts no job and leaves the session as it was.
Outcome scan_duplicates(Context& c) {
  auto folders = c.args.paths("folders");
  if (!folders) return std::unexpected(folders.error());
  auto recursive = c.args.boolean("recursive");
  if (!recursive) return std::unexpected(recursive.error());
  // The order matches the values of Category, since the result is cast to that type for the scan.
  static constexpr std::array<std::string_view, 6> kCategories = {"all", "document", "video", "image", "archive",
                                                                  "other"};
  auto category = c.args.name("category", kCategories);
  if (!category) return std::unexpected(category.error());
  auto minimum = c.args.u64("minimum");
  if (!minimum) return std::unexpected(minimum.error());
  auto channel = c.args.channel("channel");
  if (!channel) return std::unexpected(channel.error());

  auto data = c.app.data_folder();
  if (!data) return fail("database");
  auto job = background::Job::start(c.app);
  if (!job) return fail(job.error().code());
  auto organizer = of(c.app);
  auto session = organizer->session();
  if (!session) return fail(session.error().code());
  Session& s = **session;
  for (const fs::path& f : *folders) {
    auto resolved = resolve(f);
    // A folder must have been picked earlier, still exist, and still resolve to itself. If a
    // parent was replaced by a symbolic link since then, the path resolves elsewhere and the scan
    // is refused.
    if (!s.chosen.count(f) || !resolved || !scan::same_path(*resolved, f)) return fail("source");
  }
  // From here an earlier ticket is void, even if this scan fails. The earlier report and its
  // generation stay until a scan succeeds.
  s.reviewed.reset();
  // Clears a pause or cancel left from an earlier scan, which would otherwise act on this one.
  organizer->control.store(scan::kRun, std::memory_order_release);
  // The job guard's record says whether the application is finishing (set up or not, the agent shares it).
  std::shared_ptr<background::Activity> activity = background::activity_of(c.app);
  scan::Context context(
      organizer->control,
      [activity] {
        std::lock_guard lock(activity->mutex);
        return activity->finishing;
      },
      [ch = *channel](const scan::Progress& p) {
        ch->send(p.json());
        return true;
      },
      scan::Context::Clock::now());
  auto report = scan::scan(*folders, *recursive, static_cast<Category>(*category), *minimum, *data, context);
  if (!report) return fail(report.error().code());
  // Catches a cancel that arrived too late for the scan itself to notice; its finished result is
  // thrown away.
  if (organizer->control.load() == scan::kCancel) return fail("cancelled");
  // The new number makes requests that still name the previous report fail instead of applying
  // their ids to this one.
  ++s.generation;
  s.report = *report;
  Json answer = Json::array();
  answer.push_back(s.generation);
  answer.push_back(report->json());
  return answer;
}

// Stores the new control word without taking the session, which scan_duplicates holds while it
// runs; waiting for it here would delay a pause until the scan was over.
Outcome control_scan(Context& c) {
  auto action = c.args.text("action");
  if (!action) return std::unexpected(action.error());
  std::uint8_t word;
  if (*action == "resume") word = scan::kRun;
  else if (*action == "pause") word = scan::kPause;
  else if (*action == "cancel") word = scan::kCancel;
  else return fail("invalid");
  of(c.app)->control.store(word);
  return Json(nullptr);
}

Outcome review_duplicates(Context& c) {
  auto generation = c.args.u64("generation");
  if (!generation) return std::unexpected(generation.error());
  auto ids = c.args.u64s("ids");
  if (!ids) return std::unexpected(ids.error());
  auto session = of(c.app)->session();
  if (!session) return fail(session.error().code());
  auto ticket = (*session)->review(*generation, *ids);
  if (!ticket) return fail(ticket.error().code());
  return Json(*ticket);
}

// Shows one copy of the current report in the file manager. The id is looked up in the report, so
// the caller can't name a path of its own.
Outcome reveal_duplicate(Context& c) {
  auto generation = c.args.u64("generation");
  if (!generation) return std::unexpected(generation.error());
  auto id = c.args.u64("id");
  if (!id) return std::unexpected(id.error());
  fs::path path;
  {
    auto session = of(c.app)->session();
    if (!session) return fail(session.error().code());
    const Session& s = **session;
    if (*generation != s.generation || !s.report) return fail("previewChanged");
    const CopyInfo* found = nullptr;
    for (const auto& g : s.report->groups)
      for (const CopyInfo& copy : g)
        if (copy.id == *id) found = &copy;
    if (!found) return fail("source");
    path = found->path;
    // The report may be old by now, so the path must still resolve to itself and be a regular
    // file.
    auto resolved = resolve(path);
    auto md = kw_engine::scan::metadata(path, false);
    if (!resolved || !scan::same_path(*resolved, path) || !md || !md->is_regular()) return fail("source");
  }  // the session is released before the file manager is asked
  if (!kw_platform::reveal::show(path)) return fail("source");
  return Json(nullptr);
}

// Moves the copies of a reviewed selection to the Trash. The ids come from the stored review, not
// from this request, which carries just the ticket; a wrong ticket also uses up the review.
Outcome trash_duplicates(Context& c) {
  auto ticket = c.args.u64("ticket");
  if (!ticket) return std::unexpected(ticket.error());
  auto channel = c.args.channel("channel");
  if (!channel) return std::unexpected(channel.error());
  // Fetched outside the lambda and captured by reference, which holds because execute returns its
  // outcome before this function ends.
  auto organizer = of(c.app);
  return kw_shell::execute(c.app, [&](kw_backup::Workspace& ws) -> kw_backup::Result<Json> {
    auto session = organizer->session();
    if (!session) return std::unexpected(session.error());
    Session& s = **session;
    // The review is used up by this request, whatever happens next.
    std::optional<Review> review = std::exchange(s.reviewed, std::nullopt);
    if (!review || review->ticket != *ticket || !s.report)
      return std::unexpected(kw_backup::Error(kw_backup::Error::Kind::PreviewChanged));
    // clean edits the stored report in place and the generation stays the same, so the remaining
    // copies can be reviewed again without a new scan.
    auto receipt = s.report->clean(ws, review->ids, trash, [ch = *channel](std::uint64_t handled) {
      ch->send(Json(handled));
    });
    if (!receipt) return std::unexpected(receipt.error());
    return receipt->json();
  });
}

}  // namespace

std::shared_ptr<Organizer> of(App& app) {
  app.manage(std::make_shared<Organizer>());  // a registration made earlier (or racing) wins
  return app.state<Organizer>();
}

void register_commands(kw_shell::dispatch::Table& table) {
  table.add("choose_folders", Mode::Blocking, [](Context& c) { return choose_folders(c.app); });
  table.add("scan_duplicates", Mode::Future, scan_duplicates);
  table.add("control_scan", Mode::Inline, control_scan);
  table.add("review_duplicates", Mode::Future, review_duplicates);
  table.add("reveal_duplicate", Mode::Blocking, reveal_duplicate);
  table.add("trash_duplicates", Mode::Execute, trash_duplicates);
}

}  // namespace organizer
