/*
 * Carries one backup from a snapshot of the settings to the closing notice and lets the page steer
 * it meanwhile. The runner hands its progress to Control::report, which registers the run at its
 * first call, obeys pause and cancel, and limits how often the page and the status line are
 * updated. control_backup only changes the run's entry in the shared controls map and wakes the
 * waiting run. The activity mutex guards that map and is released before calls to the host or the
 * channel.
 */
#include "apps/desktop/shell/background/run.hpp"

#include <fmt/format.h>

#include "apps/desktop/shell/background/job.hpp"

namespace background {

using kw_backup::Error;
using kw_backup::Phase;
using kw_backup::Progress;
using Clock = std::chrono::steady_clock;

kw_base::json::Value RunProgress::json() const {
  kw_base::json::Value j = kw_base::json::Value::object();
  kw_backup::write_fields(j, progress);
  j["paused"] = paused;
  return j;
}

namespace {

// Switching among "upload", "verify" of no particular file and "published" is not a change the page must see
// at once.
Phase phase_class(const Progress& p) {
  if (p.phase == Phase::Published || (p.phase == Phase::Verify && p.file_size == 0)) return Phase::Upload;
  return p.phase;
}

// The state of one run, private to the thread that runs it.
class Control {
 public:
  Control(Runtime& rt, const Settings& s, const Channel& channel) : rt_(rt), s_(s), channel_(channel) {
    next_send_ = next_status_ = rt.steady();
  }

  const std::optional<std::int64_t>& registered() const { return registered_; }

  kw_backup::Result<void> report(const Progress& p) {
    if (!registered_) {
      registered_ = p.run_id;
      // Only a run with a channel gets an entry, so other runs cannot be paused or cancelled
      // through control_backup.
      if (channel_) {
        std::lock_guard lock(rt_.activity->mutex);
        rt_.activity->controls[p.run_id] = Action::Resume;
      }
      rt_.host().emit("schedule-changed", nullptr);
    }
    if (channel_) {
      // Checked on each report, ahead of the send limit, so a pause or cancel does not wait for
      // the next message due.
      if (!checkpoint(p)) return kw_backup::fail(Error::Kind::Cancelled);
      const Phase cls = phase_class(p);
      const bool sized = p.file_size != 0, batch = p.manifest_batch != 0;
      const auto now = rt_.steady();
      // A new phase class, or a file size or manifest batch turning zero or non-zero, is sent at
      // once; other reports wait until kSendEvery has passed since the last message. Going from
      // Upload to Published is no change, as both count as Upload.
      if (cls != last_class_ || sized != last_sized_ || batch != last_batch_ || now >= next_send_) {
        channel_(RunProgress{p, false}.json());
        last_class_ = cls;
        last_sized_ = sized;
        last_batch_ = batch;
        next_send_ = now + kSendEvery;
      }
    }
    const auto now = rt_.steady();
    if (now >= next_status_) {
      if (!finishing(rt_)) {
        const std::string suffix = p.total > 0 ? fmt::format("  {} / {}", p.done, p.total) : std::string();
        rt_.host().status(s_, "runningNow", suffix);
      }
      next_status_ = now + kStatusEvery;
    }
    return {};
  }

 private:
  // The pause and cancel point of a run the page controls: false ends the run as cancelled.
  bool checkpoint(const Progress& p) {
    std::unique_lock lock(rt_.activity->mutex);
    auto& a = *rt_.activity;
    auto entry = [&]() -> std::optional<Action> {
      auto it = a.controls.find(p.run_id);
      if (it == a.controls.end()) return std::nullopt;
      return it->second;
    };
    if (!a.finishing && entry() == Action::Pause) {
      // Unlocked because the host and the channel are called without the mutex. The action may
      // change in that gap, but the wait tests its condition before sleeping, so such a change is
      // not missed.
      lock.unlock();
      rt_.host().status(s_, "runPaused", "");
      // Both deadlines are set to now, so the report held here goes out with `paused` false as
      // soon as the run resumes.
      next_send_ = next_status_ = rt_.steady();
      if (!channel_(RunProgress{p, true}.json())) return false;
      lock.lock();
      // Everything the run holds stays open while it waits: its task lock, catalog and target connections.
      rt_.wakeup.wait(lock, [&] { return a.finishing || entry() != Action::Pause; });
    }
    if (entry() == Action::Cancel) return false;
    // From Finalizing on the run has no entry: control_backup refuses further actions with
    // "invalid", and later reports pass straight through here.
    if (p.phase == Phase::Finalizing) a.controls.erase(p.run_id);
    return true;
  }

  Runtime& rt_;
  const Settings& s_;
  const Channel& channel_;
  std::optional<std::int64_t> registered_;
  Clock::time_point next_send_, next_status_;
  std::optional<Phase> last_class_;
  bool last_sized_ = false, last_batch_ = false;
};

}  // namespace

std::optional<std::string_view> notice_key(const kw_backup::Workspace::Notice& notice, bool storage_warning,
                                           const Settings& t) {
  // A storage warning replaces whatever key was chosen and is governed by notifyFailure: with
  // notifySuccess on and notifyFailure off, a good run that raises the warning shows nothing.
  std::string_view key = notice.key;
  if (notice.stale && t.notifyStale) key = "notifyStale";
  if (storage_warning) key = "storageWarning";
  const bool on = key == "notifyStale" ? t.notifyStale : key == "notifySuccess" ? t.notifySuccess : t.notifyFailure;
  if (!on) return std::nullopt;
  return key;
}

kw_backup::Result<Progress> run(Runtime& rt, kw_backup::Workspace& ws, std::string_view task,
                                const kw_backup::Trigger& trigger, const Channel& channel) {
  const Settings s = settings(rt);
  std::unique_ptr<Awake> awake;
  if (s.keepAwake) awake = rt.system().keep_awake(s.text("runningNow"), s.text("productName"));

  Control control(rt, s, channel);
  auto result = rt.services.runner(ws, task, trigger, rt.services.credentials,
                                   [&](const Progress& p) { return control.report(p); });
  // A run refused before its first report (the task is busy, the slot was claimed) leaves no trace here.
  if (!control.registered()) return result;
  {
    std::lock_guard lock(rt.activity->mutex);
    rt.activity->controls.erase(*control.registered());
  }
  if (!result && result.error().is(Error::Kind::Cancelled)) {
    changed(rt);
    return result;
  }
  // Read again because the settings may have changed during the run; the notice follows the
  // current ones.
  const Settings t = settings(rt);
  bool storage_warning = false;
  if (result && !result->deferred && !finishing(rt)) storage_warning = rt.host().automatic(ws, task);
  std::optional<Error> error;
  if (!result) error = result.error();
  const auto notice =
      ws.backup_notice(task, std::holds_alternative<kw_backup::Trigger::Scheduled>(trigger.value), error);
  if (auto key = notice_key(notice, storage_warning, t)) rt.system().notify(t.text("productName"), t.text(*key));
  changed(rt);
  return result;
}

std::expected<void, std::string_view> control_backup(Runtime& rt, std::int64_t run, Action action) {
  {
    std::lock_guard lock(rt.activity->mutex);
    auto& a = *rt.activity;
    auto it = a.controls.find(run);
    // Cancel is final: a later pause or resume is refused, so it cannot undo a cancel the run has
    // not yet seen.
    if (it == a.controls.end() || a.finishing || it->second == Action::Cancel) return std::unexpected("invalid");
    it->second = action;
  }
  rt.wakeup.notify_all();
  return {};
}

}  // namespace background
