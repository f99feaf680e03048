// The smart storage dialog's state and steps. Every user action runs as a guarded step on the page-wide busy
// flag; the dialog shows one page of files at a time, with a stack of page starts so "Previous" returns exactly.
import { reactive, computed } from 'vue';
import { invoke } from './core.js';
import { state } from './store.js';
import { errorKey, sep } from './i18n.js';

export const PAGE = 50;
export const TABS = ['storageEligible', 'storageKept', 'storageRemote'];
export const BASES = ['recent', 'modified', 'accessed'];
const PROVIDER = new Set(['providerDisabled', 'providerUnavailable']);

export const defaultPolicy = () => ({ basis: 'recent', days: 30, automatic: false, protection: 7, free_gb: 0, mirror: null });
const copyPolicy = (p) => ({ basis: p.basis, days: p.days, automatic: p.automatic, protection: p.protection, free_gb: p.free_gb, mirror: p.mirror ?? null });

function fresh() {
  return {
    status: null,
    form: defaultPolicy(),
    configure: false,
    tab: 'storageEligible',
    page: null,
    starts: [0],
    selection: new Set(),
    confirmation: null,
    acknowledged: false,
    error: null,
    success: null,
    results: [],
  };
}

export const smart = reactive(fresh());

const whole = (v, lo, hi) => Number.isInteger(Number(v)) && v !== '' && v !== null && Number(v) >= lo && Number(v) <= hi;
export const formValid = (f) => whole(f.days, 1, 3650) && whole(f.protection, 1, 3650) && whole(f.free_gb, 0, 4294967295);
export function formDiffers(policy, f) {
  if (!policy) return true;
  return ['basis', 'days', 'automatic', 'protection', 'mirror', 'free_gb'].some((k) => String(policy[k] ?? null) !== String(f[k] ?? null));
}
export function modeOf(status) {
  if (!status) return 'unknown';
  if (!status.policy) return 'off';
  return status.policy.automatic ? 'automatic' : 'manual';
}

export const view = reactive({
  policy: computed(() => smart.status?.policy ?? null),
  mode: computed(() => modeOf(smart.status)),
  showRules: computed(() => Boolean(smart.status && (smart.status.policy || smart.status.managed)) || smart.configure),
  files: computed(() => (Array.isArray(smart.page?.files) ? smart.page.files : [])),
  selectable: computed(() => smart.tab === 'storageRemote' || Boolean(smart.status?.policy)),
  selected: computed(() => view.files.filter((f) => smart.selection.has(f.path))),
  selectedBytes: computed(() => view.selected.reduce((n, f) => n + (f.size ?? 0), 0)),
  start: computed(() => smart.starts[smart.starts.length - 1]),
  hasNext: computed(() => {
    if (!smart.page) return false;
    if (smart.tab === 'storageRemote') return view.files.length === PAGE;
    return view.start + view.files.length < (smart.page.total ?? 0);
  }),
  valid: computed(() => formValid(smart.form)),
  differs: computed(() => formDiffers(smart.status?.policy ?? null, smart.form)),
});

function applyForm() {
  const f = smart.form;
  return { ...f, days: Number(f.days), protection: Number(f.protection), free_gb: Number(f.free_gb) };
}

// The task list learns the mode after every status load, successful or not.
function reportMode(id) {
  const task = state.overview.tasks.find((t) => t.id === id);
  if (task) task.storage_mode = modeOf(smart.status);
}

export async function guarded(step) {
  if (state.busy) return;
  state.busy = true;
  smart.error = null;
  smart.success = null;
  smart.confirmation = null;
  smart.results = [];
  try {
    await step();
  } catch (failure) {
    const key = errorKey(failure);
    if (smart.status?.policy && PROVIDER.has(key)) smart.status = { ...smart.status, unavailable: key };
    else smart.error = key;
  } finally {
    state.busy = false;
  }
}

const taskId = () => state.dialogTask?.id;
const call = (name, args = {}) => invoke('smart_' + name, { id: taskId(), ...args });

export async function loadStatus(retry = false) {
  const id = taskId();
  try {
    smart.status = await call('status', { retry });
  } catch (failure) {
    smart.status = null;
    smart.page = null;
    throw failure;
  } finally {
    reportMode(id);
  }
}

export async function reloadAll() {
  await loadStatus(false);
  const policy = smart.status?.policy;
  smart.form = policy ? copyPolicy(policy) : defaultPolicy();
  smart.configure = false;
  if (policy || smart.status?.managed) await loadPage(null);
  else {
    smart.tab = 'storageEligible';
    smart.page = null;
    smart.selection = new Set();
  }
}

