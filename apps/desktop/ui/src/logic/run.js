// The rendering of a running backup: its status key, its detail line and whether it still takes controls.

export const IDLE_PROGRESS = Object.freeze({
  phase: 'scan', run_id: 0, paused: false, done: 0, total: 0, scanned_entries: 0, scanned_bytes: 0,
  checked_files: 0, file_bytes: 0, file_size: 0, manifested: 0, manifest_batch: 0, skipped: 0,
});

// The first picture of a run, shown before the core's first message arrives.
export function startingProgress() {
  return { ...IDLE_PROGRESS };
}

export function runStatusKey(progress, control) {
  if (control === 'cancel') return 'cancellingRun';
  if (control === 'pause') return 'pausingRun';
  if (progress.paused) return 'runPaused';
  const phase = progress.phase ?? '';
  if (phase === '' || phase === 'checking') return 'verify';
  if (phase === 'manifest' && !progress.manifest_batch) return 'manifestSaved';
  if (phase === 'published') return 'upload';
  // Any other phase is its own key; one without a text reads as the error rule says.
  return phase;
}

// fmt: { text(key, values), count(n), size(bytes), isolate(text), sep() }
export function runDetail(progress, fmt) {
  const p = progress;
  const { text, count, size } = fmt;
  if (p.phase === 'scan' || p.phase === 'preflight') {
    if (!p.scanned_entries) return '';
    return [text('scannedItems', { count: count(p.scanned_entries) }), text('scanBytes', { size: size(p.scanned_bytes) })]
      .join(fmt.sep());
  }
  if (p.phase === 'cleaning') {
    return p.total ? fmt.isolate(`${count(p.done)} / ${count(p.total)}`) : '';
  }
  const parts = [];
  if (p.phase === 'checking' && p.checked_files) parts.push(text('checkedFiles', { count: count(p.checked_files) }));
  if (p.total) parts.push(text('processedItems', { done: count(p.done), total: count(p.total) }));
  if (p.file_size) parts.push(text('currentFileBytes', { read: size(p.file_bytes), size: size(p.file_size) }));
  if (p.manifest_batch) parts.push(text('manifestBatch', { count: count(p.manifest_batch) }));
  if (p.manifested) parts.push(text('manifestedItems', { count: count(p.manifested) }));
  return parts.join(fmt.sep());
}

export function controllable(progress, finishing) {
  if (!progress || !progress.run_id || finishing) return false;
  return Boolean(progress.paused) || (progress.phase !== 'cleaning' && progress.phase !== 'finalizing');
}

// A pending pause is confirmed by a paused message, a pending resume by one that is not paused.
export function confirms(control, message) {
  return (control === 'pause' && message.paused === true) || (control === 'resume' && !message.paused);
}
