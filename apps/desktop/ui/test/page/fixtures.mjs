// Small overview data sets for the page tests.
export const NOW = 1_766_000_000;

export function prefs(over = {}) {
  return {
    batterySafe: false, chargingOnly: false, closeMode: 'ask', finishing: false, keepAwake: false, language: 2,
    login: true, notifyFailure: true, notifyStale: true, notifySuccess: false, pauseUntil: 0, showTray: true,
    silent: false, trayMissing: false, waiting: false, ...over,
  };
}

export function target(over = {}) {
  return {
    id: 'a'.repeat(32), cleanup: true, checked: NOW - 3600, error: null,
    endpoint: { name: 'Home NAS', unc: 'sftp://nas.local/backup', port: 22, username: 'anna' }, ...over,
  };
}

export function task(over = {}) {
  return {
    id: '1'.repeat(32), name: 'Photos', source: '/home/anna/Pictures', target: 'a'.repeat(32),
    destination: 'data/0011223344556677/' + '1'.repeat(32), last: NOW - 7200, error: null, success: NOW - 7200,
    schedule: { frequency: 'daily', interval: 1, unit: 'hours', time: '02:00', days: [0, 1, 2, 3, 4], monthDay: 1 },
    next_at: NOW + 36000, retention: { on_change: 'all', on_delete: { when: 'keep' } }, run_id: 7, skipped: 0,
    deferred: false, denied: false, storage_mode: 'off', ...over,
  };
}

export function run(i, over = {}) {
  return {
    run_id: i, name: `Run ${i}`, scheduled_at: null, started: NOW - i * 60, finished: NOW - i * 60 + 30,
    incremental: true, scanned_bytes: 1000, files: 1, bytes: 100, error: null, skipped: 0, deferred: false,
    retention: { on_change: 'all', on_delete: { when: 'keep' } }, cleaned: 0, cleaned_bytes: 0, cleanup_pending: false,
    ...over,
  };
}

export function overview({ tasks = [task()], targets = [target()], runs = [run(1)] } = {}) {
  return { tasks, targets, runs };
}

export function progress(over = {}) {
  return {
    run_id: 42, phase: 'scan', done: 0, total: 0, files: 0, bytes: 0, incremental: true, scanned_entries: 0,
    scanned_bytes: 0, checked_files: 0, file_bytes: 0, file_size: 0, manifested: 0, manifest_batch: 0, cleaned: 0,
    cleaned_bytes: 0, skipped: 0, deferred: false, paused: false, ...over,
  };
}

// The answers a healthy core gives at start.
export function startAnswers(data = overview(), p = prefs()) {
  return {
    initial_page: { value: '' },
    preferences: { value: p },
    set_preference: { value: null },
    overview: { value: data },
  };
}

// The English text of a key, as the page shows it (tests name texts by key where the wording may change).
import { pageTexts } from '../../src/texts/tables.generated.js';
export function en(key) {
  return pageTexts[key][2].replaceAll('{productName}', pageTexts.productName[2]);
}

// The English text of an organizer key, with its value.
import { organizerTexts } from '../../src/texts/tables.generated.js';
export function oen(key, value = '') {
  return organizerTexts[key][2].replace('{0}', value);
}

// A duplicate report: `sizes[i]` copies in group i, ids counting up from 1, times in microseconds.
export function report(sizes, name = (g, c) => `/home/anna/Pictures/g${g}/photo${c ? ` (${c})` : ''}.jpg`) {
  let id = 0;
  const groups = sizes.map((n, g) =>
    Array.from({ length: n }, (_, c) => ({
      id: ++id, path: name(g, c), bytes: 1000 * (g + 1), category: 'image', time: (NOW - 1000 * (c + 1)) * 1e6, modified: false,
    })),
  );
  return { count: id + 5, skipped: 0, groups };
}
