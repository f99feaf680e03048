// The editor's retention rules and the object the core takes.

export const CHANGE_RULES = ['all', 'lastTen', 'lastThirtyDays', 'latestOnly'];
export const DELETE_RULES = ['keep', 'afterThirtyDays', 'nextBackup'];
export const SCOPES = ['currentOnly', 'currentAndHistory'];

export function defaultRetention() {
  return { change: 'all', remove: 'keep', scope: 'currentOnly' };
}

export function retentionFromTask(stored, protectedTarget) {
  const r = defaultRetention();
  if (stored && !protectedTarget) {
    if (stored.on_change) r.change = stored.on_change;
    if (stored.on_delete?.when) r.remove = stored.on_delete.when;
    if (stored.on_delete?.scope) r.scope = stored.on_delete.scope;
  }
  return r;
}

export function buildRetention(form) {
  const on_delete = form.remove === 'keep' ? { when: 'keep' } : { when: form.remove, scope: form.scope };
  return { on_change: form.change, on_delete };
}

export function retentionChanged(form, stored) {
  const sent = buildRetention(form);
  const was = {
    change: stored?.on_change ?? 'all',
    remove: stored?.on_delete?.when ?? 'keep',
    scope: (stored?.on_delete?.when ?? 'keep') === 'keep' ? null : stored?.on_delete?.scope ?? null,
  };
  return sent.on_change !== was.change || sent.on_delete.when !== was.remove || (sent.on_delete.scope ?? null) !== was.scope;
}

// Whether the rules would ever remove a version: the caution is shown then.
export function removesVersions(form) {
  return form.remove !== 'keep' || form.change !== 'all';
}

export function retentionSummaryKeys(retention) {
  if (!retention) return [];
  const when = retention.on_delete?.when ?? 'keep';
  const keys = [retention.on_change ?? 'all', when === 'keep' ? 'keepRemote' : when];
  if (when !== 'keep' && retention.on_delete?.scope) keys.push(retention.on_delete.scope);
  return keys;
}
