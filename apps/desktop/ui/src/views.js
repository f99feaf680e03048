// The versions and issues dialogs and the history pages. The history list and the versions dialog page through
// different lists, so each keeps its own offset.
import { reactive } from 'vue';
import { invoke } from './core.js';
import { state, exclusive, openDialog } from './store.js';

export const views = reactive({
  versions: [],
  filter: '',
  issues: [],
  issueOffset: 0,
  issueItem: null,
});

export const PAGE = 50;

export function openVersions(task) {
  openDialog('versions', task);
  views.filter = '';
  views.versions = [];
  state.versionsOffset = 0;
  return loadVersions(0);
}

export function loadVersions(offset) {
  return exclusive(async () => {
    const id = state.dialogTask.id;
    const list = await invoke('versions', { id, filter: views.filter, offset });
    views.versions = Array.isArray(list) ? list : [];
    state.versionsOffset = offset;
  });
}

export function loadHistory(offset) {
  return exclusive(async () => {
    const list = await invoke('history', { offset });
    state.overview.runs = Array.isArray(list) ? list : [];
    state.historyOffset = offset;
  });
}

// item: a task (its last run) or a run of the history, both carrying run_id, skipped and deferred.
export function openIssues(item, offset = 0) {
  return exclusive(async () => {
    const list = await invoke('issues', { run: item.run_id, offset });
    views.issues = Array.isArray(list) ? list : [];
    views.issueOffset = offset;
    views.issueItem = item;
    state.dialog = 'issues';
    globalThis.document?.querySelector('[data-test="issue-list"]')?.scrollTo?.(0, 0);
  });
}
