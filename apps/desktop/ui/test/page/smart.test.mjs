import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { open, close } from './harness.mjs';
import { startAnswers, overview, task, en, NOW } from './fixtures.mjs';

after(close);

const HOSTILE = '<img src=x onerror=alert(1)>';
const policy = (over = {}) => ({ basis: 'recent', days: 30, automatic: false, protection: 7, free_gb: 0, mirror: null, ...over });
const status = (over = {}) => ({ policy: null, warning: null, unavailable: null, managed: false, ...over });

// Preview answers: `total` files in pages of 50, each file named by its position.
const previewOf = (total) => `({ offset }) => ({ value: {
  files: Array.from({ length: Math.max(0, Math.min(50, ${total} - offset)) }, (_, i) => ({
    path: 'Pictures/f' + (offset + i) + '.jpg', number: 2, size: 1000, modified: ${NOW}, created: null, accessed: null,
    downloaded: null, recent: ${NOW - 90000}, pinned: (offset + i) === 1, until: (offset + i) === 1 ? ${NOW + 999999999} : ${NOW - 10} })),
  total: ${total}, bytes: ${total} * 1000, token: 'tok' + offset } })`;

async function dialog(auto, data = overview()) {
  const s = await open({ auto: { ...startAnswers(data), ...auto } });
  const { page } = s;
  await page.locator('[data-task]').first().waitFor();
  await page.locator('[data-task] .badge-btn').first().click();
  s.box = page.locator('[data-test="smart"]');
  s.q = (test) => s.box.locator(`[data-test="${test}"]`);
  return s;
}

// An answer written as source text (the harness writes a function's text into the page).
const fn = (source) => Object.assign(() => {}, { toString: () => source });

test('off: no tabs until asked; the default rules preview; a days change discards it; review gating; saving manual', async () => {
  const { page, core, q, box } = await dialog({ smart_status: { value: status() }, smart_preview: fn(previewOf(120)), smart_save: { value: null } });
  await q('configure').waitFor();
  assert.equal(await box.locator('[data-tab]').count(), 0);
  assert.equal(await q('files').count(), 0);
  assert.match(await q('status-line').textContent(), new RegExp(en('storageOffHint').slice(0, 30)));
  await q('configure').click();
  await q('files').waitFor();
  const [preview] = await core.calls('smart_preview');
  assert.deepEqual(preview.args, { id: task().id, offset: 0, basis: 'recent', days: 30, kept: false });
  assert.match(await box.locator('.badge').textContent(), new RegExp(en('storageOff')));
  assert.equal(await box.locator('[data-file] input').first().isDisabled(), true, 'nothing selectable without a policy');
  await q('draft').waitFor();
  assert.equal(await q('review').isEnabled(), true);

  for (const [days, enabled] of [[0, false], [3651, false], [12, true]]) {
    await page.locator('input[name="days"]').fill(String(days));
    await q('files').waitFor({ state: 'detached' });
    assert.equal(await q('review').isDisabled(), true, `review without a preview, days ${days}`);
    assert.equal(await q('preview').isEnabled(), enabled, `preview button, days ${days}`);
  }
  await q('preview').click();
  await q('files').waitFor();
  await q('next').click();
  await page.locator('[data-file="Pictures/f50.jpg"]').waitFor();
  assert.equal(await q('review').isDisabled(), true, 'not on the first page');
  await q('previous').click();
  await page.locator('[data-file="Pictures/f0.jpg"]').waitFor();
  await q('review').click();
  await q('risk').filter({ hasText: en('storageManualHint') }).waitFor();
  assert.equal(await q('acknowledge').count(), 0);
  await core.setAuto('smart_status', { value: status({ policy: policy({ days: 12 }) }) });
  await q('confirm').click();
  await q('success').filter({ hasText: en('storageSaved') }).waitFor();
  const [save] = await core.calls('smart_save');
  assert.deepEqual(save.args, { id: task().id, policy: policy({ days: 12 }), token: 'tok0' });
  await page.locator('[data-task] .badge-manual').waitFor();
});

