// The page's texts: the current language, lookups in the text tables and the number, date and size formats.
//
// The tables come from tables.generated.js, which apps/desktop/texts/generate.mjs writes from
// apps/desktop/texts/texts.json (the one source of every text, shared with the application's menus and
// notifications). It is not committed: package.json runs `"texts": "node ../texts/generate.mjs"` before `build`
// and before `test` (e.g. "build": "npm run texts && vite build", "test": "npm run texts && vitest run").
import { ref } from 'vue';
import { languages, labelKeys, pageTexts, organizerTexts } from './tables.generated.js';

export { languages, labelKeys };

export const STORAGE_KEY = 'desktop-locale';
export const FALLBACK = 'en';
const CODES = languages.map((l) => l.code);

// The current language code; everything below reads it, so a change re-renders every text at once.
export const language = ref(FALLBACK);

export const languageIndex = (code = language.value) => CODES.indexOf(code);
export const isLanguage = (code) => CODES.includes(code);
export const direction = (code = language.value) => (code === 'ar' ? 'rtl' : 'ltr');

// A failure code is shown through its own text only when it is a key of the main table (labels included).
export const isPageKey = (key) => typeof key === 'string' && Object.hasOwn(pageTexts, key);

// The language a start picks: a valid stored code, else the first preferred language that is one of ours (any
// Chinese by its likely script: traditional for Hant, simplified otherwise), else English.
export function chooseLanguage(stored, preferred = []) {
  if (isLanguage(stored)) return stored;
  for (const tag of preferred) {
    const code = ourLanguage(tag);
    if (code) return code;
  }
  return FALLBACK;
}

function ourLanguage(tag) {
  if (typeof tag !== 'string' || tag === '') return null;
  let locale = null;
  try {
    locale = new Intl.Locale(tag);
  } catch {
    // An ill-formed tag still names its language in its first subtag.
  }
  const primary = (locale ? locale.language : tag.split(/[-_]/)[0]).toLowerCase();
  if (primary === 'zh') {
    let script = '';
    try {
      script = locale ? locale.maximize().script : new Intl.Locale('zh').maximize().script;
    } catch {}
    return script === 'Hant' ? 'zh-TW' : 'zh-CN';
  }
  return ['en', 'ja', 'ko', 'ar'].includes(primary) ? primary : null;
}

function stored() {
  try {
    return globalThis.localStorage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    return null; // storage refused: choose as on a first start
  }
}

// At start: the stored or preferred language, applied.
export function startLanguage() {
  const preferred = globalThis.navigator?.languages ?? (globalThis.navigator?.language ? [globalThis.navigator.language] : []);
  return setLanguage(chooseLanguage(stored(), preferred));
}

// Makes a code current: document language, direction and title, and the stored choice. The caller then tells the
// application (set_preference "language" with languageIndex()).
export function setLanguage(code) {
  if (!isLanguage(code)) code = FALLBACK;
  language.value = code;
  const doc = globalThis.document;
  if (doc) {
    doc.documentElement.lang = code;
    doc.documentElement.dir = direction(code);
    doc.title = pageText('productName');
  }
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, code);
  } catch {}
  return code;
}

// Replaces the first occurrence of each "{name}" with its value, taken literally (a "$" in a path stays a "$").
export function fill(text, values = {}) {
  for (const [name, value] of Object.entries(values)) text = text.replace(`{${name}}`, () => String(value));
  return text;
}

function column(row, key, table) {
  if (!row) throw new Error(`no ${table} text "${key}"`);
  return row[languageIndex()];
}

// A row of the main table in the current language, every "{productName}" replaced; `values` fill the other
// placeholders ({count}, {size}, ...), already formatted.
export function pageText(key, values) {
  const text = column(Object.hasOwn(pageTexts, key) && pageTexts[key], key, 'page')
    .replaceAll('{productName}', () => pageTexts.productName[languageIndex()]);
  return values ? fill(text, values) : text;
}

// A row of the organizer's table with the first "{0}" replaced by the value.
export function organizerText(key, value = '') {
  return fill(column(Object.hasOwn(organizerTexts, key) && organizerTexts[key], key, 'organizer'), { 0: value });
}

// Wraps a path, address, size or pair of numbers as a left-to-right run, so it reads correctly inside Arabic.
export const isolate = (text) => `\u2066${text}\u2069`;

// What stands between the parts of one line ("Skipped · 3"). Arabic takes its comma: beside Arabic-Indic digits a
// middle dot reads as the digit zero.
export const separator = () => (language.value === 'ar' ? '، ' : ' · ');

// Formatters are costly to build and a long list formats hundreds of values.
const formatters = new Map();
function formatter(kind, make) {
  const id = `${kind} ${language.value}`;
  if (!formatters.has(id)) formatters.set(id, make(language.value));
  return formatters.get(id);
}

export function formatCount(number) {
  return formatter('count', (code) => new Intl.NumberFormat(code)).format(number);
}

export function formatTime(seconds) {
  return formatter('time', (code) => new Intl.DateTimeFormat(code, { dateStyle: 'medium', timeStyle: 'short' })).format(
    new Date(seconds * 1000),
  );
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
// 1000-based, one decimal at most; the unit stays untranslated.
export function formatSize(bytes) {
  const n = Math.max(Number(bytes) || 0, 1);
  let t = 0;
  while (t < UNITS.length - 1 && n >= 1000 ** (t + 1)) t++; // the integer part of log10(n) / 3, without rounding error
  const value = Math.round(((Number(bytes) || 0) / 1000 ** t) * 10) / 10;
  return `${formatCount(value)} ${UNITS[t]}`;
}

// Short weekday names, Monday first (1 to 7 January 2024 run from Monday to Sunday).
export function weekdayNames() {
  const f = formatter('weekday', (code) => new Intl.DateTimeFormat(code, { weekday: 'short', timeZone: 'UTC' }));
  return Array.from({ length: 7 }, (_, i) => f.format(new Date(Date.UTC(2024, 0, 1 + i))));
}

// Unix permission bits as shown beside a version: "Unix 644", "Unix 007".
export function formatMode(mode) {
  return `Unix ${Number(mode).toString(8).padStart(3, '0')}`;
}
