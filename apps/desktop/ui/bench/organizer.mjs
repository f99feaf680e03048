// What the duplicate organizer costs on a large report: 50,000 groups of three copies (150,000 copies).
//   first paint: the scan's reply handed over → summary, 40 group buttons and the selected group drawn, one frame;
//   toggle: a keep box clicked → pending count updated, one frame;
//   bulk: a rule chosen in the bulk dialog → impact shown; "Apply to all groups" → figures updated, one frame.
// Beside each, a baseline in the same page: the same work without the framework (plain DOM rows; totals summed
// again over every group; the rule applied by a plain loop).
// The steps are timed inside the page by organizer-steps.js, as bench/window times them in the real window.
// Usage: node bench/organizer.mjs [repeats]   (KW_BENCH_JSON=<file>: the medians are also written there)
import { build } from 'vite';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const repeats = Number(process.argv[2] ?? 5);
const GROUPS = Number(process.env.KW_BENCH_GROUPS ?? 50_000);
const out = await mkdtemp(path.join(tmpdir(), 'kw-ui-bench-'));
process.env.KW_UI_DIST = path.join(out, 'dist');
await build({ root: ui, logLevel: 'warn', build: { outDir: process.env.KW_UI_DIST, emptyOutDir: true } });
const { open, close } = await import('../test/page/harness.mjs');
const { startAnswers } = await import('../test/page/fixtures.mjs');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const steps = await readFile(path.join(ui, 'bench', 'organizer-steps.js'), 'utf8');

const firstPaint = [];
const toggles = [];
const bulkImpact = [];
const bulkApply = [];
const plain = { paint: [], totals: [], rule: [] };

for (let r = 0; r < repeats; r++) {
  const { page, core } = await open({ auto: { ...startAnswers(), choose_folders: { value: ['/home/anna/Pictures', '/home/anna/Documents'] } } });
  await page.locator('[data-task]').first().waitFor();
  await page.locator('[data-page="organizer"]').click();
  await page.locator('[data-test="open-settings"]').click();
  await page.locator('[data-test="add-folders"]').click();
  await page.locator('[data-test="remove-folder"]').first().waitFor();
  await page.locator('[data-test="start-scan"]').click();
  const [scan] = await core.waitCalls('scan_duplicates');

  await page.evaluate(steps);
  const painted = page.evaluate(() => window.__kwBench.firstPaint());
  await page.evaluate(
    ([n, groups]) => {
      let id = 0;
      const report = { count: groups * 3, skipped: 0, groups: [] };
      for (let g = 0; g < groups; g++) {
        const files = [];
        for (let c = 0; c < 3; c++) {
          files.push({ id: ++id, path: `/home/anna/${c === 1 ? 'Documents' : 'Pictures'}/set-${g}/photo${c ? ` (${c})` : ''}.jpg`, bytes: 1000 + g, category: 'image', time: (1.7e9 - g - c * 7) * 1e6, modified: false });
        }
        report.groups.push(files);
      }
      window.__core.settle(n, { value: [1, report] });
    },
    [scan.n, GROUPS],
  );
  firstPaint.push(await painted);

  // Toggle: check the third copy (keep two), then uncheck it again.
  for (let i = 0; i < 10; i++) toggles.push(await page.evaluate(() => window.__kwBench.toggle()));

  await page.locator('[data-test="open-bulk"]').click();
  await page.locator('[data-test="bulk-copies"]').waitFor();
  bulkImpact.push(await page.evaluate(() => window.__kwBench.bulkImpact()));
  bulkApply.push(await page.evaluate(() => window.__kwBench.bulkApply()));

  // Baselines: 40 rows and four figures as plain DOM; totals summed over every group; the rule by a plain loop.
  const base = await page.evaluate((groups) => {
    const list = [];
    let id = 0;
    for (let g = 0; g < groups; g++) list.push({ keep: new Set([id + 2]), files: [0, 1, 2].map((c) => ({ id: ++id, bytes: 1000 + g, time: 1.7e9 - g - c * 7 })) });
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    return (async () => {
      let t0 = performance.now();
      const host = document.createElement('section');
      for (let i = 0; i < 40; i++) {
        const b = document.createElement('button');
        b.textContent = `photo-${i}.jpg ${i} · 3 copies · 1 KB`;
        host.append(b);
      }
      document.body.append(host);
      await frame();
      const paint = performance.now() - t0;
      host.remove();
      t0 = performance.now();
      let copies = 0;
      let bytes = 0;
      for (const g of list) for (const f of g.files) if (!g.keep.has(f.id)) { copies++; bytes += f.bytes; }
      const totals = performance.now() - t0;
      t0 = performance.now();
      for (const g of list) {
        let best = g.files[0];
        for (const f of g.files) if (f.time > best.time) best = f;
        g.keep = new Set([best.id]);
      }
      const rule = performance.now() - t0;
      return { paint, totals, rule, copies, bytes };
    })();
  }, GROUPS);
  plain.paint.push(base.paint);
  plain.totals.push(base.totals);
  plain.rule.push(base.rule);
  await page.context().close();
}
await close();
await rm(out, { recursive: true, force: true });

const ms = (x) => `${x.toFixed(1)} ms`;
console.log(`organizer, ${GROUPS} groups / ${GROUPS * 3} copies, median of ${repeats} runs:`);
console.log(`  first paint (reply handed over to drawn frame): page ${ms(median(firstPaint))}, plain DOM of the 40 rows ${ms(median(plain.paint))}`);
console.log(`  toggle (click to updated figure and frame, median of ${toggles.length}): page ${ms(median(toggles))}, plain sum of the totals over every group ${ms(median(plain.totals))}`);
const figures = { paint: median(firstPaint), toggle: median(toggles), impact: median(bulkImpact), apply: median(bulkApply),
  plainPaint: median(plain.paint), plainTotals: median(plain.totals), plainRule: median(plain.rule) };
if (process.env.KW_BENCH_JSON) await writeFile(process.env.KW_BENCH_JSON, JSON.stringify(figures));
console.log(`  bulk rule chosen (impact shown): page ${ms(median(bulkImpact))}; applied (dialog closed, figures and group redrawn): page ${ms(median(bulkApply))}; plain loop applying the rule ${ms(median(plain.rule))}`);
