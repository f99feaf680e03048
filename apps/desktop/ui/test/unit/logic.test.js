import { describe, expect, test } from 'vitest';
import { errorKey } from '../../src/logic/errors.js';
import { runStatusKey, runDetail, controllable, confirms, startingProgress } from '../../src/logic/run.js';
import { buildSchedule, scheduleFromTask, defaultSchedule, missingDays } from '../../src/logic/schedule.js';
import { buildRetention, retentionChanged, retentionFromTask, retentionSummaryKeys } from '../../src/logic/retention.js';
import { filterTasks, overallKey, summary, lastComponent } from '../../src/logic/tasks.js';
import { protocolOf } from '../../src/logic/targets.js';

const known = (k) => ['busy', 'cancelled', 'sourceDenied', 'interrupted', 'productName'].includes(k);

describe('errorKey', () => {
  test.each([
    ['busy', 'busy'],
    ['cancelled', 'cancelled'],
    ['productName', 'productName'],
    ['noSuchCode', 'interrupted'],
    ['invalid args: key `id` of command `backup`', 'interrupted'],
    [{ code: 'busy' }, 'interrupted'],
    [null, 'interrupted'],
    [undefined, 'interrupted'],
    [42, 'interrupted'],
  ])('%j shows %s', (failure, key) => expect(errorKey(failure, known)).toBe(key));
});

describe('run status', () => {
  const p = (over) => ({ ...startingProgress(), run_id: 5, ...over });
  test.each([
    [p({ phase: 'scan' }), null, 'scan'],
    [p({ phase: '' }), null, 'verify'],
    [p({ phase: 'checking' }), null, 'verify'],
    [p({ phase: 'manifest', manifest_batch: 0 }), null, 'manifestSaved'],
    [p({ phase: 'manifest', manifest_batch: 3 }), null, 'manifest'],
    [p({ phase: 'published' }), null, 'upload'],
    [p({ phase: 'finalizing' }), null, 'finalizing'],
    [p({ phase: 'cleaning' }), null, 'cleaning'],
    [p({ phase: 'upload', paused: true }), null, 'runPaused'],
    [p({ phase: 'upload', paused: true }), 'pause', 'pausingRun'],
    [p({ phase: 'upload' }), 'cancel', 'cancellingRun'],
    [p({ phase: 'upload', paused: true }), 'resume', 'runPaused'],
    [p({ phase: 'somethingNew' }), null, 'somethingNew'],
  ])('%j with request %s is %s', (progress, control, key) => expect(runStatusKey(progress, control)).toBe(key));

  const fmt = {
    text: (k, v = {}) => `${k}(${Object.values(v).join(',')})`,
    count: (n) => String(n),
    size: (n) => `${n}B`,
    isolate: (s) => `[${s}]`,
    sep: () => ' · ',
  };
  test.each([
    [{ phase: 'scan' }, ''],
    [{ phase: 'scan', scanned_entries: 12, scanned_bytes: 900 }, 'scannedItems(12) · scanBytes(900B)'],
    [{ phase: 'preflight', scanned_entries: 1, scanned_bytes: 0, total: 9 }, 'scannedItems(1) · scanBytes(0B)'],
    [{ phase: 'cleaning', done: 3, total: 0 }, ''],
    [{ phase: 'cleaning', done: 3, total: 7 }, '[3 / 7]'],
    [{ phase: 'checking', checked_files: 4 }, 'checkedFiles(4)'],
    [{ phase: 'upload', checked_files: 4 }, ''],
    [
      { phase: 'upload', done: 2, total: 9, file_bytes: 10, file_size: 40, manifest_batch: 5, manifested: 6 },
      'processedItems(2,9) · currentFileBytes(10B,40B) · manifestBatch(5) · manifestedItems(6)',
    ],
  ])('detail of %j', (over, text) => expect(runDetail({ ...startingProgress(), ...over }, fmt)).toBe(text));

  test.each([
    [{ run_id: 0, phase: 'upload' }, false, false],
    [{ run_id: 3, phase: 'upload' }, false, true],
    [{ run_id: 3, phase: 'upload' }, true, false],
    [{ run_id: 3, phase: 'finalizing' }, false, false],
    [{ run_id: 3, phase: 'cleaning' }, false, false],
    [{ run_id: 3, phase: 'finalizing', paused: true }, false, true],
  ])('controllable %j finishing=%s: %s', (over, finishing, yes) =>
    expect(controllable({ ...startingProgress(), ...over }, finishing)).toBe(yes));

  test.each([
    ['pause', { paused: true }, true],
    ['pause', { paused: false }, false],
    ['resume', { paused: false }, true],
    ['resume', { paused: true }, false],
    ['cancel', { paused: false }, false],
    [null, { paused: true }, false],
  ])('request %s confirmed by %j: %s', (control, message, yes) => expect(confirms(control, message)).toBe(yes));
});