// direction: -1 back, 1 forward, null the first page.
export async function loadPage(direction) {
  if (direction === -1 && smart.starts.length > 1) smart.starts = smart.starts.slice(0, -1);
  else if (direction === 1) {
    const files = view.files;
    const next = smart.tab === 'storageRemote' ? files[files.length - 1]?.id ?? 0 : view.start + PAGE;
    smart.starts = [...smart.starts, next];
  } else if (direction === null) smart.starts = [0];
  smart.selection = new Set();
  smart.page = null;
  const start = view.start;
  if (smart.tab === 'storageRemote') {
    const items = await call('items', { after: start });
    const list = Array.isArray(items) ? items : [];
    smart.page = { files: list, total: list.length, bytes: 0, token: '' };
  } else if (view.valid) {
    smart.page = await call('preview', { offset: start, basis: smart.form.basis, days: Number(smart.form.days), kept: smart.tab === 'storageKept' });
  }
}

export function openDialogState() {
  Object.assign(smart, fresh());
  return guarded(reloadAll);
}

// A changed count of days or basis makes the shown preview obsolete.
export function rulesChanged() {
  if (state.busy || smart.tab === 'storageRemote') return;
  smart.page = null;
  smart.selection = new Set();
}

export const chooseTab = (tab) =>
  guarded(async () => {
    smart.tab = tab;
    await loadPage(null);
  });

export function configure() {
  smart.configure = true;
  return chooseTab('storageEligible');
}

export const page = (direction) => guarded(() => loadPage(direction));

export function save(policy) {
  return guarded(async () => {
    await call('save', { policy, token: smart.page?.token ?? '' });
    smart.tab = 'storageEligible';
    await reloadAll();
    if (policy !== null) smart.success = 'storageSaved';
  });
}

export const switchToManual = () => save({ ...copyPolicy(smart.status.policy), automatic: false });
export const disable = () => save(null);
export const confirmSave = () => save(applyForm());

export function review() {
  smart.acknowledged = false;
  smart.confirmation = 'save';
}
export const askRelease = () => {
  smart.confirmation = 'release';
};
export const cancelConfirmation = () => {
  smart.confirmation = null;
};

export const pin = (pinned) =>
  guarded(async () => {
    await call('pin', { paths: [...smart.selection], pinned });
    await loadPage(null);
  });

export const release = () =>
  guarded(async () => {
    const failures = await call('release', { selected: [...smart.selection], offset: view.start, token: smart.page?.token ?? '' });
    const list = Array.isArray(failures) ? failures : [];
    smart.results = list.map(([path, code]) => [path, errorKey(code)]);
    if (list.length === 0) smart.success = 'storageReleased';
    await reloadAll();
  });

export const checkout = () =>
  guarded(async () => {
    const paths = new Map(view.selected.map((f) => [f.id, f.path]));
    const failures = await call('checkout', { items: view.selected.map((f) => f.id) });
    const list = Array.isArray(failures) ? failures : [];
    smart.results = list.map(([id, code]) => [paths.get(id) ?? String(id), errorKey(code)]);
    if (list.length === 0) smart.success = 'storageDownloaded';
    await reloadAll();
  });

export const openFolder = () => guarded(() => call('open'));
export const retest = () => guarded(() => loadStatus(true));
export const refresh = () => guarded(reloadAll);

export function toggleAll() {
  const all = view.selectable ? view.files : [];
  const every = all.length > 0 && all.every((f) => smart.selection.has(f.path));
  smart.selection = new Set(every ? [] : all.map((f) => f.path));
}
export function toggleFile(path) {
  const s = new Set(smart.selection);
  if (s.has(path)) s.delete(path);
  else s.add(path);
  smart.selection = s;
}

// Mirror choices: other tasks of the same source to another destination address, with a clean last run.
export function mirrorsOf(task, tasks, targets) {
  if (!task) return [];
  const byId = new Map(targets.map((t) => [t.id, t]));
  const own = byId.get(task.target)?.endpoint?.unc;
  return tasks
    .filter((t) => t.id !== task.id && t.source === task.source && byId.get(t.target)?.endpoint?.unc !== own && t.last != null && !t.error && !t.deferred)
    .map((t) => ({ id: t.id, label: `${t.name}${sep()}${byId.get(t.target)?.endpoint?.name ?? ''}` }));
}
