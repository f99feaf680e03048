import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { open, close } from './harness.mjs';
import { startAnswers, overview, prefs, task, target } from './fixtures.mjs';

after(close);

test('start: listeners first, then the initial page, preferences, language sync and the overview', async () => {
  const { page, core, errors } = await open();
  const [initial] = await core.waitCalls('initial_page');
  assert.deepEqual(await core.log(), [
    'listen close-request', 'listen navigate', 'listen preferences-changed', 'listen finishing',
    'listen schedule-changed', 'initial_page',
  ]);
  await core.reply(initial.n, 'runs');
  const [p1] = await core.waitCalls('preferences');
  await core.reply(p1.n, prefs({ language: 0 }));
  const [sync] = await core.waitCalls('set_preference');
  assert.deepEqual(sync.args, { key: 'language', value: 2 });
  await core.reply(sync.n, null);
  const [, p2] = await core.waitCalls('preferences', 2);
  await core.reply(p2.n, prefs());
  const [ov] = await core.waitCalls('overview');
  await core.reply(ov.n, overview());
  await page.getByRole('heading', { level: 1, name: 'History' }).waitFor();
  assert.deepEqual((await core.log()).slice(5), ['initial_page', 'preferences', 'set_preference', 'preferences', 'overview']);
  assert.deepEqual(errors, []);
});

test('a failure ends the start sequence at its step and is shown in words', async () => {
  const { page, core } = await open({ auto: { initial_page: { value: 'overview' }, preferences: { error: 'busy' } } });
  await page.getByRole('alert').filter({ hasText: 'Task running' }).waitFor();
  assert.equal((await core.calls('overview')).length, 0);
  // The listeners stay: an event still reloads.
  await core.setAuto('overview', { value: overview() });
  await core.emit('schedule-changed');
  await page.getByText('Photos').waitFor();
});

test('codes without a text, and failures that are not strings, read "Run interrupted"', async () => {
  for (const error of ['noSuchCode', { code: 'busy' }, 'invalid arguments for key `id`']) {
    const { page, context } = await open({ auto: { ...startAnswers(), overview: { error } } });
    await page.getByRole('alert').filter({ hasText: 'Run interrupted. Try again.' }).waitFor();
    await context.close();
  }
});

test('overview replies in reverse order: only the newest request is applied', async () => {
  const answers = startAnswers();
  const { page, core } = await open({ auto: answers });
  await page.getByText('Photos').waitFor();
  await core.setAuto('overview', undefined);
  await core.emit('schedule-changed');
  await core.emit('schedule-changed');
  const calls = await core.waitCalls('overview', 3);
  const [older, newer] = calls.slice(1);
  await core.reply(newer.n, overview({ tasks: [task({ name: 'Newer' })] }));
  await page.getByText('Newer').waitFor();
  await core.reply(older.n, overview({ tasks: [task({ name: 'Older' })] }));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await page.getByText('Older').count(), 0);
  assert.equal(await page.getByText('Newer').count(), 1);
});

test('events: navigate opens only settings and history; preference events reload preferences', async () => {
  const { page, core } = await open({ auto: startAnswers() });
  await page.getByText('Photos').waitFor();
  const h1 = page.getByRole('heading', { level: 1 });
  for (const [name, heading] of [['tasks', 'Backup overview'], ['nope', 'Backup overview'], ['', 'Backup overview'], ['settings', 'Settings'], ['overview', 'Settings'], ['runs', 'History']]) {
    await core.emit('navigate', name);
    assert.equal(await h1.textContent(), heading, `after navigate ${JSON.stringify(name)}`);
  }
  const before = (await core.calls('preferences')).length;
  await core.emit('preferences-changed');
  await core.emit('finishing');
  await core.waitCalls('preferences', before + 2);
});

test('a failed reload after "schedule-changed" is not shown while finishing', async () => {
  const { page, core } = await open({ auto: startAnswers(overview(), prefs({ finishing: true })) });
  await page.getByText('Photos').waitFor();
  await core.setAuto('overview', { error: 'busy' });
  await core.emit('schedule-changed');
  await core.waitCalls('overview', 2);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await page.getByRole('alert').count(), 0);
});

test('Arabic lays the page out right to left and tells the core', async () => {
  const { page, core } = await open({ auto: startAnswers(), storage: { 'desktop-locale': 'ar' } });
  await page.getByText('Photos').waitFor();
  const root = await page.evaluate(() => [document.documentElement.dir, document.documentElement.lang, document.title]);
  assert.deepEqual(root, ['rtl', 'ar', 'Kelpwick']);
  const [sync] = await core.waitCalls('set_preference');
  assert.deepEqual(sync.args, { key: 'language', value: 5 });
  // The sidebar stands on the right.
  const side = await page.locator('.sidebar').boundingBox();
  assert.ok(side.x > 600, `sidebar at x=${side.x}`);
  // Choosing another language switches back and is told at once.
  await page.locator('.language select').selectOption('ja');
  await page.waitForFunction(() => document.documentElement.dir === 'ltr' && document.documentElement.lang === 'ja');
  const [, again] = await core.waitCalls('set_preference', 2);
  assert.deepEqual(again.args, { key: 'language', value: 3 });
});

test('names are shown as text, never as markup', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  const data = overview({
    tasks: [task({ name: evil, source: `/home/${evil}`, destination: evil })],
    targets: [target({ endpoint: { name: evil, unc: `//${evil}`, port: 445, username: evil } })],
  });
  const { page, core, errors } = await open({ auto: startAnswers(data) });
  await page.getByText(evil, { exact: true }).first().waitFor();
  assert.equal(await page.locator('main img, aside img:not([src="/mark.svg"])').count(), 0);
  assert.equal(await page.locator('[data-test="task-name"]').textContent(), evil);
  await page.locator('[data-test="task-name"]').click();
  await page.getByRole('dialog').waitFor();
  assert.equal(await page.getByRole('textbox', { name: 'Task name' }).inputValue(), evil);
  assert.equal(await page.locator('dialog img').count(), 0);
  assert.equal(await core.alerts(), 0);
  assert.deepEqual(errors, []);
});

test('Ctrl+F selects the search box only while no dialog is open', async () => {
  const { page } = await open({ auto: startAnswers() });
  await page.getByText('Photos').waitFor();
  const box = page.getByRole('searchbox', { name: 'Search tasks, paths or destinations' });
  await box.fill('nas');
  await page.locator('h1').click();
  await page.keyboard.press('Control+f');
  assert.equal(await page.evaluate(() => [document.activeElement?.type, window.getSelection().toString() || document.activeElement.value.slice(document.activeElement.selectionStart, document.activeElement.selectionEnd)].join(':')), 'search:nas');
  await box.press('Escape');
  assert.equal(await box.inputValue(), '');
  await page.getByRole('button', { name: 'New task' }).click();
  await page.getByRole('dialog').waitFor();
  await page.keyboard.press('Control+f');
  assert.notEqual(await page.evaluate(() => document.activeElement?.type), 'search');
});
