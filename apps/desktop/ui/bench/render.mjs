// What the page costs: drawing an overview of 200 tasks, and handling one progress message of a running backup.
// Each figure is printed beside a baseline measured in the same page: writing the same rows (or the same status
// line) straight into the DOM without the component framework.
// Usage: node bench/render.mjs [repeats]   (builds the page into a temporary folder first)
import { build } from 'vite';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const repeats = Number(process.argv[2] ?? 15);
const out = await mkdtemp(path.join(tmpdir(), 'kw-ui-bench-'));
process.env.KW_UI_DIST = path.join(out, 'dist');
await build({ root: ui, logLevel: 'warn', build: { outDir: process.env.KW_UI_DIST, emptyOutDir: true } });
const { open, close } = await import('../test/page/harness.mjs');
const { startAnswers, overview, task, target, progress } = await import('../test/page/fixtures.mjs');

const tasks = (tag) =>
  Array.from({ length: 200 }, (_, i) =>
    task({ id: i.toString(16).padStart(32, '0'), name: `${tag} task ${i}`, source: `/home/anna/folder-${i}`, skipped: i % 7 === 0 ? 3 : 0 }));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const { page, core } = await open({ auto: startAnswers(overview({ tasks: [], targets: [target()] })) });
await page.locator('[data-test="task-list"], .empty-card').first().waitFor();
await core.setAuto('overview', undefined);

// Overview: the core's reply is handed over, then the time until 200 rows stand and one frame was drawn.
const page200 = [];
for (let r = 0; r < repeats; r++) {
  await core.emit('schedule-changed');
  const calls = await core.calls('overview');
  const reply = overview({ tasks: tasks(`r${r}`), targets: [target()] });
  page200.push(
    await page.evaluate(
      ([n, data, tag]) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          window.__core.settle(n, { value: data });
          const done = () =>
            document.querySelectorAll('[data-task]').length === 200 && document.body.textContent.includes(`${tag} task 199`);
          const wait = () => (done() ? requestAnimationFrame(() => resolve(performance.now() - t0)) : setTimeout(wait, 0));
          wait();
        }),
      [calls[calls.length - 1].n, reply, `r${r}`],
    ),
  );
}
const plain200 = [];
for (let r = 0; r < repeats; r++) {
  plain200.push(
    await page.evaluate(
      (list) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          const host = document.createElement('section');
          for (const x of list) {
            const row = document.createElement('article');
            for (const text of [x.name, x.source, x.destination, 'Success', 'Next backup']) {
              const d = document.createElement('div');
              d.textContent = text;
              row.append(d);
            }
            host.append(row);
          }
          document.body.append(host);
          requestAnimationFrame(() => {
            resolve(performance.now() - t0);
            host.remove();
          });
        }),
      tasks(`p${r}`),
    ),
  );
}

// Progress: one backup streams messages; each is handed over, the page updates, the next follows.
await page.locator('[data-task] [data-test="start"]').first().click();
await core.waitCalls('backup');
const messages = 2000;
const stream = await page.evaluate(
  ([count, base]) =>
    new Promise((resolve) => {
      const channel = new MessageChannel();
      const tick = () => new Promise((r) => { channel.port1.onmessage = () => r(); channel.port2.postMessage(0); });
      (async () => {
        const status = () => document.querySelector('[data-test="run-detail"]');
        let t0 = performance.now();
        for (let i = 0; i < count; i++) {
          window.__core.send(window.__core.channels.length - 1, { ...base, done: i, total: count, file_bytes: i * 1000, file_size: count * 1000 });
          await tick();
        }
        const page = (performance.now() - t0) / count;
        if (!status()?.textContent.includes(String(count - 1).slice(-3))) throw new Error('the page did not follow');
        const line = document.createElement('div');
        document.body.append(line);
        t0 = performance.now();
        for (let i = 0; i < count; i++) {
          line.textContent = `${i} of ${count} items processed · Current file · ${i} KB of ${count} KB`;
          await tick();
        }
        const plain = (performance.now() - t0) / count;
        resolve({ page, plain });
      })();
    }),
  [messages, progress({ phase: 'upload' })],
);
await close();
await rm(out, { recursive: true, force: true });

const ms = (x) => `${x.toFixed(2)} ms`;
console.log(`overview of 200 tasks, reply to drawn frame (median of ${repeats}): page ${ms(median(page200))}, plain DOM rows ${ms(median(plain200))}`);
console.log(`one progress message, handed over to updated row (mean of ${messages}): page ${ms(stream.page)}, plain DOM line ${ms(stream.plain)}`);
