import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { open, close } from './harness.mjs';
import { startAnswers, overview, task, target, en } from './fixtures.mjs';

after(close);

const ID = '1'.repeat(32);
const TARGET = 'a'.repeat(32);
const KEEP_ALL = { on_change: 'all', on_delete: { when: 'keep' } };
const PREVIEW = { files: 3, versions: 7, bytes: 1500, missing: 2, examples: ['old/a.txt', 'old/b.txt'], token: 'tok-1' };

async function session(data = overview(), extra = {}) {
  const s = await open({
    auto: { ...startAnswers(data), add_task: { value: 'n'.repeat(32) }, update_task: { value: null }, ...extra },
  });
  await s.page.getByText('Photos').first().waitFor();
  s.dialog = s.page.getByRole('dialog');
  s.heading = s.dialog.getByRole('heading', { level: 2 });
  s.primary = s.dialog.locator('[data-test="primary"]');
  return s;
}

const select = (dialog, name) => dialog.locator(`select[name="${name}"]`);

test('creating a task with the default rules saves at once; "latest only" first shows a preview of zeros', async () => {
  for (const change of ['all', 'latestOnly']) {
    const { page, core, dialog, heading, primary, context } = await session(overview(), {
      choose_source: { value: '/home/anna/Music' },
    });
    await page.getByRole('button', { name: en('create') }).first().click();
    assert.equal(await heading.textContent(), en('create'));
    assert.equal(await primary.isDisabled(), true, 'no source folder yet');
    await dialog.locator('[data-test="select"]').click();
    await dialog.locator('[data-test="source"]').filter({ hasText: '/home/anna/Music' }).waitFor();
    assert.equal(await dialog.getByRole('textbox', { name: en('task') }).inputValue(), 'Music');
    await select(dialog, 'onChange').selectOption(change);
    if (change !== 'all') {
      assert.equal(await primary.textContent(), en('preview'));
      await primary.click();
      await dialog.locator('[data-test="preview"]').waitFor();
      assert.equal(await heading.textContent(), en('preview'));
      assert.equal(await dialog.locator('[data-test="irreversible"]').count(), 1);
      assert.equal((await core.calls('preview_retention')).length, 0);
      assert.equal(await primary.textContent(), en('confirm'));
    }
    await primary.click();
    const [add] = await core.waitCalls('add_task');
    assert.deepEqual(add.args, {
      name: 'Music', source: '/home/anna/Music', target: TARGET,
      schedule: { frequency: 'manual', interval: 1, unit: 'hours', time: '02:00', days: [0, 1, 2, 3, 4], monthDay: 1 },
      retention: change === 'all' ? KEEP_ALL : { on_change: 'latestOnly', on_delete: { when: 'keep' } },
    });
    await dialog.waitFor({ state: 'hidden' });
    await page.getByRole('heading', { level: 1, name: en('tasks') }).waitFor();
    await core.waitCalls('overview', 2);
    await context.close();
  }
});

test('the browser blocks a form without a name; an unfit interval is refused the same way', async () => {
  const { page, core, dialog, primary } = await session(overview(), { choose_source: { value: '/' } });
  await page.getByRole('button', { name: en('create') }).first().click();
  await dialog.locator('[data-test="select"]').click();
  await dialog.locator('[data-test="source"]').waitFor();
  await primary.click();
  await select(dialog, 'frequency').selectOption('interval');
  await dialog.getByRole('textbox', { name: en('task') }).fill('Root');
  await dialog.locator('input[name="interval"]').fill('0');
  await primary.click();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal((await core.calls('add_task')).length, 0);
});

test('schedule editor: weekly needs a day, monthly notes short months, the last day sends 0', async () => {
  const { core, page, dialog, primary } = await session();
  await page.locator('[data-test="task-name"]').click();
  await select(dialog, 'frequency').selectOption('weekly');
  const boxes = dialog.locator('.days input[type="checkbox"]');
  assert.equal(await boxes.count(), 7);
  assert.equal(await dialog.locator('.days label').first().textContent(), 'Mon');
  for (let i = 0; i < 5; i++) await boxes.nth(i).uncheck();
  await dialog.locator('[data-test="no-days"]').waitFor();
  assert.equal(await primary.isDisabled(), true);
  await boxes.nth(6).check();
  assert.equal(await primary.isEnabled(), true);
  await select(dialog, 'frequency').selectOption('monthly');
  await select(dialog, 'monthDay').selectOption('31');
  await dialog.locator('[data-test="shorter"]').waitFor();
  await select(dialog, 'monthDay').selectOption('0');
  await dialog.locator('input[name="time"]').fill('23:45');
  await primary.click();
  const [update] = await core.waitCalls('update_task');
  assert.deepEqual(update.args, {
    id: ID, name: 'Photos',
    schedule: { frequency: 'monthly', interval: 1, unit: 'hours', time: '23:45', days: [6], monthDay: 0 },
    retention: KEEP_ALL, confirmation: null,
  });
});

