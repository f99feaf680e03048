// Pictures of the main views in three languages, for a person to look at (written to the output folder).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { open, close, shot } from './harness.mjs';
import { startAnswers, overview, task, target, progress, NOW } from './fixtures.mjs';

after(close);

const data = overview({
  targets: [
    target(),
    target({ id: 'b'.repeat(32), endpoint: { name: 'Office share', unc: '//files.office/Backup', port: 445, username: 'anna' } }),
  ],
  tasks: [
    task({ storage_mode: 'manual' }),
    task({
      id: '2'.repeat(32), name: 'Documents', source: '/home/anna/Documents', target: 'b'.repeat(32), error: 'connect',
      retention: { on_change: 'lastThirtyDays', on_delete: { when: 'afterThirtyDays', scope: 'currentOnly' } },
    }),
    task({ id: '3'.repeat(32), name: 'Projects', source: '/home/anna/src', skipped: 4, deferred: true, next_at: null }),
    task({ id: '4'.repeat(32), name: 'Music', source: '/home/anna/Music', last: null, success: null, next_at: NOW + 90000 }),
  ],
});

for (const locale of ['en', 'ja', 'ar']) {
  test(`screenshots in ${locale}`, async () => {
    const { page, core, errors } = await open({ auto: startAnswers(data), storage: { 'desktop-locale': locale } });
    await page.locator('[data-test="task-name"]').first().waitFor();
    await shot(page, `overview-${locale}`);

    await page.locator('[data-task] [data-test="start"]').first().click();
    await core.waitCalls('backup');
    await core.send(0, progress({ phase: 'published', done: 1280, total: 5342, file_bytes: 31_400_000, file_size: 88_000_000, manifested: 1200 }));
    await shot(page, `running-${locale}`);

    await core.send(0, progress({ phase: 'published', paused: true }));
    await page.locator('[data-test="resume"]').waitFor();
    const [backup] = await core.calls('backup');
    await core.reply(backup.n, null);
    await page.locator('[data-task] [data-test="start"]').first().waitFor();

    await page.locator('[data-test="task-name"]').nth(1).click();
    await page.locator('select[name="frequency"]').selectOption('weekly');
    await shot(page, `editor-${locale}`);
    assert.deepEqual(errors, []);
  });
}
