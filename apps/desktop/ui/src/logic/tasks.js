// Derived views of the overview data: the search filter and the sums behind the banner and the figures.

export function usableTargets(targets) {
  return targets.filter((t) => !t.error);
}

export function isFailing(task) {
  return Boolean(task.error) && task.error !== 'busy' && task.error !== 'cancelled';
}

export function hasSkips(task) {
  return task.skipped > 0;
}

export function isGood(task) {
  return Boolean(task.last) && !task.error && !hasSkips(task);
}

export function filterTasks(tasks, targets, text, locale) {
  const needle = text.trim().toLocaleLowerCase(locale);
  if (!needle) return tasks;
  const byId = new Map(targets.map((t) => [t.id, t]));
  const has = (s) => typeof s === 'string' && s.toLocaleLowerCase(locale).includes(needle);
  return tasks.filter((task) => {
    const target = byId.get(task.target);
    return has(task.name) || has(task.source) || has(task.destination) || has(target?.endpoint?.name) ||
      has(target?.endpoint?.unc);
  });
}

export function summary(tasks, targets) {
  const failing = tasks.filter(isFailing).length;
  const skips = tasks.filter(hasSkips).length;
  return {
    failing,
    skips,
    latest: tasks.reduce((m, t) => Math.max(m, t.success || 0), 0),
    elsewhere: tasks.some((t) => t.error === 'busy'),
    usable: usableTargets(targets).length,
    good: tasks.filter(isGood).length,
    pending: tasks.filter((t) => !t.last || t.error || hasSkips(t)).length,
    nextAt: tasks.reduce((m, t) => (t.next_at && (m === 0 || t.next_at < m) ? t.next_at : m), 0),
  };
}

// The banner's heading key when no backup is started from the page.
export function overallKey(tasks, s) {
  if (s.elsewhere) return 'busy';
  if (s.failing) return 'error';
  if (s.skips) return 'warning';
  if (tasks.length) return s.latest ? 'latest' : 'pending';
  return s.usable ? 'connected' : 'welcome';
}

// The key of the banner line when no backup runs and no time is shown.
export function bannerHintKey(tasks, s) {
  if (s.usable) return tasks.length ? 'policyHint' : 'select';
  return 'testPath';
}

// The last path component, for the name of a new task.
export function lastComponent(path) {
  const parts = String(path).split(/[/\\]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}
