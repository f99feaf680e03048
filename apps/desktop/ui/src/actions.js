// What a task row starts: backups with their progress and controls, and the source check.
import { invoke, channel } from './core.js';
import { errorKey } from './i18n.js';
import { state, derived, exclusive, reloadOverview } from './store.js';
import { startingProgress, confirms, controllable } from './logic/run.js';

export async function taskAction(task, operation) {
  if (derived.actionLock) return;
  state.runningTask = task.id;
  state.inspection = null;
  state.taskError = null;
  state.pageError = null;
  try {
    await operation();
  } catch (failure) {
    // The page started the work; a cancellation it asked for is no news.
    if (failure !== 'cancelled') state.taskError = { id: task.id, key: errorKey(failure) };
  } finally {
    state.progress = null;
    state.runningTask = null;
  }
}

export function startBackup(task, { full = false, approval = null } = {}) {
  return taskAction(task, async () => {
    state.progress = startingProgress();
    const progress = channel((message) => {
      state.progress = message;
      if (confirms(state.control, message)) state.control = null;
    });
    let failure = null;
    try {
      await invoke('backup', { id: task.id, full, approval, channel: progress.channel });
    } catch (e) {
      failure = e;
    } finally {
      // Messages that arrive after the command ended describe a run that is over.
      progress.close();
      state.control = null;
    }
    try {
      await reloadOverview(false);
    } catch (e) {
      failure ??= e;
    }
    if (failure !== null) throw failure;
  });
}

export async function controlRun(action) {
  const progress = state.progress;
  if (!progress || !progress.run_id || !controllable(progress, derived.finishing)) return;
  const run = progress.run_id;
  state.control = action;
  try {
    await invoke('control_backup', { run, action });
  } catch (failure) {
    if (!state.progress || state.progress.run_id !== run) return;
    state.control = null;
    if (controllable(state.progress, derived.finishing) && state.runningTask !== null && failure !== 'invalid') {
      state.taskError = { id: state.runningTask, key: errorKey(failure) };
    }
  }
}

export function inspectSource(task) {
  return taskAction(task, async () => {
    const issue = await invoke('inspect_source', { id: task.id });
    state.inspection = { id: task.id, last: task.last ?? null, issue: issue ?? null };
  });
}

export function cancelInspection() {
  invoke('cancel_inspection').catch(() => {});
}

export function openPermissions(id) {
  return exclusive(() => invoke('source_permissions', { id: id ?? null }));
}

// The inspection result shown for a task, while it still describes the task's current last run.
export function inspectionFor(task) {
  const r = state.inspection;
  return r && r.id === task.id && r.last === (task.last ?? null) ? r : null;
}
