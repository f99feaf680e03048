import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { open, close } from './harness.mjs';
import { startAnswers, en, oen, report } from './fixtures.mjs';

after(close);

const HOSTILE = '<img src=x onerror=alert(1)>';

// The organizer page, its folders chosen and a scan answered with `rep` (the scan left pending when rep is null).
async function scanned(rep, { folders = ['/home/anna/Pictures'], auto = {} } = {}) {
  const s = await open({ auto: { ...startAnswers(), choose_folders: { value: folders }, ...auto } });
  const { page, core } = s;
  await page.locator('[data-task]').first().waitFor();
  await page.locator('[data-page="organizer"]').click();
  await page.locator('[data-test="intro"] [data-test="open-settings"]').click();
  await page.locator('[data-test="add-folders"]').click();
  await page.locator('[data-test="remove-folder"]').first().waitFor();
  await page.locator('[data-test="start-scan"]').click();
  const [scan] = await core.waitCalls('scan_duplicates');
  if (rep) {
    await core.reply(scan.n, [7, rep]);
    await page.locator('[data-test="summary"]').waitFor();
  }
  s.scan = scan;
  s.text = (sel) => page.locator(sel).textContent();
  return s;
}

test('a scan: settings sent, progress with pause and resume, results with a hostile name shown as text', async () => {
  const { page, core, scan, text, errors } = await scanned(null, { folders: ['/home/anna/Pictures', '/home/anna/Documents'] });
  assert.deepEqual({ ...scan.args, channel: undefined }, { folders: ['/home/anna/Pictures', '/home/anna/Documents'], recursive: true, minimum: 0, category: 'all', channel: undefined });
  await core.send(0, { count: 120, skipped: 1, verifying: false, checked: 0 });
  await page.locator('[data-test="scan-line"]').filter({ hasText: '120' }).waitFor();
  await core.send(0, { count: 300, skipped: 1, verifying: true, checked: 17 });
  await page.getByText(en('verify')).waitFor();
  assert.equal(await text('[data-test="scan-line"]'), 'Files scanned · 300 · Candidates checked · 17');
  await core.setAuto('control_scan', { value: null });
  await page.locator('[data-test="scan-pause"]').click();
  await page.locator('[data-test="scan-resume"]').click();
  await page.locator('[data-test="scan-pause"]').waitFor();
  assert.deepEqual((await core.calls('control_scan')).map((c) => c.args.action), ['pause', 'resume']);

  const rep = report([3, 2], (g, c) => (g === 0 && c === 1 ? `/home/anna/Documents/${HOSTILE}` : `/home/anna/Pictures/g${g}/p${c}.jpg`));
  rep.skipped = 4;
  await core.reply(scan.n, [7, rep]);
  await page.locator('[data-test="summary"]').waitFor();
  assert.equal(await text('[data-test="fig-groups"]'), '2');
  assert.equal(await text('[data-test="fig-pending"]'), '3');
  await page.getByText(oen('skipped', '4')).waitFor();
  // The Documents folder became the preferred one, so its copy is kept although another is older.
  const kept = page.locator('[data-test="group"] [data-test="keep"]:checked');
  assert.equal(await kept.count(), 1);
  assert.match(await kept.getAttribute('aria-label'), /Documents/);
  await page.locator('[data-test="copy-details"]').nth(1).click();
  assert.equal(await page.locator('[data-test="details"] h3').textContent(), HOSTILE);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await core.alerts(), 0);
  assert.deepEqual(errors, []);
});

