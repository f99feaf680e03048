// The page's state and the operations every page and dialog shares: the busy flag, the overview reload with its
// request counter, preferences, the start sequence and the events.
import { reactive, computed, watch } from 'vue';
import { invoke, listen } from './core.js';
import { errorKey, language, LANGUAGES } from './i18n.js';
import { summary, usableTargets } from './logic/tasks.js';

export const PAGES = ['overview', 'tasks', 'targets', 'runs', 'organizer', 'smartStorage', 'settings'];
const NAVIGABLE = new Set(['settings', 'runs']);

function storedLayout() {
  try {
    return globalThis.localStorage?.getItem('taskLayout') === 'grid' ? 'grid' : 'list';
  } catch {
    return 'list';
  }
}

export const state = reactive({
  page: 'overview',
  overview: { tasks: [], targets: [], runs: [] },
  prefs: null,
  busy: false,
  saving: false,
  pageError: null,
  taskError: null, // { id, key }
  dialog: null, // the main dialog's mode
  dialogTask: null,
  // The history list and the versions dialog page independently.
  historyOffset: 0,
  versionsOffset: 0,
  overviewRequests: 0,
  layout: storedLayout(),
  search: '',
  // Run control (one backup or source check at a time from this page).
  runningTask: null,
  progress: null,
  control: null,
  inspection: null, // { id, last, issue }
  close: { open: false, remember: false, error: null },
  focusTarget: null,
});

watch(
  () => state.layout,
  (v) => {
    try {
      globalThis.localStorage?.setItem('taskLayout', v === 'grid' ? 'grid' : 'list');
    } catch {
      /* storage unavailable: the layout lasts for this page only */
    }
  },
);

export const derived = reactive({
  sums: computed(() => summary(state.overview.tasks, state.overview.targets)),
  usable: computed(() => usableTargets(state.overview.targets)),
  actionLock: computed(() => state.busy || state.runningTask !== null),
  finishing: computed(() => Boolean(state.prefs?.finishing)),
  targetsById: computed(() => new Map(state.overview.targets.map((t) => [t.id, t]))),
});

export function taskById(id) {
  return state.overview.tasks.find((t) => t.id === id) ?? null;
}

// One exclusive operation at a time; a second one started meanwhile is dropped, not queued.
export async function exclusive(operation) {
  if (state.busy) return false;
  state.busy = true;
  state.pageError = null;
  try {
    await operation();
    return true;
  } catch (failure) {
    state.pageError = errorKey(failure);
    return false;
  } finally {
    state.busy = false;
  }
}

// Only the newest overview reply is applied. Whenever the history list is replaced by the overview's first page,
// its offset goes back to 0 with it, so the pager always describes the rows shown.
export async function reloadOverview(keepHistoryPage = false) {
  const request = ++state.overviewRequests;
  const reply = await invoke('overview');
  if (request !== state.overviewRequests) return false;
  const keep = keepHistoryPage && state.historyOffset !== 0 && state.page === 'runs';
  const next = {
    tasks: Array.isArray(reply?.tasks) ? reply.tasks : [],
    targets: Array.isArray(reply?.targets) ? reply.targets : [],
    runs: keep ? state.overview.runs : Array.isArray(reply?.runs) ? reply.runs : [],
  };
  if (!keep) state.historyOffset = 0;
  state.overview = next;
  return true;
}

async function fetchPreferences() {
  state.prefs = await invoke('preferences');
}

export async function loadPreferences() {
  try {
    await fetchPreferences();
  } catch (failure) {
    state.pageError = errorKey(failure);
  }
}

export async function savePreference(key, value) {
  state.saving = true;
  try {
    await invoke('set_preference', { key, value });
    await fetchPreferences();
    return true;
  } catch (failure) {
    state.pageError = errorKey(failure);
    return false;
  } finally {
    state.saving = false;
  }
}

export function languageIndex() {
  return LANGUAGES.findIndex((l) => l.code === language.value);
}

export async function syncLanguage(force) {
  const index = languageIndex();
  if (!state.prefs || index < 0) return true;
  if (force || state.prefs.language !== index) return savePreference('language', index);
  return true;
}

// A page chosen by the user: the alert lines belong to the page they were shown on.
export function choosePage(page) {
  state.page = page;
  state.pageError = null;
  state.taskError = null;
}

// A page named by the core: only these two are ever opened from outside.
export function showNamedPage(name) {
  if (NAVIGABLE.has(name)) state.page = name;
}

// The main dialog in a mode, about a task or none; a failure shown before belongs to the page.
export function openDialog(mode, task = null) {
  state.dialogTask = task;
  state.dialog = mode;
  state.pageError = null;
}

export function openCloseDialog() {
  state.close.remember = false;
  state.close.error = null;
  state.close.open = true;
}

const unlisteners = [];
let started = false;

export async function startPage() {
  if (started) return;
  started = true;
  await exclusive(async () => {
    unlisteners.push(await listen('close-request', () => openCloseDialog()));
    unlisteners.push(await listen('navigate', (page) => showNamedPage(page)));
    unlisteners.push(await listen('preferences-changed', () => loadPreferences()));
    unlisteners.push(await listen('finishing', () => loadPreferences()));
    unlisteners.push(
      await listen('schedule-changed', () => {
        reloadOverview(true).catch((failure) => {
          if (!state.prefs?.finishing) state.pageError = errorKey(failure);
        });
      }),
    );
    showNamedPage(await invoke('initial_page'));
    await fetchPreferences();
    await syncLanguage(false);
    await reloadOverview(false);
  });
}

// Every change of the language is told to the core, which follows the page.
watch(language, () => {
  syncLanguage(true);
});

// Test hook: the page logic is reset between scripted sessions only by reloading the page.
export function stopListening() {
  while (unlisteners.length) {
    const off = unlisteners.pop();
    if (typeof off === 'function') off();
  }
}