test('a changed retention is previewed and confirmed with its token; a stale token returns to editing', async () => {
  const { core, page, dialog, heading, primary } = await session();
  await page.locator('[data-test="task-name"]').click();
  await select(dialog, 'onDelete').selectOption('nextBackup');
  await select(dialog, 'scope').selectOption('currentAndHistory');
  assert.equal(await primary.textContent(), en('preview'));
  await primary.click();
  const [preview] = await core.waitCalls('preview_retention');
  const sent = { on_change: 'all', on_delete: { when: 'nextBackup', scope: 'currentAndHistory' } };
  assert.deepEqual(preview.args, { id: ID, retention: sent });
  await core.reply(preview.n, PREVIEW);
  await dialog.locator('[data-test="preview"]').waitFor();
  assert.equal(await heading.textContent(), en('preview'));
  assert.match(await dialog.textContent(), /old\/b\.txt/);
  assert.equal(await dialog.locator('[title="1,500 B"]').count(), 1);

  await core.setAuto('update_task', { error: 'previewChanged' });
  await primary.click();
  const [update] = await core.waitCalls('update_task');
  assert.deepEqual(update.args, { id: ID, name: 'Photos', schedule: update.args.schedule, retention: sent, confirmation: 'tok-1' });
  await dialog.getByRole('alert').filter({ hasText: en('previewChanged') }).waitFor();
  assert.equal(await heading.textContent(), en('edit'));
  // The rules are kept; saving again asks for a new preview.
  assert.equal(await select(dialog, 'scope').inputValue(), 'currentAndHistory');
  await primary.click();
  await core.waitCalls('preview_retention', 2);
});

test('editing only the name sends no confirmation; a protected destination saves "all" and "keep"', async () => {
  const data = overview({
    targets: [target({ cleanup: false })],
    tasks: [task({ retention: { on_change: 'lastTen', on_delete: { when: 'keep' } } })],
  });
  const { core, page, dialog, primary } = await session(data);
  await page.locator('[data-test="task-name"]').click();
  await dialog.locator('[data-test="protected"]').waitFor();
  assert.equal(await select(dialog, 'onChange').count(), 0);
  await dialog.getByRole('textbox', { name: en('task') }).fill('  Pictures  ');
  assert.equal(await primary.textContent(), en('preview'), 'the stored rules would remove versions');
  await primary.click();
  const [preview] = await core.waitCalls('preview_retention');
  assert.deepEqual(preview.args.retention, KEEP_ALL);
  await core.reply(preview.n, { ...PREVIEW, examples: [] });
  await dialog.locator('[data-test="preview"]').waitFor();
  assert.equal(await dialog.locator('[data-test="irreversible"]').count(), 0);
  await primary.click();
  const [update] = await core.waitCalls('update_task');
  assert.equal(update.args.name, 'Pictures');
  assert.deepEqual(update.args.retention, KEEP_ALL);
});

test('relocating returns to the edit form with the new source; removing sends nulls', async () => {
  const moved = '/media/anna/Pictures';
  const { core, page, dialog, heading, primary } = await session(overview(), {
    choose_source: { value: moved },
    relocate: { value: null },
  });
  await page.locator('[data-test="task-name"]').click();
  await dialog.locator('[data-test="relocate"]').click();
  await dialog.locator('[data-test="relocation"]').filter({ hasText: `/home/anna/Pictures → ${moved}` }).waitFor();
  assert.equal(await heading.textContent(), en('relocate'));
  await core.setAuto('overview', { value: overview({ tasks: [task({ source: moved })] }) });
  await primary.click();
  const [relocate] = await core.waitCalls('relocate');
  assert.deepEqual(relocate.args, { id: ID, source: moved });
  await dialog.locator('[data-test="source"]').filter({ hasText: moved }).waitFor();
  assert.equal(await heading.textContent(), en('edit'));

  await dialog.getByRole('button', { name: en('remove') }).click();
  assert.equal(await heading.textContent(), en('remove'));
  await primary.click();
  const [update] = await core.waitCalls('update_task');
  assert.deepEqual(update.args, { id: ID, name: null, schedule: null, retention: null, confirmation: null });
  await dialog.waitFor({ state: 'hidden' });
});

test('reviewing a held-back deletion: approve waits for the preview, then starts the confirmed run', async () => {
  const data = overview({ tasks: [task({ error: 'review', retention: { on_change: 'all', on_delete: { when: 'nextBackup', scope: 'currentOnly' } } })] });
  const { core, page, dialog, heading, primary } = await session(data);
  await page.locator('[data-test="review"]').click();
  assert.equal(await heading.textContent(), en('review'));
  const [preview] = await core.waitCalls('preview_retention');
  assert.equal(await primary.isDisabled(), true);
  await core.reply(preview.n, { ...PREVIEW, token: 'review-7' });
  await dialog.locator('[data-test="preview"]').waitFor();
  assert.equal(await primary.textContent(), en('approve'));
  await primary.click();
  await dialog.waitFor({ state: 'hidden' });
  const [backup] = await core.waitCalls('backup');
  assert.deepEqual(backup.args, { id: ID, full: false, approval: 'review-7', channel: { __kwChannel: 0 } });
  await page.locator('[data-test="run-status"]').filter({ hasText: en('scan') }).waitFor();
});

test('a failure inside the dialog is shown there; Escape closes it only when idle', async () => {
  const { core, page, dialog } = await session(overview(), { choose_source: { error: 'busy' } });
  await page.getByRole('button', { name: en('create') }).first().click();
  await dialog.locator('[data-test="select"]').click();
  await dialog.getByRole('alert').filter({ hasText: en('busy') }).waitFor();
  assert.equal(await page.locator('main [role="alert"]').count(), 0);
  await core.setAuto('choose_source', undefined);
  await dialog.locator('[data-test="select"]').click();
  const [, pending] = await core.waitCalls('choose_source', 2);
  await page.keyboard.press('Escape');
  assert.equal(await dialog.isVisible(), true, 'busy: Escape is ignored');
  await core.reply(pending.n, null);
  await dialog.locator('[data-test="select"]:enabled').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
});