test('keep rules, the only kept copy, manual toggles, ignoring, and the bulk rule with manual groups', async () => {
  const { page, text } = await scanned(report([3, 2, 2]));
  const group = page.locator('[data-test="group"]');
  const boxes = group.locator('[data-test="keep"]');
  // Oldest and newest by the copies' times (later copies are older in the fixture).
  const keptIndex = async () => { for (let i = 0; i < (await boxes.count()); i++) if (await boxes.nth(i).isChecked()) return i; return -1; };
  for (const [rule, index] of [['newest', 0], ['oldest', 2], ['smart', 0]]) {
    await group.locator(`[data-rule="${rule}"]`).click();
    assert.equal(await keptIndex(), index, rule);
  }
  assert.equal(await boxes.nth(0).isDisabled(), true, 'the only kept copy');
  await boxes.nth(1).check();
  await boxes.nth(0).uncheck();
  assert.deepEqual([await boxes.nth(0).isChecked(), await boxes.nth(1).isChecked()], [false, true]);
  assert.equal(await group.locator('[data-rule="manualKeep"]').getAttribute('aria-pressed'), 'true');
  assert.equal(await text('[data-test="fig-pending"]'), '4');
  await group.locator('[data-test="ignore"]').click();
  assert.equal(await text('[data-test="fig-pending"]'), '2');
  assert.equal(await boxes.nth(0).isDisabled(), true);
  assert.match(await page.locator('[data-group="001"]').textContent(), /Ignored/);
  await group.locator('[data-test="ignore"]').click();

  // Second group by hand too: two manual groups.
  await page.locator('[data-group="002"]').click();
  await boxes.nth(1).check();
  await page.locator('[data-test="open-bulk"]').click();
  await page.getByText(oen('replaceManual', '2')).waitFor();
  await page.locator('input[name="bulkRule"][value="newest"]').check();
  assert.equal(await text('[data-test="bulk-groups"]'), '1 / 3');
  assert.equal(await text('[data-test="bulk-copies"]'), '3', 'the manual groups keep their choices; their pending copies count');
  await page.locator('input[name="replaceManual"]').check();
  assert.equal(await text('[data-test="bulk-groups"]'), '3 / 3');
  assert.match(await text('[data-test="bulk-changes"]'), /· 2$/);
  await page.locator('[data-test="apply-all"]').click();
  assert.equal(await text('[data-test="fig-pending"]'), '4');
  await page.locator('[data-group="001"]').click();
  assert.equal(await keptIndex(), 0);
  assert.equal(await group.locator('[data-rule="newest"]').getAttribute('aria-pressed'), 'true');
});

test('41 groups page by 40; the review pages, a stale ticket is not used, and the receipt is applied', async () => {
  const { page, core, text } = await scanned(report(Array.from({ length: 41 }, (_, i) => (i === 0 ? 3 : 2))));
  assert.equal(await text('[data-test="group-range"]'), '1–40');
  assert.equal(await page.locator('[data-test="groups-previous"]').isDisabled(), true);
  await page.locator('[data-test="groups-next"]').click();
  assert.equal(await text('[data-test="group-range"]'), '41–41');
  assert.equal(await page.locator('[data-group="041"]').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('[data-test="groups-next"]').isDisabled(), true);

  // A review opened, closed and opened again: only the second ticket counts.
  await page.locator('[data-test="open-review"]').click();
  await page.locator('[data-test="review-cancel"]').click();
  await page.locator('[data-test="open-review"]').click();
  const reviews = await core.waitCalls('review_duplicates', 2);
  assert.equal(reviews[1].args.ids.length, 42);
  assert.equal(reviews[1].args.generation, 7);
  await core.reply(reviews[0].n, 111);
  const trash = page.locator('[data-test="trash"]');
  assert.equal(await trash.isDisabled(), true);
  await core.reply(reviews[1].n, 222);
  await page.locator('[data-test="trash"]:enabled').waitFor();
  assert.match(await trash.textContent(), /Move to trash \(all pages\)/);
  assert.equal(await trash.locator('.btn-count').textContent(), '42');
  assert.equal(await text('[data-test="review-range"]'), '1–40 / 41');
  await page.locator('[data-test="review-next"]').click();
  await page.locator('[data-review-group="041"]').waitFor();
  await trash.click();
  const [request] = await core.waitCalls('trash_duplicates');
  assert.equal(request.args.ticket, 222);
  await core.send(0 + (await page.evaluate(() => window.__core.channels.length)) - 1, 5);
  await page.locator('[data-test="trash-card"]').filter({ hasText: '5 / 42' }).waitFor();
  // Group 001 (ids 1-3): 2 moved, 3 failed "changed" → stale; group 002 (4, 5): 5 moved → dropped.
  await core.reply(request.n, { moved: [2, 5], failed: [[3, 'changed'], [7, 'busy']] });
  await page.locator('[data-test="moved"]').filter({ hasText: oen('moved', '2') }).waitFor();
  assert.equal(await text('[data-test="fig-groups"]'), '40');
  const failures = await page.locator('[data-test="failures"] p').allTextContents();
  assert.deepEqual(failures, [`/home/anna/Pictures/g0/photo (2).jpg · ${oen('changed')}`, `/home/anna/Pictures/g2/photo (1).jpg · ${oen('blocked')}`]);
  assert.match(await page.locator('[data-group="001"]').textContent(), /Rescan/);
  await page.locator('[data-test="stale"]').waitFor();
  assert.equal(await page.locator('[data-group="002"]').count(), 0);
  // A second review can no longer reuse the ticket; the stale group sends nothing.
  await page.locator('[data-test="open-review"]').click();
  const again = await core.waitCalls('review_duplicates', 3);
  assert.equal(again[2].args.ids.includes(3), false);
});