test('an automatic policy needs the acknowledgement; pages of the preview and of the managed files', async () => {
  const items = `({ after }) => ({ value: Array.from({ length: after === 0 ? 50 : 7 }, (_, i) => ({ id: after + i + 1, parent: 0,
    path: after === 0 && i === 0 ? 'Pictures/${HOSTILE}' : 'Pictures/r' + (after + i), name: 'r', number: 1, size: 10, modified: ${NOW},
    downloaded: null, accessed: ${NOW} })) })`;
  const { page, core, q } = await dialog({
    smart_status: { value: status({ policy: policy(), managed: true }) }, smart_preview: fn(previewOf(120)), smart_items: fn(items),
    smart_checkout: fn(`({ items }) => ({ value: [[items[0], 'storageCheckoutConflict']] })`),
  });
  await q('files').waitFor();
  assert.equal(await q('disable').isDisabled(), true, 'managed files keep smart storage on');
  for (const offset of [50, 100]) {
    await q('next').click();
    await page.locator(`[data-file="Pictures/f${offset}.jpg"]`).waitFor();
  }
  assert.equal(await q('next').isDisabled(), true, '100 + 20 files reach the total');
  await q('previous').click();
  await page.locator('[data-file="Pictures/f50.jpg"]').waitFor();
  assert.deepEqual((await core.calls('smart_preview')).map((c) => c.args.offset), [0, 50, 100, 50]);
  // The pinned file with a future "Kept until"; a past one shows none.
  await q('previous').click();
  assert.match(await page.locator('[data-file="Pictures/f1.jpg"]').textContent(), new RegExp(`${en('storagePin')}.*${en('storageUntil')}`));
  assert.doesNotMatch(await page.locator('[data-file="Pictures/f2.jpg"]').textContent(), new RegExp(en('storageUntil')));

  await page.locator('input[name="automatic"]').check();
  await q('review').click();
  assert.equal(await q('confirm').isDisabled(), true);
  await page.locator('input[name="acknowledge"]').check();
  assert.equal(await q('confirm').isEnabled(), true);
  await q('confirm-cancel').click();

  await page.locator('[data-tab="storageRemote"]').click();
  await page.locator('[data-file="Pictures/r1"]').waitFor();
  assert.equal(await page.locator('[data-file] input').first().isEnabled(), true);
  await q('next').click();
  await page.locator('[data-file="Pictures/r50"]').waitFor();
  assert.equal(await q('next').isDisabled(), true, 'seven items: no next page');
  assert.deepEqual((await core.calls('smart_items')).map((c) => c.args.after), [0, 50]);
  await q('previous').click();
  await q('select-all').check();
  assert.match(await q('selected').textContent(), /^50 · /);
  await q('checkout').click();
  const [checkout] = await core.waitCalls('smart_checkout');
  assert.equal(checkout.args.items.length, 50);
  await q('result').waitFor();
  assert.equal(await q('result').textContent(), `Pictures/${HOSTILE} · ${en('storageCheckoutConflict')}`);
  assert.equal(await q('success').count(), 0);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await core.alerts(), 0);
});

test('releasing lists a failed file; the provider disabled brings the file manager and the retest', async () => {
  const { page, core, q } = await dialog({
    smart_status: { value: status({ policy: policy(), unavailable: 'providerDisabled' }) }, smart_preview: fn(previewOf(3)),
    smart_release: { value: [['Pictures/f0.jpg', 'changed']] }, smart_open: { value: null },
  });
  await q('files').waitFor();
  assert.match(await q('smart-open').textContent(), new RegExp(en('storageFinder')));
  assert.match(await q('unavailable').textContent(), /FUSE/);
  assert.equal(await q('release').isDisabled(), true, 'released only while the provider is available');
  await core.setAuto('smart_status', { value: status({ policy: policy() }) });
  await q('retest').click();
  await q('retest').waitFor({ state: 'detached' });
  const statuses = await core.calls('smart_status');
  assert.deepEqual(statuses.map((c) => c.args.retry), [false, true]);
  await page.locator('[data-file="Pictures/f0.jpg"] input').check();
  await q('release').click();
  assert.equal(await page.locator('[data-file]').count(), 1, 'only the selected file while confirming');
  await q('confirm').click();
  await q('result').filter({ hasText: `Pictures/f0.jpg · ${en('changed')}` }).waitFor();
  const [release] = await core.calls('smart_release');
  assert.deepEqual(release.args, { id: task().id, selected: ['Pictures/f0.jpg'], offset: 0, token: 'tok0' });
  assert.equal(await q('success').count(), 0);
  // A provider failure of a step shows as the unavailable line, not as an error.
  await core.setAuto('smart_open', { error: 'providerUnavailable' });
  await q('smart-open').click();
  await q('unavailable').filter({ hasText: en('providerUnavailable').slice(0, 20) }).waitFor();
  assert.equal(await q('smart-error').count(), 0);
});

test('Escape and the close button wait while busy; a failed status shows the unknown state and tells the task list', async () => {
  const { page, core, q } = await dialog({});
  const [call] = await core.waitCalls('smart_status');
  await q('working').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('dialog[open] [data-test="smart"]').count(), 1);
  assert.equal(await page.locator('dialog[open] .dialog-head button').isDisabled(), true);
  await core.fail(call.n, 'database');
  await q('refresh').waitFor();
  assert.match(await q('status-line').textContent(), new RegExp(en('storageUnknownHint').slice(0, 20)));
  assert.equal(await q('smart-error').textContent(), en('database'));
  await page.locator('[data-task] .badge-unknown').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('dialog[open] [data-test="smart"]').count(), 0);
});
