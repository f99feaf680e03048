// The organizer's choices, made entirely in the page: which copy of a group to keep under a rule, the pending
// copies, and what a rule applied to every group would change. Plain data only: the page holds the groups
// outside the reactive system (a report may hold hundreds of thousands of copies).

export const PER_PAGE = 40;

// A copy number is "(2)" or "（2）" with optional white space before it, at the end of the name before an
// optional extension (a dot and at least one character other than a dot).
const COPY_NUMBER = /\s*[(（]\d+[)）](\.[^.]+)?$/u;

export function lastComponent(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? path : path.slice(cut + 1);
}

export function folderOf(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut <= 0 ? path.slice(0, cut + 1) : path.slice(0, cut);
}

export const hasCopyNumber = (path) => COPY_NUMBER.test(lastComponent(path));

function folderPrefix(folder) {
  if (!folder) return null;
  return folder.endsWith('/') || folder.endsWith('\\') ? folder : folder + '/';
}

// Compares two copies under a rule: true when `b` is strictly better than `a`.
function better(rule, a, b, prefix, preferOriginal) {
  if (rule === 'newest') return b.time > a.time;
  if (rule === 'oldest') return b.time < a.time;
  if (prefix) {
    const pa = a.path.startsWith(prefix);
    const pb = b.path.startsWith(prefix);
    if (pa !== pb) return pb;
  }
  if (preferOriginal) {
    const oa = !hasCopyNumber(a.path);
    const ob = !hasCopyNumber(b.path);
    if (oa !== ob) return ob;
  }
  return b.time < a.time;
}

// The copy a rule keeps; ties keep the earlier copy.
export function choose(files, rule, settings) {
  const prefix = rule === 'smart' ? folderPrefix(settings.preferred) : null;
  const preferOriginal = rule === 'smart' && settings.preferOriginal;
  let best = files[0];
  for (let i = 1; i < files.length; i++) if (better(rule, best, files[i], prefix, preferOriginal)) best = files[i];
  return best;
}

export function applyRule(group, rule, settings) {
  group.policy = rule;
  if (rule === 'manualKeep') return group;
  group.keep = new Set([choose(group.files, rule, settings).id]);
  return group;
}

export const groupId = (index) => String(index + 1).padStart(3, '0');

export function buildGroups(report, settings) {
  const list = Array.isArray(report?.groups) ? report.groups : [];
  return list.map((files, i) =>
    applyRule({ id: groupId(i), files, policy: 'smart', keep: new Set(), ignored: false, stale: false }, 'smart', settings),
  );
}

export function pendingCopies(group) {
  if (group.stale || group.ignored || group.keep.size === 0) return [];
  return group.files.filter((f) => !group.keep.has(f.id));
}

export const shownKept = (group, copy) => group.stale || group.ignored || group.keep.has(copy.id);
export const isManual = (group) => !group.ignored && !group.stale && group.policy === 'manualKeep';

// What one group adds to the page's totals; the totals move by the difference when a group changes.
export function contribution(group) {
  const pending = pendingCopies(group);
  let bytes = 0;
  for (const f of pending) bytes += f.bytes;
  return { copies: pending.length, bytes, withPending: pending.length > 0 ? 1 : 0, manual: isManual(group) ? 1 : 0 };
}

export function totalsOf(groups) {
  const sum = { copies: 0, bytes: 0, withPending: 0, manual: 0 };
  for (const g of groups) addTo(sum, contribution(g), 1);
  return sum;
}

export function addTo(sum, part, sign) {
  sum.copies += sign * part.copies;
  sum.bytes += sign * part.bytes;
  sum.withPending += sign * part.withPending;
  sum.manual += sign * part.manual;
}

// A rule applied to every group, without changing the groups: a new list and what it would do.
export function bulkImpact(groups, rule, settings, replaceManual) {
  let affected = 0;
  let changed = 0;
  const next = groups.map((g) => {
    if (g.stale || g.ignored) return g;
    if (g.policy === 'manualKeep' && !replaceManual) return g;
    const copy = { ...g, keep: g.keep };
    applyRule(copy, rule, settings);
    affected += 1;
    const [kept] = copy.keep;
    if (!(g.keep.size === 1 && g.keep.has(kept))) changed += 1;
    return copy;
  });
  const sum = totalsOf(next);
  return { groups: next, affected, changed, copies: sum.copies, bytes: sum.bytes };
}

// The keep box of a copy: nothing for a stale or ignored group or the only kept copy.
export function toggleKeep(group, copy) {
  if (group.stale || group.ignored) return false;
  if (group.keep.size === 1 && group.keep.has(copy.id)) return false;
  const keep = new Set(group.keep);
  if (keep.has(copy.id)) keep.delete(copy.id);
  else keep.add(copy.id);
  group.keep = keep;
  group.policy = 'manualKeep';
  return true;
}

// Megabytes to whole bytes, rounded up.
// Megabytes are typed as decimals: 1.1 MB is 1,100,000 bytes although 1.1 × 10^6 is not exact in binary.
export const minimumBytes = (mb) => Math.ceil(Number((Number(mb) * 1_000_000).toPrecision(15))) + 0;

// Folders added from the picker, and the preferred folder that follows them.
const DOCUMENTS = /[/\\]documents$/i;
export function addFolders(form, picked, scanned) {
  const folders = [...form.folders];
  for (const f of picked) if (typeof f === 'string' && !folders.includes(f)) folders.push(f);
  let preferred = form.preferred;
  if (!(preferred && (scanned || DOCUMENTS.test(preferred)))) {
    preferred = folders.find((f) => DOCUMENTS.test(f)) ?? folders[0] ?? '';
  }
  return { folders, preferred };
}

export function removeFolder(form, folder) {
  const folders = form.folders.filter((f) => f !== folder);
  const preferred = form.preferred === folder ? (folders[0] ?? '') : form.preferred;
  return { folders, preferred };
}

// A copy's failure reason: a text of the organizer's table, or the page's own for the database.
export function reasonKey(code) {
  if (code === 'database') return { page: 'database' };
  if (code === 'busy') return { organizer: 'blocked' };
  if (code === 'changed') return { organizer: 'changed' };
  return { organizer: 'unavailable' };
}

// The receipt applied to the groups: moved copies leave, a "changed" failure makes its group stale, groups left
// with fewer than two copies go.
export function applyReceipt(groups, receipt) {
  const moved = new Set(Array.isArray(receipt?.moved) ? receipt.moved : []);
  const changed = new Set();
  for (const [id, code] of Array.isArray(receipt?.failed) ? receipt.failed : []) if (code === 'changed') changed.add(id);
  const next = [];
  for (const g of groups) {
    const files = g.files.filter((f) => !moved.has(f.id));
    if (files.length < 2) continue;
    const stale = g.stale || files.some((f) => changed.has(f.id));
    const keep = new Set([...g.keep].filter((id) => !moved.has(id)));
    next.push({ ...g, files, stale, keep });
  }
  return next;
}

// The page (0-based) that holds an index, and the range of a page.
export const pageOf = (index) => Math.floor(Math.max(index, 0) / PER_PAGE);
export const pageRange = (page, length) => [page * PER_PAGE, Math.min(length, (page + 1) * PER_PAGE)];
