import { describe, expect, test } from 'vitest';
import {
  choose, applyRule, buildGroups, bulkImpact, toggleKeep, pendingCopies, totalsOf, hasCopyNumber, minimumBytes,
  addFolders, removeFolder, applyReceipt, reasonKey,
} from '../../src/organizer/rules.js';

const copy = (id, path, time, bytes = 10) => ({ id, path, time, bytes, category: 'image', modified: false });
const settings = (over = {}) => ({ preferred: '/home/a/Pictures', preferOriginal: true, ...over });
const group = (files, over = {}) => ({ id: '001', files, policy: 'smart', keep: new Set(), ignored: false, stale: false, ...over });

describe('a rule keeps one copy', () => {
  const three = [copy(1, '/home/a/Old/x.jpg', 100), copy(2, '/home/a/Pictures/x.jpg', 300), copy(3, '/home/a/New/x.jpg', 500)];
  const named = [copy(1, '/home/b/photo.jpg', 200), copy(2, '/home/b/photo (1).jpg', 100)];
  test.each([
    ['smart prefers the folder over age', three, 'smart', settings(), 2],
    ['oldest', three, 'oldest', settings(), 1],
    ['newest', three, 'newest', settings(), 3],
    ['no copy number breaks the tie', named, 'smart', settings(), 1],
    ['without preferOriginal the older copy', named, 'smart', settings({ preferOriginal: false }), 2],
    ['a folder name only as prefix does not count', [copy(1, '/home/a/Pictures2/x', 1), copy(2, '/home/a/Pictures/x', 9)], 'smart', settings(), 2],
    ['a preferred folder with a trailing slash', [copy(1, '/x', 1), copy(2, '/home/a/Pictures/x', 9)], 'smart', settings({ preferred: '/home/a/Pictures/' }), 2],
    ['ties keep the earlier copy', [copy(1, '/a', 5), copy(2, '/b', 5)], 'newest', settings(), 1],
  ])('%s', (_, files, rule, s, kept) => {
    expect(choose(files, rule, s).id).toBe(kept);
  });

  test.each([
    ['photo (1).jpg', true], ['photo(12).tar', true], ['photo （3）.png', true], ['photo (1)', true],
    ['photo.jpg', false], ['photo (a).jpg', false], ['(1) photo.jpg', false], ['photo (1)..', false], ['dir (1)/photo.jpg', false],
  ])('copy number in %s: %s', (name, has) => {
    expect(hasCopyNumber('/x/' + name)).toBe(has);
  });

  test('manual keeps the kept set; buildGroups numbers from 001', () => {
    const g = group(three, { keep: new Set([1, 3]) });
    applyRule(g, 'manualKeep', settings());
    expect([...g.keep]).toEqual([1, 3]);
    const built = buildGroups({ groups: Array.from({ length: 1000 }, () => three) }, settings());
    expect([built[0].id, built[999].id]).toEqual(['001', '1000']);
    expect([...built[0].keep]).toEqual([2]);
  });
});

describe('keeping by hand', () => {
  test('the only kept copy stays; checking another first switches and makes the group manual', () => {
    const g = group([copy(1, '/a', 1), copy(2, '/b', 2)], { keep: new Set([1]) });
    expect(toggleKeep(g, g.files[0])).toBe(false);
    expect(toggleKeep(g, g.files[1])).toBe(true);
    expect(toggleKeep(g, g.files[0])).toBe(true);
    expect([...g.keep]).toEqual([2]);
    expect(g.policy).toBe('manualKeep');
  });

  test('pending copies: none when ignored, stale or keeping nothing', () => {
    const files = [copy(1, '/a', 1, 5), copy(2, '/b', 2, 7), copy(3, '/c', 3, 9)];
    expect(pendingCopies(group(files, { keep: new Set([1]) })).map((f) => f.id)).toEqual([2, 3]);
    for (const over of [{ ignored: true }, { stale: true }, { keep: new Set() }]) expect(pendingCopies(group(files, { keep: new Set([1]), ...over }))).toEqual([]);
    expect(totalsOf([group(files, { keep: new Set([1]) }), group(files, { keep: new Set([2]), ignored: true })])).toEqual({ copies: 2, bytes: 16, withPending: 1, manual: 0 });
  });
});

describe('bulk impact', () => {
  const files = () => [copy(1, '/home/a/Pictures/x', 9), copy(2, '/x', 1)];
  const list = () => [
    group(files(), { keep: new Set([1]) }),
    group(files(), { policy: 'manualKeep', keep: new Set([1, 2]) }),
    group(files(), { policy: 'manualKeep', keep: new Set([2]) }),
    group(files(), { ignored: true, keep: new Set([1]) }),
    group(files(), { stale: true, keep: new Set([1]) }),
  ];
  test.each([
    ['manual groups kept, their pending copies still count', 'oldest', false, { affected: 1, changed: 1, copies: 2 }],
    ['manual groups replaced', 'oldest', true, { affected: 3, changed: 2, copies: 3 }],
    ['no change for the same choice', 'smart', false, { affected: 1, changed: 0, copies: 2 }],
  ])('%s', (_, rule, replace, expected) => {
    const before = list();
    const r = bulkImpact(before, rule, settings(), replace);
    expect({ affected: r.affected, changed: r.changed, copies: r.copies }).toEqual(expected);
    expect([...before[0].keep]).toEqual([1]); // nothing changes before it is applied
  });
});

describe('settings and receipts', () => {
  test.each([[1.5, 1_500_000], [0, 0], ['0.0000011', 2], [9007199254, 9_007_199_254_000_000], [1.1, 1_100_000]])('minimum %s MB is %s bytes', (mb, bytes) => {
    expect(minimumBytes(mb)).toBe(bytes);
  });

  test('Documents becomes preferred before a scan; after a scan a set preference stays', () => {
    let form = { folders: [], preferred: '' };
    form = addFolders(form, ['/home/a/Pictures'], false);
    expect(form.preferred).toBe('/home/a/Pictures');
    form = addFolders(form, ['/home/a/Documents', '/home/a/Pictures'], false);
    expect(form).toEqual({ folders: ['/home/a/Pictures', '/home/a/Documents'], preferred: '/home/a/Documents' });
    expect(addFolders({ folders: ['/p'], preferred: '/p' }, ['/d/documents'], true).preferred).toBe('/p');
    expect(removeFolder(form, '/home/a/Documents')).toEqual({ folders: ['/home/a/Pictures'], preferred: '/home/a/Pictures' });
  });

  test('a receipt drops moved copies, marks changed groups stale and drops groups under two copies', () => {
    const groups = [
      group([copy(1, '/a', 1), copy(2, '/b', 1), copy(3, '/c', 1)], { keep: new Set([1]) }),
      group([copy(4, '/d', 1), copy(5, '/e', 1)], { keep: new Set([4]) }),
      group([copy(6, '/f', 1), copy(7, '/g', 1)], { keep: new Set([6]) }),
    ];
    const next = applyReceipt(groups, { moved: [2, 5], failed: [[3, 'changed'], [7, 'busy']] });
    expect(next.map((g) => [g.files.map((f) => f.id), g.stale])).toEqual([[[1, 3], true], [[6, 7], false]]);
  });

  test.each([['database', { page: 'database' }], ['busy', { organizer: 'blocked' }], ['changed', { organizer: 'changed' }], ['source', { organizer: 'unavailable' }]])(
    'reason of %s', (code, key) => expect(reasonKey(code)).toEqual(key),
  );
});
