import { afterEach, beforeAll, describe, expect, test } from 'vitest';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

process.env.TZ = 'UTC'; // formatTime writes local time; fix the zone before the first date is formatted

const texts = await import('./index.js');
const tables = await import('./tables.generated.js');
const { language, setLanguage, startLanguage, chooseLanguage, pageText, organizerText, fill, isPageKey } = texts;
const { formatCount, formatSize, formatTime, weekdayNames, formatMode, languageIndex } = texts;

const source = JSON.parse(readFileSync(fileURLToPath(new URL('../../../texts/texts.json', import.meta.url)), 'utf8'));
const arabic = (n) => new Intl.NumberFormat('ar').format(n);
const CODES = ['zh-CN', 'zh-TW', 'en', 'ja', 'ko', 'ar'];

// A page needs only these three members of the document and of local storage.
function fakeWindow(storedValue = null, preferred = []) {
  const store = new Map(storedValue === null ? [] : [['desktop-locale', storedValue]]);
  globalThis.localStorage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, String(v)) };
  globalThis.document = { documentElement: { lang: '', dir: '' }, title: '' };
  Object.defineProperty(globalThis, 'navigator', { value: { languages: preferred }, configurable: true });
  return store;
}

afterEach(() => setLanguage('en'));

describe('language choice', () => {
  test.each([
    [null, ['zh-Hant-HK', 'en'], 'zh-TW'],
    [null, ['zh-HK'], 'zh-TW'],
    [null, ['zh-TW'], 'zh-TW'],
    [null, ['zh-SG'], 'zh-CN'],
    [null, ['zh'], 'zh-CN'],
    [null, ['zh-Hans-HK'], 'zh-CN'],
    [null, ['fr', 'de'], 'en'],
    [null, ['fr', 'ja-JP', 'en'], 'ja'],
    [null, ['EN-gb'], 'en'],
    [null, ['ko-KR'], 'ko'],
    [null, ['ar-EG'], 'ar'],
    [null, ['not a tag!', 'ar'], 'ar'],
    [null, [], 'en'],
    ['ko', ['ja'], 'ko'],
    ['zh-TW', ['en'], 'zh-TW'],
    ['fr', ['ja'], 'ja'], // a stored value that is not one of ours is ignored
    ['zh', ['ko'], 'ko'],
    ['', [], 'en'],
  ])('stored %j, preferred %j: %s', (stored, preferred, expected) => {
    expect(chooseLanguage(stored, preferred)).toBe(expected);
  });

  test('start reads the stored choice and the browser, then applies and stores it', () => {
    const store = fakeWindow('fr', ['zh-Hant-TW']);
    expect(startLanguage()).toBe('zh-TW');
    expect(language.value).toBe('zh-TW');
    expect(store.get('desktop-locale')).toBe('zh-TW');
    expect(document.documentElement.lang).toBe('zh-TW');
    expect(languageIndex()).toBe(1);
  });

  test('Arabic turns the document right to left; the title stays the product name', () => {
    fakeWindow();
    setLanguage('ar');
    expect(document.documentElement).toEqual({ lang: 'ar', dir: 'rtl' });
    expect(document.title).toBe('Kelpwick');
    setLanguage('ja');
    expect(document.documentElement.dir).toBe('ltr');
    expect(languageIndex()).toBe(3);
  });
});

