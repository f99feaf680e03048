#!/usr/bin/env node
// Writes the text tables for both sides of the application from texts.json, the only place a text is edited:
//   node generate.mjs                 the page module ../ui/src/texts/tables.generated.js
//   node generate.mjs --js FILE       the page module at FILE
//   node generate.mjs --cpp DIR       labels.generated.cpp for the kw_texts library in DIR
//   node generate.mjs --check         only the checks
// Every run checks the source first and writes nothing when a check fails, so a broken row stops the build.
import { readFileSync, writeFileSync, mkdirSync, renameSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const LANGUAGES = ['zh-CN', 'zh-TW', 'en', 'ja', 'ko', 'ar'];
const PRODUCT = 'Kelpwick';
// Rows each table must hold, and the placeholders its texts may carry.
const TABLES = {
  labels: { rows: 82, placeholders: ['productName'] },
  pageTexts: { rows: 281, placeholders: ['productName', 'count', 'size', 'done', 'total', 'read', 'space'] },
  organizerTexts: { rows: 64, placeholders: ['0'] },
};
// Names that read the same in every language; any other row left in English in another column is untranslated.
const NAMES = new Set(['productName', 'synology', 'unraid', 'kwServer']);
// The application runs on Linux: a text that sends the user to one of these places cannot be followed.
const FOREIGN_PLACES = /Finder|System Settings|System Preferences|Privacy & Security|Login Items|⌘|macOS|\bMac\b|访达|訪達/;

export function check(source) {
  const errors = [];
  const fail = (where, what) => errors.push(`${where}: ${what}`);

  const langs = source.languages;
  if (!Array.isArray(langs) || langs.map((l) => l?.code).join() !== LANGUAGES.join())
    fail('languages', `must be ${LANGUAGES.join(', ')} in this order`);
  else
    langs.forEach((l) => {
      if (typeof l.name !== 'string' || !l.name) fail(`languages ${l.code}`, 'no own name');
      if (l.dir !== (l.code === 'ar' ? 'rtl' : 'ltr')) fail(`languages ${l.code}`, `direction ${l.dir}`);
    });

  for (const [name, rule] of Object.entries(TABLES)) {
    const rows = source[name];
    if (!Array.isArray(rows)) {
      fail(name, 'missing');
      continue;
    }
    if (rows.length !== rule.rows) fail(name, `${rows.length} rows, expected ${rule.rows}`);
    rows.forEach((row, i) => {
      const where = `${name} row ${i + 1} (${row?.key})`;
      const fields = Object.keys(row ?? {});
      if (fields.join() !== ['key', ...LANGUAGES].join())
        fail(where, `fields must be key, ${LANGUAGES.join(', ')} in this order; found ${fields.join(', ')}`);
      if (typeof row?.key !== 'string' || !/^[a-z][A-Za-z0-9]*$/.test(row.key)) fail(where, 'key is not lowerCamelCase');
      let expected = null;
      for (const lang of LANGUAGES) {
        const text = row[lang];
        if (typeof text !== 'string' || text.trim() === '') {
          fail(where, `no ${lang} text`);
          continue;
        }
        if (text !== text.trim()) fail(where, `${lang} text has leading or trailing space`);
        if (FOREIGN_PLACES.test(text)) fail(where, `${lang} names a place that does not exist on Linux`);
        if (lang !== 'en' && text === row.en && !NAMES.has(row.key)) fail(where, `${lang} is not translated`);
        const found = placeholders(text);
        for (const p of found) if (!rule.placeholders.includes(p)) fail(where, `${lang} has unknown placeholder {${p}}`);
        if (expected === null) expected = found.join();
        else if (found.join() !== expected)
          fail(where, `${lang} placeholders {${found.join('}{')}} differ from {${expected.split(',').join('}{')}}`);
      }
    });
  }

  const labels = source.labels ?? [];
  const product = labels.find((r) => r.key === 'productName');
  if (labels[0]?.key !== 'productName') fail('labels', 'productName must be the first row');
  if (!product || LANGUAGES.some((l) => product[l] !== PRODUCT)) fail('labels', `productName must be "${PRODUCT}" in every language`);
  duplicates([...(source.pageTexts ?? []), ...labels]).forEach((k) => fail('pageTexts', `key ${k} occurs twice (label rows included)`));
  duplicates(source.organizerTexts ?? []).forEach((k) => fail('organizerTexts', `key ${k} occurs twice`));
  return errors;
}

// Placeholder names, sorted: a language may place them in another order, but must carry each as often.
function placeholders(text) {
  return [...text.matchAll(/\{([^{}]*)\}/g)].map((m) => m[1]).sort();
}

function duplicates(rows) {
  const seen = new Set();
  const twice = new Set();
  for (const r of rows) (seen.has(r.key) ? twice : seen).add(r.key);
  return [...twice];
}

const cString = (s) =>
  '"' + s.replace(/[\\"]/g, (c) => '\\' + c).replace(/[\x00-\x1f\x7f]/g, (c) => '\\' + c.charCodeAt(0).toString(8).padStart(3, '0')) + '"';

// The core shows labels with the product name already in place, so the substitution happens here once.
function resolvedLabels(source) {
  const product = source.labels.find((r) => r.key === 'productName');
  return source.labels.map((r) => ({
    key: r.key,
    texts: LANGUAGES.map((l) => r[l].replaceAll('{productName}', product[l])),
  }));
}

export function cppSource(source) {
  const rows = resolvedLabels(source);
  // Byte order of the keys, as std::string_view compares them.
  const byKey = rows.map((_, i) => i).sort((a, b) => (rows[a].key < rows[b].key ? -1 : 1));
  const lines = [
    '// Generated by apps/desktop/texts/generate.mjs from texts.json. Do not edit.',
    '#include "apps/desktop/texts/data.hpp"',
    '',
    'namespace kw_texts::data {',
    '',
    `extern const std::size_t label_count = ${rows.length};`,
    '',
    'extern const LabelRow labels[] = {',
    ...rows.map((r) => `    {${cString(r.key)}, {${r.texts.map(cString).join(', ')}}},`),
    '};',
    '',
    `extern const std::uint16_t labels_by_key[] = {${byKey.join(', ')}};`,
    '',
    '}  // namespace kw_texts::data',
    '',
  ];
  return lines.join('\n');
}

export function jsSource(source) {
  const table = (rows) =>
    '{\n' + rows.map((r) => `  ${JSON.stringify(r.key)}: ${JSON.stringify(LANGUAGES.map((l) => r[l]))},`).join('\n') + '\n}';
  return [
    '// Generated by apps/desktop/texts/generate.mjs from apps/desktop/texts/texts.json. Do not edit.',
    `export const languages = ${JSON.stringify(source.languages.map(({ code, name, dir }) => ({ code, name, dir })))};`,
    `export const labelKeys = ${JSON.stringify(source.labels.map((r) => r.key))};`,
    '// The page rows followed by the label rows; "{productName}" is replaced at lookup.',
    `export const pageTexts = ${table([...source.pageTexts, ...source.labels])};`,
    `export const organizerTexts = ${table(source.organizerTexts)};`,
    '',
  ].join('\n');
}

// Written beside and renamed, so a build that stops half-way never leaves a truncated table behind.
function write(file, text) {
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file + '.tmp', text);
  renameSync(file + '.tmp', file);
}

export function load(file = join(here, 'texts.json')) {
  return JSON.parse(readFileSync(file, 'utf8'));
}

function main(argv) {
  let js = null;
  let cpp = null;
  let checkOnly = false;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--js') js = resolve(argv[++i]);
    else if (argv[i] === '--cpp') cpp = resolve(argv[++i]);
    else if (argv[i] === '--check') checkOnly = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!js && !cpp && !checkOnly) js = join(here, '../ui/src/texts/tables.generated.js');
  const source = load();
  const errors = check(source);
  if (errors.length) {
    for (const e of errors) console.error(`texts.json: ${e}`);
    process.exit(1);
  }
  if (js) write(js, jsSource(source));
  if (cpp) write(join(cpp, 'labels.generated.cpp'), cppSource(source));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main(process.argv.slice(2));
