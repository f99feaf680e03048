// Builds the page once into the given output folder and runs the page tests against that build in Chromium.
// Usage: node test/page/run.mjs [output folder]   (screenshots land in <output>/screenshots)
import { build } from 'vite';
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, '../..');
const out = path.resolve(process.argv[2] ?? path.join(ui, '../../../build/ui-test'));
const dist = path.join(out, 'dist');

const texts = spawnSync(process.execPath, [path.join(ui, '../texts/generate.mjs')], { cwd: ui, stdio: 'inherit' });
if (texts.status !== 0) process.exit(texts.status ?? 1);
await build({ root: ui, logLevel: 'warn', build: { outDir: dist, emptyOutDir: true } });
const files = readdirSync(here).filter((f) => f.endsWith('.test.mjs')).map((f) => path.join(here, f));
const env = { ...process.env, KW_UI_DIST: dist, KW_UI_SHOTS: path.join(out, 'screenshots') };
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=2', ...files], { stdio: 'inherit', env });
process.exit(r.status ?? 1);
