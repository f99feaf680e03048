// The generator is the build's check of the text source: each broken copy below must be refused.
import { describe, expect, test } from 'vitest';
import { check, load, cppSource } from '../../../texts/generate.mjs';

const good = () => structuredClone(load());
const row = (source, table, key) => source[table].find((r) => r.key === key);

describe('text source check', () => {
  test('the committed source passes', () => {
    expect(check(good())).toEqual([]);
  });

  test.each([
    ['a row misses a language', (s) => delete row(s, 'pageTexts', 'busy').ko, /busy.*fields must be/],
    ['a text is empty', (s) => (row(s, 'labels', 'menuQuit').ja = ' '), /menuQuit.*no ja text/],
    ['a placeholder is lost', (s) => (row(s, 'pageTexts', 'scanBytes').ar = 'قراءة'), /scanBytes.*ar placeholders/],
    ['a placeholder is renamed', (s) => (row(s, 'pageTexts', 'scanBytes').ja = '{count} 読み込み'), /scanBytes.*placeholders/],
    ['a placeholder twice in one language', (s) => (row(s, 'labels', 'menuQuit').ko += ' {productName}'), /menuQuit.*placeholders/],
    ['a placeholder of another table', (s) => (row(s, 'organizerTexts', 'group').en = 'Group {count}'), /unknown placeholder \{count\}/],
    ['a key occurs twice', (s) => s.pageTexts.push({ ...row(s, 'pageTexts', 'busy') }), /busy occurs twice/],
    ['a page key repeats a label key', (s) => (row(s, 'pageTexts', 'busy').key = 'cancelled'), /cancelled occurs twice/],
    ['the product name is translated', (s) => (row(s, 'labels', 'productName')['zh-TW'] = '凱普維克'), /productName must be/],
    ['the label rows are reordered', (s) => s.labels.reverse(), /productName must be the first row/],
    ['languages out of order', (s) => s.languages.reverse(), /languages: must be/],
    ['Arabic not right to left', (s) => (s.languages[5].dir = 'ltr'), /languages ar: direction/],
    ['a row left in English', (s) => (row(s, 'pageTexts', 'busy').ko = 'Task running'), /busy.*ko is not translated/],
    ['a row goes missing', (s) => s.organizerTexts.pop(), /organizerTexts: 63 rows, expected 64/],
    ['a macOS place', (s) => (row(s, 'pageTexts', 'storageFinder').en = 'Open in Finder'), /storageFinder.*en names a place/],
  ])('%s', (_, breakIt, message) => {
    const source = good();
    breakIt(source);
    expect(check(source).join('\n')).toMatch(message);
  });
});

test('C++ strings keep quotes, backslashes and control characters', () => {
  const source = good();
  row(source, 'labels', 'menuCut').en = 'a "b" \\ c\n{productName}';
  const text = cppSource(source);
  expect(text).toContain('"a \\"b\\" \\\\ c\\012Kelpwick"');
  expect(text).toMatch(/label_count = 82;/);
});
