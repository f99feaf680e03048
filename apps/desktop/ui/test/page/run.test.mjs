import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { open, close } from './harness.mjs';
import { startAnswers, overview, task, progress, NOW, en } from './fixtures.mjs';

after(close);

const two = () => overview({ tasks: [task(), task({ id: '2'.repeat(32), name: 'Documents', source: '/home/anna/Documents' })] });

async function started(data = two()) {
  const s = await open({ auto: { ...startAnswers(data), control_backup: { value: null } } });
  await s.page.getByText('Photos').waitFor();
  s.row = s.page.locator(`[data-task="${'1'.repeat(32)}"]`);
  s.other = s.page.locator(`[data-task="${'2'.repeat(32)}"]`);
  s.status = s.row.locator('[data-test="run-status"]');
  return s;
}

test('a backup row through pause, resume, finalizing and a silent cancel', async () => {
  const { page, core, row, other, status, errors } = await started();
  await row.locator('[data-test="start"]').click();
  // Shown at once, before the core says anything.
  assert.equal(await status.textContent(), 'Scanning files');
  const [backup] = await core.waitCalls('backup');
  assert.deepEqual(backup.args, { id: '1'.repeat(32), full: false, approval: null, channel: { __kwChannel: 0 } });
  // Every other row action is locked while it runs.
  assert.equal(await other.locator('[data-test="start"]').isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: 'Back up now' }).count(), 1);

  await core.send(0, progress({ phase: 'published', done: 2, total: 10, file_bytes: 500, file_size: 1000 }));
  assert.equal(await status.textContent(), 'Backing up files');
  assert.equal(await row.getByRole('progressbar').getAttribute('aria-valuenow'), '50');
  assert.match(await row.locator('[data-test="run-detail"]').textContent(), /2 of 10 items processed · Current file · .*500 B.* of .*1 KB/);
  assert.equal(await page.getByTestId('banner-heading').or(page.locator('[data-test="banner-heading"]')).textContent(), 'Backing up files');

  await row.locator('[data-test="pause"]').click();
  const [pause] = await core.waitCalls('control_backup');
  assert.deepEqual(pause.args, { run: 42, action: 'pause' });
  assert.equal(await status.textContent(), 'Pausing after the current operation');
  assert.equal(await row.locator('[data-test="pause"]').isDisabled(), true);
  await core.send(0, progress({ phase: 'published', paused: true }));
  assert.equal(await status.textContent(), 'Backup paused');

  await row.locator('[data-test="resume"]').click();
  const [, resume] = await core.waitCalls('control_backup', 2);
  assert.deepEqual(resume.args, { run: 42, action: 'resume' });
  assert.equal(await row.locator('[data-test="resume"]').isDisabled(), true);
  await core.send(0, progress({ phase: 'checking', checked_files: 3 }));
  assert.equal(await status.textContent(), 'Verifying file contents');
  assert.equal(await row.locator('[data-test="pause"]').isEnabled(), true);

  await core.send(0, progress({ phase: 'manifest', manifest_batch: 0 }));
  assert.equal(await status.textContent(), 'Batch saved to the backup list');
  await core.send(0, progress({ phase: 'finalizing' }));
  assert.equal(await status.textContent(), 'Finishing backup');
  assert.equal(await row.locator('[data-test="spinner"]').count(), 1);
  assert.equal(await row.locator('[data-test="pause"], [data-test="cancel"]').count(), 0);
  // Paused while cleaning still takes a resume.
  await core.send(0, progress({ phase: 'cleaning', paused: true }));
  assert.equal(await row.locator('[data-test="resume"]').count(), 1);

  await core.send(0, progress({ phase: 'upload' }));
  await row.locator('[data-test="cancel"]').click();
  assert.equal(await status.textContent(), 'Cancelling backup');
  const reloads = (await core.calls('overview')).length;
  await core.fail(backup.n, 'cancelled');
  await core.waitCalls('overview', reloads + 1);
  await row.locator('[data-test="start"]').waitFor();
  assert.equal(await page.locator('[data-test="task-error"]').count(), 0);
  // A message after the end describes a run that is over.
  await core.send(0, progress({ phase: 'upload' }));
  assert.equal(await status.count(), 0);
  assert.deepEqual(errors, []);
});

