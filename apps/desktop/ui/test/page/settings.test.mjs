import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { open, close } from './harness.mjs';
import { startAnswers, overview, prefs, target, en, NOW } from './fixtures.mjs';

after(close);

async function settings(p = prefs(), extra = {}) {
  const s = await open({ auto: { ...startAnswers(overview(), p), window_action: { value: null }, ...extra } });
  await s.page.locator('[data-test="task-name"]').first().waitFor();
  await s.page.locator('[data-page="settings"]').click();
  s.sw = (key) => s.page.locator(`input[name="${key}"]`);
  return s;
}

test('switches follow the rules: null is off and fixed, silent needs login, the tray may be missing', async () => {
  const cases = [
    [prefs({ login: false }), { login: true, silent: false, showTray: true }, []],
    [prefs({ login: null }), { login: false, silent: false }, ['preferencesFailed']],
    [prefs({ trayMissing: true }), { showTray: false, silent: true }, ['trayMissing']],
    [prefs({ keepAwake: null }), { keepAwake: false, chargingOnly: true }, []],
  ];
  for (const [p, enabled, notes] of cases) {
    const { sw, page, context } = await settings(p);
    for (const [key, on] of Object.entries(enabled)) assert.equal(await sw(key).isEnabled(), on, `${key} with ${JSON.stringify(p)}`);
    for (const key of notes) await page.getByText(en(key)).waitFor();
    await context.close();
  }
});

test('a switch sends its opposite value; a pause is chosen, shown with its end, and resumed', async () => {
  const { sw, page, core } = await settings();
  await sw('notifySuccess').click();
  const [set] = await core.waitCalls('set_preference');
  assert.deepEqual(set.args, { key: 'notifySuccess', value: true });

  await core.setAuto('preferences', { value: prefs({ pauseUntil: NOW + 7200 }) });
  await page.locator('select[name="pause"]').selectOption('twoHours');
  await page.locator('[data-test="pause-state"]').filter({ hasText: en('paused') }).waitFor();
  const after = await core.calls('set_preference');
  assert.deepEqual(after[after.length - 1].args, { key: 'pause', value: 'twoHours' });
  assert.match(await page.locator('[data-test="resume-time"]').textContent(), new RegExp(en('resumeAt')));
  await core.setAuto('preferences', { value: prefs() });
  await page.locator('main').getByRole('button', { name: en('resume') }).click();
  await page.locator('select[name="pause"]').waitFor();
  const last = await core.calls('set_preference');
  assert.deepEqual(last[last.length - 1].args, { key: 'pause', value: 'resume' });
});

test('while finishing every control and the quit button are disabled; a refused change is shown', async () => {
  const { page } = await settings(prefs({ finishing: true }));
  const controls = page.locator('.settings input, .settings select, .settings button');
  for (let i = 0; i < (await controls.count()); i++) assert.equal(await controls.nth(i).isDisabled(), true, `control ${i}`);
  assert.equal(await page.getByRole('button', { name: en('exitApp') }).isDisabled(), true);

  const other = await settings(prefs(), { set_preference: ({ key }) => (key === 'language' ? { value: null } : { error: 'preferencesFailed' }) });
  await other.sw('keepAwake').click();
  await other.page.getByRole('alert').filter({ hasText: en('preferencesFailed') }).waitFor();
  assert.equal(await other.sw('keepAwake').isChecked(), false);
});

test('close dialog: remember then act; a failed save blocks the action; a failed action keeps the dialog', async () => {
  const cases = [
    // [remember, action, set_preference answer, window_action answer, expected window_action calls, dialog stays, error]
    [true, 'stay', { value: null }, { value: null }, 1, false, null],
    [false, 'exitApp', { value: null }, { value: null }, 1, false, null],
    [true, 'exitApp', { error: 'preferencesFailed' }, { value: null }, 0, true, 'preferencesFailed'],
    [false, 'stay', { value: null }, { error: 'busy' }, 1, true, 'busy'],
  ];
  for (const [remember, action, save, act, calls, stays, error] of cases) {
    const { page, core, context } = await open({
      auto: { ...startAnswers(overview({ targets: [target()] })), window_action: act },
    });
    await page.locator('[data-test="task-name"]').first().waitFor();
    await core.setAuto('set_preference', save);
    await core.emit('close-request');
    const dialog = page.locator('[data-test="close-dialog"]');
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('checkbox').isChecked(), false);
    if (remember) await dialog.getByRole('checkbox').check();
    await dialog.getByRole('button', { name: en(action) }).click();
    const label = `${remember} ${action}`;
    if (calls) {
      const [w] = await core.waitCalls('window_action');
      assert.deepEqual(w.args, { action }, label);
    }
    await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
    assert.equal((await core.calls('window_action')).length, calls, label);
    const saved = (await core.calls('set_preference')).filter((c) => c.args.key === 'closeMode');
    assert.deepEqual(saved.map((c) => c.args.value), remember ? [action] : [], label);
    assert.equal(await dialog.isVisible(), stays, label);
    if (error) await dialog.getByRole('alert').filter({ hasText: en(error) }).waitFor();
    await context.close();
  }
});
