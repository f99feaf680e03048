// The organizer page's state. It lives in this module, so a scan, its results and the user's choices survive page
// switches. The groups are kept out of the reactive system (`shallowRef` of plain objects): a change replaces or
// edits one group and bumps `revision`, and the totals move by that group's difference.
import { reactive, shallowRef, ref, markRaw } from 'vue';
import { invoke, channel } from '../core.js';
import { errorKey } from '../i18n.js';
import * as rules from './rules.js';

const defaults = () => ({ folders: [], preferred: '', recursive: true, category: 'allTypes', minimum: 0, preferOriginal: true });
const copySettings = (s) => ({ ...s, folders: [...s.folders] });

export const groups = shallowRef(markRaw([]));
export const revision = ref(0);

export const org = reactive({
  committed: defaults(),
  generation: 0,
  selected: 0,
  scanned: 0,
  skipped: 0,
  progress: null, // { count, skipped, verifying, checked } while a scan runs
  paused: false,
  trashing: false,
  trashCount: 0,
  trashTotal: 0,
  moved: 0,
  failures: [], // [path, code]
  error: null, // the page's alert line
  dialog: null, // settings | bulk | review | details
  dialogError: null,
  dialogRequests: 0,
  ticket: null,
  form: defaults(),
  bulkRule: 'smart',
  replaceManual: false,
  reviewPage: 0,
  reviewGroups: [],
  detail: null,
  choosing: false,
  totals: { copies: 0, bytes: 0, withPending: 0, manual: 0 },
});

const hasScan = () => org.generation !== 0;
export { hasScan };

function setGroups(list) {
  groups.value = markRaw(list);
  org.totals = rules.totalsOf(list);
  revision.value++;
}

// One group changes in place; the totals follow by its difference only.
function editGroup(index, edit) {
  const g = groups.value[index];
  if (!g) return;
  const before = rules.contribution(g);
  if (!edit(g)) return;
  const totals = { ...org.totals };
  rules.addTo(totals, before, -1);
  rules.addTo(totals, rules.contribution(g), 1);
  org.totals = totals;
  revision.value++;
}

export const selectGroup = (index) => {
  org.selected = index;
};

export function toggleKeep(index, copy) {
  editGroup(index, (g) => rules.toggleKeep(g, copy));
}

export function chooseRule(index, rule) {
  editGroup(index, (g) => {
    if (g.stale || g.ignored) return false;
    rules.applyRule(g, rule, org.committed);
    return true;
  });
}

export function toggleIgnored(index) {
  editGroup(index, (g) => {
    if (g.stale) return false;
    g.ignored = !g.ignored;
    return true;
  });
}

export function allPending() {
  const out = [];
  for (const g of groups.value) for (const f of rules.pendingCopies(g)) out.push(f);
  return out;
}

export function openOrganizerDialog(mode, detail = null) {
  const request = ++org.dialogRequests;
  org.dialogError = null;
  org.dialog = mode;
  org.detail = detail;
  if (mode === 'bulk') {
    const g = groups.value[org.selected];
    org.bulkRule = !g || g.policy === 'manualKeep' ? 'smart' : g.policy;
    org.replaceManual = false;
  }
  if (mode === 'settings') org.form = copySettings(org.committed);
  org.ticket = null;
  if (mode === 'review') {
    org.reviewPage = 0;
    org.reviewGroups = markRaw(groups.value.filter((g) => rules.pendingCopies(g).length > 0));
    const ids = allPending().map((f) => f.id);
    invoke('review_duplicates', { generation: org.generation, ids }).then(
      (ticket) => {
        if (request === org.dialogRequests) org.ticket = ticket;
      },
      (failure) => {
        if (request === org.dialogRequests) org.dialogError = errorKey(failure);
      },
    );
  }
}

export function closeOrganizerDialog() {
  if (org.choosing) return;
  org.dialog = null;
}

export async function chooseFolders() {
  if (org.choosing) return;
  org.choosing = true;
  try {
    const picked = await invoke('choose_folders');
    Object.assign(org.form, rules.addFolders(org.form, Array.isArray(picked) ? picked : [], hasScan()));
  } catch (failure) {
    org.dialogError = errorKey(failure);
  } finally {
    org.choosing = false;
  }
}

export function dropFolder(folder) {
  Object.assign(org.form, rules.removeFolder(org.form, folder));
}

export async function startScan() {
  if (org.form.folders.length === 0 || org.progress || org.choosing) return;
  const form = copySettings(org.form);
  const existed = hasScan();
  org.dialog = null;
  org.error = null;
  org.paused = false;
  org.progress = { count: 0, skipped: 0, verifying: false, checked: 0 };
  const ch = channel((message) => {
    if (org.progress && message && typeof message === 'object') org.progress = message;
  });
  try {
    const [generation, report] = await invoke('scan_duplicates', {
      folders: form.folders,
      recursive: form.recursive,
      minimum: rules.minimumBytes(form.minimum),
      category: form.category === 'allTypes' ? 'all' : form.category,
      channel: ch.channel,
    });
    performance.mark('kw-scan-reply');  // where the benchmarks start timing the first drawing of a report
    org.generation = generation;
    org.committed = form;
    setGroups(rules.buildGroups(report, form));
    org.scanned = report?.count ?? 0;
    org.skipped = report?.skipped ?? 0;
    org.selected = 0;
    org.moved = 0;
    org.failures = [];
  } catch (failure) {
    if (failure !== 'cancelled') org.error = errorKey(failure);
    if (!existed) org.committed = form;
  } finally {
    ch.close();
    org.progress = null;
  }
}

export async function controlScan(action) {
  try {
    await invoke('control_scan', { action });
    org.paused = action === 'pause';
  } catch (failure) {
    org.error = errorKey(failure);
  }
}

export function applyBulk() {
  const impact = rules.bulkImpact(groups.value, org.bulkRule, org.committed, org.replaceManual);
  setGroups(impact.groups);
  org.dialog = null;
}

export async function trashPending() {
  const pending = allPending();
  if (org.ticket == null || org.trashing || pending.length === 0) return;
  const ticket = org.ticket;
  org.trashing = true;
  org.error = null;
  org.trashCount = 0;
  org.trashTotal = pending.length;
  const paths = new Map(pending.map((f) => [f.id, f.path]));
  const ch = channel((n) => {
    if (typeof n === 'number') org.trashCount = n;
  });
  org.dialog = null;
  try {
    const receipt = await invoke('trash_duplicates', { ticket, channel: ch.channel });
    const moved = Array.isArray(receipt?.moved) ? receipt.moved : [];
    org.moved = moved.length;
    org.scanned = Math.max(0, org.scanned - moved.length);
    org.failures = (Array.isArray(receipt?.failed) ? receipt.failed : []).map(([id, code]) => [paths.get(id) ?? String(id), code]);
    setGroups(rules.applyReceipt(groups.value, receipt));
    org.selected = 0;
  } catch (failure) {
    org.error = errorKey(failure);
  } finally {
    ch.close();
    org.ticket = null;
    org.trashing = false;
  }
}

export async function revealCopy() {
  try {
    await invoke('reveal_duplicate', { generation: org.generation, id: org.detail.id });
  } catch (failure) {
    org.dialogError = errorKey(failure);
  }
}