test('a failed trash request keeps every group; the page keeps its state across page switches', async () => {
  const { page, core, text } = await scanned(report([2, 2]), { auto: { review_duplicates: { value: 9 } } });
  await page.locator('[data-test="group"] [data-test="keep"]').nth(1).check();
  await page.locator('[data-test="open-review"]').click();
  await page.locator('[data-test="trash"]:enabled').click();
  const [request] = await core.waitCalls('trash_duplicates');
  await core.fail(request.n, 'previewChanged');
  await page.locator('[data-test="organizer-error"]').filter({ hasText: en('previewChanged') }).waitFor();
  assert.equal(await text('[data-test="fig-groups"]'), '2');
  await page.locator('[data-page="overview"]').click();
  await page.locator('[data-test="organizer"]').waitFor({ state: 'detached' });
  await page.locator('[data-page="organizer"]').click();
  assert.equal(await text('[data-test="fig-pending"]'), '1');
  assert.equal(await page.locator('[data-group="001"] ~ *').count() >= 1, true);
  assert.equal(await page.locator('[data-test="group"] [data-rule="manualKeep"]').getAttribute('aria-pressed'), 'true');
});

test('Escape is ignored while the folder picker is open; a cancelled scan shows nothing and keeps the folders', async () => {
  const s = await open({ auto: startAnswers() });
  const { page, core } = s;
  await page.locator('[data-task]').first().waitFor();
  await page.locator('[data-page="organizer"]').click();
  await page.locator('[data-test="open-settings"]').click();
  await page.locator('[data-test="add-folders"]').click();
  const [pick] = await core.waitCalls('choose_folders');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('[data-test="organizer-dialog"]').isVisible(), true);
  await core.reply(pick.n, ['/home/anna/Music']);
  await page.locator('[data-test="remove-folder"]').waitFor();
  await page.locator('input[name="minimum"]').fill('1.5');
  await page.locator('[data-test="start-scan"]').click();
  const [scan] = await core.waitCalls('scan_duplicates');
  assert.equal(scan.args.minimum, 1_500_000);
  await core.fail(scan.n, 'cancelled');
  await page.locator('[data-test="intro"]').waitFor();
  assert.equal(await page.getByRole('alert').count(), 0);
  await page.locator('[data-test="open-settings"]').click();
  assert.match(await page.locator('[data-test="organizer-dialog"]').textContent(), /\/home\/anna\/Music/);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('[data-test="organizer-dialog"]').isVisible(), false);
});