describe('lookups', () => {
  test('every occurrence of the product name is replaced, in every language', () => {
    for (const code of CODES) {
      setLanguage(code);
      for (const key of Object.keys(tables.pageTexts)) expect(pageText(key)).not.toContain('{productName}');
      expect(pageText('productName')).toBe('Kelpwick');
    }
    const twice = 'Hide {productName} · {productName}';
    expect(fill(twice, {})).toBe(twice);
  });

  test.each([
    ['menuQuit', undefined, 'Quit Kelpwick'],
    ['scannedItems', { count: '1,234' }, 'Items scanned · 1,234'],
    ['processedItems', { done: 3, total: 7 }, '3 of 7 items processed'],
    ['currentFileBytes', { read: '1 MB', size: '2 MB' }, 'Current file · 1 MB of 2 MB'],
    ['scanBytes', { size: '$& $1 B' }, '$& $1 B read'], // values are literal, never replacement patterns
    ['busy', { count: 1 }, 'Task running'],
  ])('pageText %s %j', (key, values, expected) => {
    expect(pageText(key, values)).toBe(expected);
  });

  test('only the first placeholder of a name is filled', () => {
    expect(fill('{count} and {count}', { count: 5 })).toBe('5 and {count}');
  });

  test('organizer texts fill their first {0}, empty by default', () => {
    expect(organizerText('group', '7')).toBe('Duplicate group 7');
    expect(organizerText('group')).toBe('Duplicate group ');
    expect(organizerText('settings')).toBe('Scan settings');
    expect(pageText('settings')).toBe('Settings'); // the same key in the main table is another row
  });

  test('a key that no table holds is a programming error', () => {
    expect(() => pageText('noSuchKey')).toThrow(/noSuchKey/);
    expect(() => pageText('toString')).toThrow();
    expect(() => organizerText('menuQuit')).toThrow();
    expect(isPageKey('credential')).toBe(true);
    expect(isPageKey('cancelled')).toBe(true); // a label row
    expect(isPageKey('constructor')).toBe(false);
    expect(isPageKey('somethingNew')).toBe(false);
  });

  test('the page carries the label table key for key, in order and text for text', () => {
    const keys = Object.keys(tables.pageTexts);
    expect(keys).toHaveLength(281 + 82);
    expect(keys.slice(281)).toEqual(source.labels.map((r) => r.key));
    expect(tables.labelKeys).toEqual(source.labels.map((r) => r.key));
    for (const row of source.labels) expect(tables.pageTexts[row.key]).toEqual(CODES.map((c) => row[c]));
    expect(Object.keys(tables.organizerTexts)).toEqual(source.organizerTexts.map((r) => r.key));
  });
});

describe('formats', () => {
  test.each([
    ['en', 0, '0 B'],
    ['en', 999, '999 B'],
    ['en', 1000, '1 KB'],
    ['en', 1500, '1.5 KB'],
    ['en', 999_999, '1,000 KB'],
    ['en', 1_234_567, '1.2 MB'],
    ['en', 1e15, '1 PB'],
    ['en', 1e18, '1,000 PB'],
    ['en', 2.5e21, '2,500,000 PB'],
    ['ja', 1500, '1.5 KB'],
    ['ja', 999_999, '1,000 KB'],
    // Arabic digits and separators are whatever the engine's locale data holds (Arabic-Indic or Latin).
    ['ar', 1500, `${arabic(1.5)} KB`],
    ['ar', 999_999, `${arabic(1000)} KB`],
    ['ar', 0, `${arabic(0)} B`],
  ])('formatSize in %s of %d is %s', (code, bytes, expected) => {
    setLanguage(code);
    expect(formatSize(bytes)).toBe(expected);
  });

  test.each([
    ['en', 1234567, '1,234,567'],
    ['ja', 1234567, '1,234,567'],
    ['ar', 1234567, arabic(1234567)],
  ])('formatCount in %s', (code, n, expected) => {
    setLanguage(code);
    expect(formatCount(n)).toBe(expected);
  });

  // 2024-03-05 14:07:00 UTC: medium date, short time.
  test.each([
    ['en', /^Mar 5, 2024.*2:07\sPM$/],
    ['ja', /^2024\/03\/05 14:07$/],
    ['ar', /^(05|٠٥).*(2024|٢٠٢٤)،? (2|٢):(07|٠٧) م$/],
  ])('formatTime in %s', (code, pattern) => {
    setLanguage(code);
    expect(formatTime(1709647620)).toMatch(pattern);
  });

  test.each([
    ['en', ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']],
    ['ja', ['月', '火', '水', '木', '金', '土', '日']],
    ['zh-CN', ['周一', '周二', '周三', '周四', '周五', '周六', '周日']],
    ['ko', ['월', '화', '수', '목', '금', '토', '일']],
  ])('weekdays in %s start on Monday', (code, names) => {
    setLanguage(code);
    expect(weekdayNames()).toEqual(names);
  });

  test('a language change re-reads the formats', () => {
    setLanguage('ar');
    expect(weekdayNames()[0]).toBe('الاثنين');
    setLanguage('en');
    expect(formatCount(1000)).toBe('1,000');
  });

  test.each([
    [0o7, 'Unix 007'],
    [0o644, 'Unix 644'],
    [0o4755, 'Unix 4755'],
    [0, 'Unix 000'],
  ])('mode %o', (mode, expected) => expect(formatMode(mode)).toBe(expected));
});
