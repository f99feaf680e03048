// Opens the built page in Debian's Chromium with the scripted core, served from memory under a fixed origin
// (no port, no network), and offers the test the core's controls.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { readFile, mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.KW_UI_DIST ?? path.resolve(here, '../../../dist');
export const SHOTS = process.env.KW_UI_SHOTS ?? path.resolve(here, '../../../../../build/ui-test/screenshots');
const ORIGIN = 'http://kelpwick.test';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
// The page runs under the same rules the shell serves it with.
const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; script-src 'self'; connect-src 'self'";

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

let browser = null;
export async function launch() {
  browser ??= await chromium.launch({ executablePath: chromiumPath(), headless: true });
  return browser;
}

export async function close() {
  await browser?.close();
  browser = null;
}

// Opens the page with the given automatic answers ({ cmd: { value } | { error } }) and browser languages.
export async function open({ auto = {}, locale = 'en-US', storage = {}, width = 1280, height = 860 } = {}) {
  const b = await launch();
  const context = await b.newContext({ locale, viewport: { width, height }, timezoneId: 'UTC' });
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.route(`${ORIGIN}/**`, async (route) => {
    let rel = new URL(route.request().url()).pathname;
    if (rel === '/') rel = '/index.html';
    try {
      const body = await readFile(path.join(DIST, rel));
      await route.fulfill({
        status: 200,
        body,
        headers: { 'content-type': TYPES[path.extname(rel)] ?? 'application/octet-stream', 'content-security-policy': CSP },
      });
    } catch {
      await route.fulfill({ status: 404, body: '' });
    }
  });
  await page.addInitScript({ path: path.join(here, 'fake-core.js') });
  // Answers may be functions of the arguments: they are written into the script's text (no eval under the CSP).
  const answers = Object.entries(auto)
    .map(([cmd, a]) => `${JSON.stringify(cmd)}: ${typeof a === 'function' ? `(${a})` : JSON.stringify(a)}`)
    .join(',\n');
  await page.addInitScript({
    content: `for (const [k, v] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(k, v);
Object.assign(window.__core.auto, {${answers}});`,
  });
  await page.goto(`${ORIGIN}/`);
  return { page, context, errors, core: coreOf(page) };
}

function coreOf(page) {
  return {
    log: () => page.evaluate(() => window.__core.log),
    calls: (cmd) => page.evaluate((c) => window.__core.calls.filter((x) => !c || x.cmd === c), cmd),
    // Waits until the page has made `count` calls of `cmd` and returns them.
    async waitCalls(cmd, count = 1) {
      await page.waitForFunction(([c, k]) => window.__core.calls.filter((x) => x.cmd === c).length >= k, [cmd, count]);
      return this.calls(cmd);
    },
    reply: (n, value) => page.evaluate(([i, v]) => window.__core.settle(i, { value: v }), [n, value]),
    fail: (n, error) => page.evaluate(([i, e]) => window.__core.settle(i, { error: e }), [n, error]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__core.emit(e, p), [event, payload]),
    send: (id, message) => page.evaluate(([i, m]) => window.__core.send(i, m), [id, message]),
    setAuto: (cmd, answer) => page.evaluate(([c, a]) => (window.__core.auto[c] = a), [cmd, answer]),
    alerts: () => page.evaluate(() => window.__core.alerts),
  };
}

export async function shot(page, name) {
  await mkdir(SHOTS, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}