describe('schedule', () => {
  test('every frequency sends the six keys, days Monday first and unique', () => {
    for (const frequency of ['manual', 'interval', 'daily', 'weekly', 'monthly']) {
      const s = buildSchedule({ ...defaultSchedule(), frequency, days: [6, 0, 2, 0], interval: '15' });
      expect(Object.keys(s)).toEqual(['frequency', 'interval', 'unit', 'time', 'days', 'monthDay']);
      expect(s).toMatchObject({ frequency, interval: 15, days: [0, 2, 6] });
    }
  });
  test('a stored schedule overlays the defaults; the form copy is independent', () => {
    const stored = { frequency: 'monthly', monthDay: 0, time: '23:30' };
    const s = scheduleFromTask(stored);
    expect(buildSchedule(s)).toEqual({ frequency: 'monthly', interval: 1, unit: 'hours', time: '23:30', days: [0, 1, 2, 3, 4], monthDay: 0 });
    s.days.push(5);
    expect(scheduleFromTask(null).days).toEqual([0, 1, 2, 3, 4]);
  });
  test.each([
    ['weekly', [], true],
    ['weekly', [3], false],
    ['daily', [], false],
  ])('%s with days %j lacks days: %s', (frequency, days, yes) =>
    expect(missingDays({ ...defaultSchedule(), frequency, days })).toBe(yes));
});

describe('retention', () => {
  test.each([
    [{ change: 'all', remove: 'keep', scope: 'currentAndHistory' }, { on_change: 'all', on_delete: { when: 'keep' } }],
    [{ change: 'lastTen', remove: 'nextBackup', scope: 'currentOnly' }, { on_change: 'lastTen', on_delete: { when: 'nextBackup', scope: 'currentOnly' } }],
  ])('form %j sends %j', (form, sent) => expect(buildRetention(form)).toEqual(sent));

  const stored = { on_change: 'all', on_delete: { when: 'afterThirtyDays', scope: 'currentOnly' } };
  test.each([
    [{ change: 'all', remove: 'afterThirtyDays', scope: 'currentOnly' }, stored, false],
    [{ change: 'all', remove: 'afterThirtyDays', scope: 'currentAndHistory' }, stored, true],
    [{ change: 'latestOnly', remove: 'afterThirtyDays', scope: 'currentOnly' }, stored, true],
    [{ change: 'all', remove: 'keep', scope: 'currentOnly' }, stored, true],
    [{ change: 'all', remove: 'keep', scope: 'currentAndHistory' }, null, false],
    [{ change: 'latestOnly', remove: 'keep', scope: 'currentOnly' }, null, true],
  ])('form %j against %j changed: %s', (form, was, yes) => expect(retentionChanged(form, was)).toBe(yes));

  test('a protected destination starts from keeping everything', () => {
    expect(retentionFromTask(stored, true)).toEqual({ change: 'all', remove: 'keep', scope: 'currentOnly' });
    expect(retentionFromTask(stored, false)).toEqual({ change: 'all', remove: 'afterThirtyDays', scope: 'currentOnly' });
  });
  test.each([
    [{ on_change: 'lastTen', on_delete: { when: 'keep' } }, ['lastTen', 'keepRemote']],
    [stored, ['all', 'afterThirtyDays', 'currentOnly']],
  ])('summary of %j', (r, keys) => expect(retentionSummaryKeys(r)).toEqual(keys));
});

describe('task list', () => {
  const targets = [{ id: 't', error: null, endpoint: { name: 'NAS', unc: '//nas/Photos' } }];
  const tasks = [
    { id: '1', name: 'Work', source: '/home/a/work', destination: 'data/x', target: 't' },
    { id: '2', name: 'Other', source: '/srv/x', destination: 'data/y', target: 'none' },
  ];
  test.each([
    ['', ['1', '2']],
    ['  photos ', ['1']],
    ['WORK', ['1']],
    ['srv', ['2']],
    ['data/', ['1', '2']],
    ['nothing', []],
  ])('filter %j lists %j', (text, ids) => expect(filterTasks(tasks, targets, text, 'en').map((t) => t.id)).toEqual(ids));

  const task = (over) => ({ last: 100, error: null, success: 100, skipped: 0, next_at: null, ...over });
  test.each([
    [[], [], 'welcome'],
    [[], targets, 'connected'],
    [[task({ last: null, success: null })], targets, 'pending'],
    [[task()], targets, 'latest'],
    [[task(), task({ skipped: 2 })], targets, 'warning'],
    [[task({ error: 'cancelled' }), task({ skipped: 2 })], targets, 'warning'],
    [[task({ error: 'connect' }), task({ skipped: 2 })], targets, 'error'],
    [[task({ error: 'connect' }), task({ error: 'busy' })], targets, 'busy'],
  ])('tasks %j state', (list, tg, key) => expect(overallKey(list, summary(list, tg))).toBe(key));

  test('sums', () => {
    const list = [task({ success: 50, next_at: 900 }), task({ error: 'source', success: 70, next_at: 800 }), task({ last: null, success: null })];
    expect(summary(list, targets)).toMatchObject({ failing: 1, latest: 70, good: 1, pending: 2, nextAt: 800, usable: 1 });
  });
});

describe('names', () => {
  test.each([
    ['//nas/share', 'SMB'],
    ['\\\\nas\\share', 'SMB'],
    ['smb://nas/share', 'SMB'],
    ['https://h:8443/', 'KW Server'],
    ['s3://h/bucket', 'S3'],
    ['sftp://h/x', 'SFTP'],
    ['webdav://h/dav', 'WebDAV'],
    ['ftps://h/x', 'FTPS'],
    ['ftp://10.0.0.2/x', 'FTP'],
  ])('%s is %s', (address, name) => expect(protocolOf(address)).toBe(name));
  test.each([
    ['/home/a/Pictures', 'Pictures'],
    ['/home/a/Pictures/', 'Pictures'],
    ['C:\\Users\\a\\Docs', 'Docs'],
    ['/', ''],
  ])('last component of %s', (p, name) => expect(lastComponent(p)).toBe(name));
});
