// Pictures of the duplicate organizer and the smart storage dialog in three languages, for a person to look at.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { open, close, shot } from './harness.mjs';
import { startAnswers, report, NOW } from './fixtures.mjs';

after(close);

const names = (g, c) => [`/home/anna/Pictures/Trips/2024/beach-${g}.jpg`, `/home/anna/Documents/Backup copies/beach-${g} (1).jpg`, `/home/anna/Downloads/<img src=x onerror=alert(1)>-${g}.jpg`][c];

for (const locale of ['en', 'ko', 'ar']) {
  test(`organizer screenshots in ${locale}`, async () => {
    const rep = report(Array.from({ length: 45 }, (_, i) => (i % 3 === 0 ? 3 : 2)), names);
    rep.skipped = 3;
    const { page, core, errors } = await open({
      auto: { ...startAnswers(), choose_folders: { value: ['/home/anna/Pictures', '/home/anna/Documents'] }, review_duplicates: { value: 4 } },
      storage: { 'desktop-locale': locale },
    });
    await page.locator('[data-task]').first().waitFor();
    await page.locator('[data-page="organizer"]').click();
    await shot(page, `organizer-intro-${locale}`);
    await page.locator('[data-test="open-settings"]').click();
    await page.locator('[data-test="add-folders"]').click();
    await page.locator('[data-test="remove-folder"]').first().waitFor();
    await shot(page, `organizer-settings-${locale}`);
    await page.locator('[data-test="start-scan"]').click();
    const [scan] = await core.waitCalls('scan_duplicates');
    await core.send(0, { count: 18250, skipped: 3, verifying: true, checked: 412 });
    await page.locator('[data-test="scan-line"]').filter({ hasText: '412' }).waitFor();
    await shot(page, `organizer-scanning-${locale}`);
    await core.reply(scan.n, [3, rep]);
    await page.locator('[data-test="summary"]').waitFor();
    await shot(page, `organizer-results-${locale}`);
    await page.locator('[data-test="open-bulk"]').click();
    await shot(page, `organizer-bulk-${locale}`);
    await page.keyboard.press('Escape');
    await page.locator('[data-test="open-review"]').click();
    await page.locator('[data-test="trash"]:enabled').waitFor();
    await shot(page, `organizer-review-${locale}`);
    assert.deepEqual(errors, []);
  });
}

const files = Array.from({ length: 6 }, (_, i) => ({
  path: i === 2 ? 'Pictures/<img src=x onerror=alert(1)>.jpg' : `Pictures/Trips/2023/IMG_${4100 + i}.jpg`, number: 3, size: 2_400_000 + i * 1000,
  modified: NOW - 86400 * 90, created: NOW - 86400 * 400, accessed: null, downloaded: null, recent: NOW - 86400 * 60,
  pinned: i === 0, until: i === 0 ? NOW + 86400 * 5 : 0,
}));

for (const locale of ['en', 'ko', 'ar']) {
  test(`smart storage screenshots in ${locale}`, async () => {
    const { page, errors } = await open({
      auto: {
        ...startAnswers(),
        smart_status: { value: { policy: { basis: 'recent', days: 30, automatic: true, protection: 7, free_gb: 50, mirror: null }, warning: null, unavailable: 'providerDisabled', managed: true } },
        smart_preview: { value: { files, total: 6, bytes: 14_415_000, token: 't' } },
      },
      storage: { 'desktop-locale': locale },
    });
    await page.locator('[data-task]').first().waitFor();
    await page.locator('[data-task] .badge-btn').first().click();
    await page.locator('[data-test="files"]').waitFor();
    await page.locator('[data-file] input').nth(1).check();
    await page.locator('dialog[open] .dialog-body').evaluate((el) => el.scrollTo(0, 0));
    await shot(page, `smart-${locale}`);
    await page.locator('input[name="days"]').fill('45');
    await page.locator('[data-test="rules"]').evaluate((el) => el.scrollIntoView());
    await shot(page, `smart-draft-${locale}`);
    assert.deepEqual(errors, []);
  });
}
