import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { open, close } from './harness.mjs';
import { startAnswers, overview, task, run, en } from './fixtures.mjs';

after(close);

const runs = (from, count) => Array.from({ length: count }, (_, i) => run(from + i));
const page1 = overview({ runs: runs(1, 50) });

// Answers computed in the page: self-contained functions of the command's arguments.
const history = ({ offset }) => ({
  value: Array.from({ length: offset < 100 ? 50 : 20 }, (_, i) => ({
    run_id: offset + i + 1, name: `Run ${offset + i + 1}`, scheduled_at: null, started: 1, finished: 2, incremental: true,
    scanned_bytes: 0, files: 1, bytes: 1, error: null, skipped: 0, deferred: false, retention: null, cleaned: 0,
    cleaned_bytes: 0, cleanup_pending: false,
  })),
});

async function onHistory(extra = {}) {
  const s = await open({ auto: { ...startAnswers(page1), history, ...extra } });
  await s.page.locator('[data-test="task-name"]').first().waitFor();
  await s.page.locator('[data-page="runs"]').click();
  s.first = () => s.page.locator('[data-run]').first().getAttribute('data-run');
  return s;
}

test('history pages go forward and back without skipping or repeating', async () => {
  const { page, core, first } = await onHistory();
  assert.equal(await first(), '1');
  assert.equal(await page.locator('[data-test="previous"]').isDisabled(), true);
  for (const [button, offset, shown] of [['next', 50, '51'], ['next', 100, '101'], ['previous', 50, '51'], ['previous', 0, '1']]) {
    await page.locator(`[data-test="${button}"]`).click();
    await page.locator(`[data-run="${shown}"]`).waitFor();
    const calls = await core.calls('history');
    assert.equal(calls[calls.length - 1].args.offset, offset);
    assert.equal(await first(), shown);
  }
  await page.locator('[data-test="next"]').click();
  await page.locator('[data-test="next"]').click();
  await page.locator('[data-run="101"]').waitFor();
  assert.equal(await page.locator('[data-test="next"]').isDisabled(), true, 'a short page is the last');
});

test('"schedule-changed" keeps a later history page; elsewhere the first page comes back with offset 0', async () => {
  const { page, core, first } = await onHistory();
  await page.locator('[data-test="next"]').click();
  await page.locator('[data-run="51"]').waitFor();
  await core.emit('schedule-changed');
  await core.waitCalls('overview', 2);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
  assert.equal(await first(), '51', 'the page shown stays');

  // On another page the list is replaced by the overview's first page, and its offset with it.
  await page.locator('[data-page="overview"]').click();
  await core.emit('schedule-changed');
  await core.waitCalls('overview', 3);
  await page.locator('[data-page="runs"]').click();
  await page.locator('[data-run="1"]').waitFor();
  assert.equal(await page.locator('[data-test="previous"]').isDisabled(), true);
  await page.locator('[data-test="next"]').click();
  await page.locator('[data-run="51"]').waitFor();
  const calls = await core.calls('history');
  assert.equal(calls[calls.length - 1].args.offset, 50, 'runs 51-100 stay reachable');
});

test('the versions dialog pages on its own offset and leaves the history page alone', async () => {
  const versions = ({ offset }) => ({
    value: Array.from({ length: offset === 0 ? 50 : 3 }, (_, i) => ({
      path: `photos/${offset + i}.jpg`, number: 1, size: 1000, timestamp: 1_700_000_000, mode: offset + i === 0 ? 0o644 : null,
      current: true, retained: 1, protected: false, managed: false,
    })),
  });
  const { page, core, first } = await onHistory({ versions });
  await page.locator('[data-test="next"]').click();
  await page.locator('[data-run="51"]').waitFor();
  await page.locator('[data-page="overview"]').click();
  await page.getByRole('button', { name: en('versions') }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('photos/0.jpg').waitFor();
  await dialog.getByText('Unix 644').waitFor();
  const [v0] = await core.calls('versions');
  assert.deepEqual(v0.args, { id: '1'.repeat(32), filter: '', offset: 0 });
  await dialog.locator('[data-test="next"]').click();
  await dialog.getByText('photos/50.jpg').waitFor();
  await dialog.getByRole('searchbox').fill('cat');
  await dialog.getByRole('searchbox').press('Enter');
  await core.waitCalls('versions', 3);
  const calls = await core.calls('versions');
  assert.deepEqual(calls.map((c) => [c.args.offset, c.args.filter]), [[0, ''], [50, ''], [0, 'cat']]);
  await dialog.getByRole('button', { name: en('close') }).click();
  await page.locator('[data-page="runs"]').click();
  assert.equal(await first(), '51');
  await page.locator('[data-test="next"]').click();
  await page.locator('[data-run="101"]').waitFor();
  const h = await core.calls('history');
  assert.equal(h[h.length - 1].args.offset, 100);
});

test('a run with 120 skipped items shows 1–50, 51–100 and 101–120 of 120', async () => {
  const data = overview({ tasks: [task({ skipped: 120, run_id: 9 })], runs: [run(9, { skipped: 120, error: 'cancelled' })] });
  const issues = ({ offset }) => ({ value: Array.from({ length: Math.min(50, 120 - offset) }, (_, i) => ({ code: i ? 'sourceLink' : 'noSuchCode', path: `p/${offset + i}` })) });
  const { page, core } = await open({ auto: { ...startAnswers(data), issues } });
  await page.locator('[data-page="runs"]').click();
  assert.doesNotMatch(await page.locator('[data-test="run-status"]').getAttribute('class'), /failing/, 'a cancelled run');
  await page.getByRole('button', { name: en('issues') }).click();
  const dialog = page.getByRole('dialog');
  for (const range of ['1–50 / 120', '51–100 / 120', '101–120 / 120']) {
    await dialog.getByText(range).waitFor();
    if (range !== '101–120 / 120') await dialog.getByRole('button', { name: en('next') }).click();
  }
  assert.equal(await dialog.getByRole('button', { name: en('next') }).isDisabled(), true);
  assert.deepEqual((await core.calls('issues')).map((c) => c.args), [{ run: 9, offset: 0 }, { run: 9, offset: 50 }, { run: 9, offset: 100 }]);
  await dialog.getByRole('button', { name: en('previous') }).click();
  await dialog.getByText('51–100 / 120').waitFor();
  await dialog.getByRole('button', { name: en('previous') }).click();
  await dialog.getByText(en('interrupted')).waitFor();
});
