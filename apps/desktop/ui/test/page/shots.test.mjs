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

const history = overview({
  runs: [
    { run_id: 3, name: 'Photos', scheduled_at: NOW - 600, started: NOW - 600, finished: NOW - 540, incremental: true, scanned_bytes: 52_000_000_000, files: 214, bytes: 1_830_000_000, error: null, skipped: 0, deferred: false, retention: { on_change: 'all', on_delete: { when: 'keep' } }, cleaned: 12, cleaned_bytes: 48_000_000, cleanup_pending: false },
    { run_id: 2, name: 'Projects', scheduled_at: null, started: NOW - 5000, finished: NOW - 4800, incremental: false, scanned_bytes: 9_100_000_000, files: 3, bytes: 120_000, error: null, skipped: 4, deferred: true, retention: { on_change: 'lastTen', on_delete: { when: 'nextBackup', scope: 'currentOnly' } }, cleaned: 0, cleaned_bytes: 0, cleanup_pending: true },
    { run_id: 1, name: 'Documents', scheduled_at: null, started: NOW - 9000, finished: NOW - 8990, incremental: null, scanned_bytes: null, files: 0, bytes: 0, error: 'connect', skipped: 0, deferred: false, retention: null, cleaned: 0, cleaned_bytes: 0, cleanup_pending: false },
  ],
  targets: data.targets,
  tasks: data.tasks,
});

for (const locale of ['en', 'zh-CN', 'ar']) {
  test(`destination, history and settings screenshots in ${locale}`, async () => {
    const { page, errors } = await open({ auto: startAnswers(history), storage: { 'desktop-locale': locale } });
    await page.locator('[data-test="task-name"]').first().waitFor();
    await page.locator('[data-page="runs"]').click();
    await shot(page, `history-${locale}`);
    await page.locator('[data-page="settings"]').click();
    await shot(page, `settings-${locale}`);
    await page.locator('[data-page="targets"]').click();
    await shot(page, `destinations-${locale}`);
    await page.locator('.page-header .btn.primary').click();
    await shot(page, `wizard-${locale}`);
    for (const kind of ['synology', 'unraid', 'nas', 'objectStore', 'remoteServer', 'kwServer', 'advancedAddress']) {
      await page.locator(`[data-kind="${kind}"]`).click();
      await page.locator('input[name="address"]').fill(kind === 'advancedAddress' ? '//nas.local/Backup' : 'nas.local');
      await shot(page, `wizard-${kind}-${locale}`);
      await page.locator('.dialog-foot .btn').first().click();
    }
    assert.deepEqual(errors, []);
  });
}