test('a failed backup is one task error line; a refused control is shown unless the run is no longer controllable', async () => {
  const { page, core, row } = await started();
  await row.locator('[data-test="audit"]').click();
  const [backup] = await core.waitCalls('backup');
  assert.equal(backup.args.full, true);
  await core.send(0, progress({ phase: 'upload' }));
  for (const [code, shown] of [['invalid', false], ['busy', true]]) {
    await core.setAuto('control_backup', { error: code });
    await row.locator('[data-test="pause"]').click();
    await row.locator('[data-test="pause"]').and(page.locator(':enabled')).waitFor();
    assert.equal(await page.locator('[data-test="task-error"]').count(), shown ? 1 : 0, code);
  }
  assert.equal(await page.locator('[data-test="task-error"]').textContent(), 'Photos · Task running');
  await core.fail(backup.n, 'connect');
  await page.locator('[data-test="task-error"]').filter({ hasText: 'Photos · Couldn’t connect.' }).waitFor();
});

test('source check: running, cancel link, and the three kinds of result', async () => {
  const { page, core, row } = await started();
  const line = row.locator('[data-test="source-line"]');
  const cases = [
    [{ code: 'sourceDenied', path: '/home/anna/Pictures/private' }, 'warned', true, true],
    [{ code: 'sourceMissing', path: '/home/anna/Pictures' }, 'failing', false, false],
    [null, 'good', false, false],
  ];
  for (const [issue, tone, hint, privacy] of cases) {
    await row.locator('[data-test="inspect"]').click();
    await line.getByText('Checking read access to folders and files…').waitFor();
    const calls = await core.calls('inspect_source');
    const check = calls[calls.length - 1];
    assert.deepEqual(check.args, { id: '1'.repeat(32) });
    await core.reply(check.n, issue);
    const result = line.locator('[data-test="source-result"]');
    await result.waitFor();
    assert.match(await result.getAttribute('class'), new RegExp(tone));
    assert.equal(await line.locator('[data-test="inspection-hint"]').count(), hint ? 1 : 0, JSON.stringify(issue));
    assert.equal(await line.locator('[data-test="privacy"]').count(), privacy ? 1 : 0, JSON.stringify(issue));
  }
  // A cancelled check says nothing, and the cancel link does not wait for the check.
  await row.locator('[data-test="inspect"]').click();
  await line.locator('[data-test="cancel-inspection"]').click();
  await core.waitCalls('cancel_inspection');
  const calls = await core.calls('inspect_source');
  await core.fail(calls[calls.length - 1].n, 'cancelled');
  await row.locator('[data-test="inspect"]:enabled').waitFor();
  assert.equal(await page.locator('[data-test="task-error"]').count(), 0);

  // A result goes away once a later run changed the task's last run.
  await row.locator('[data-test="inspect"]').click();
  const again = await core.calls('inspect_source');
  await core.reply(again[again.length - 1].n, null);
  await line.getByText('The source is readable. This check didn’t run a backup.').waitFor();
  await core.setAuto('overview', { value: overview({ tasks: [task({ last: NOW })] }) });
  await core.emit('schedule-changed');
  await line.waitFor({ state: 'detached' });
});

test('a source error in the task list shows the source line, with the privacy link once', async () => {
  const data = overview({ tasks: [task({ error: 'sourceDenied', skipped: 2, denied: true })] });
  const { page, core } = await open({ auto: { ...startAnswers(data), inspect_source: { error: 'sourceDenied' } } });
  const row = page.locator('[data-task]');
  await row.locator('[data-test="source-line"]').waitFor();
  // The skip line leaves the privacy link to the source line for a sourceDenied task.
  assert.equal(await page.locator('[data-test="privacy"]').count(), 1);
  await row.locator('[data-test="inspect"]').click();
  await page.locator('[data-test="task-error"]').waitFor();
  // The error line carries it now; the source line does not repeat it.
  assert.equal(await page.locator('[data-test="privacy"]').count(), 1);
  await core.setAuto('source_permissions', { error: 'settingsFailed' });
  await page.locator('[data-test="task-error"] [data-test="privacy"] button').click();
  const [perm] = await core.waitCalls('source_permissions');
  assert.deepEqual(perm.args, { id: '1'.repeat(32) });
  await page.getByRole('alert').filter({ hasText: en('settingsFailed') }).waitFor();
});

test('a task running elsewhere locks its own actions but not the others', async () => {
  const data = overview({ tasks: [task({ error: 'busy' }), task({ id: '2'.repeat(32), name: 'Documents' })] });
  const { page, row, other } = await started(data);
  assert.equal(await row.locator('[data-test="status-word"]').textContent(), 'Task running');
  for (const name of ['start', 'audit', 'inspect']) {
    assert.equal(await row.locator(`[data-test="${name}"]`).isDisabled(), true, name);
    assert.equal(await other.locator(`[data-test="${name}"]`).isEnabled(), true, name);
  }
  assert.equal(await page.locator('[data-test="banner-heading"]').textContent(), 'Task running');
});
