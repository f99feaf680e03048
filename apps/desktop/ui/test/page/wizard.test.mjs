import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { open, close } from './harness.mjs';
import { startAnswers, overview, en } from './fixtures.mjs';

after(close);

async function wizard(extra = {}) {
  const s = await open({ auto: { ...startAnswers(overview({ tasks: [], targets: [] })), ...extra } });
  await s.page.locator('.empty-card').first().waitFor();
  await s.page.getByRole('button', { name: en('add') }).first().click();
  s.dialog = s.page.getByRole('dialog');
  s.primary = s.dialog.locator('[data-test="wizard-primary"]');
  s.field = (name) => s.dialog.locator(`[name="${name}"]`);
  return s;
}

test('each kind proposes its protocol, port and account fields; changing the protocol resets them', async () => {
  const { dialog, field, page } = await wizard();
  await dialog.locator('[data-kind="objectStore"]').click();
  assert.equal(await field('protocol').inputValue(), 'S3');
  assert.equal(await field('port').inputValue(), '443');
  assert.equal(await field('region').inputValue(), 'us-east-1');
  await dialog.getByText(en('accessKeyId')).waitFor();
  await field('address').fill('s3.example.com');
  await field('user').fill('AKIA');
  for (const [protocol, port, first] of [['SFTP', '22', 'user'], ['KW Server', '8443', 'device'], ['FTP', '21', 'user'], ['WebDAV', '443', 'user']]) {
    await field('protocol').selectOption(protocol);
    assert.equal(await field('port').inputValue(), port, protocol);
    assert.equal(await field('address').inputValue(), '', protocol);
    assert.equal(await field('user').inputValue(), '', protocol);
    await dialog.getByText(en(first), { exact: true }).waitFor();
  }
  await dialog.getByText(en('remoteHint')).waitFor();
  await dialog.getByRole('button', { name: en('back') }).click();
  await dialog.locator('[data-kind="nas"]').waitFor();
  assert.equal(await page.locator('[data-test="host-hint"]').count(), 0);
});

test('host mode refuses a port, a user or IPv6 in the host; the fingerprint and "|" are checked before any command', async () => {
  const { dialog, field, primary, core, page } = await wizard();
  await dialog.locator('[data-kind="remoteServer"]').click();
  await field('user').fill('anna');
  for (const [host, ok] of [['nas.local:22', false], ['anna@nas.local', false], ['fe80::1', false], ['nas.local', true]]) {
    await field('address').fill(host);
    assert.equal(await primary.isEnabled(), ok, host);
    const hint = await dialog.locator('[data-test="host-hint"]').getAttribute('class');
    assert.equal(/failing/.test(hint), !ok, host);
  }
  await field('password').fill('pw');
  for (const [user, fingerprint] of [['anna', 'MD5:12'], ['an|na', 'SHA256:abc']]) {
    await field('user').fill(user);
    await field('fingerprint').fill(fingerprint);
    await primary.click();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
    assert.equal((await core.calls('browse_target')).length, 0, `${user} ${fingerprint}`);
  }
});

test('SFTP end to end: browse, open a folder, create one, test with each step shown, then Destinations', async () => {
  const { dialog, field, primary, core, page } = await wizard();
  await dialog.locator('[data-kind="remoteServer"]').click();
  await field('address').fill('nas.local');
  await field('user').fill('anna');
  await field('password').fill('secret');
  await field('fingerprint').fill('SHA256:abc');
  await primary.click();
  const endpoint = { name: '', unc: 'sftp://nas.local', port: 22, username: 'anna|SHA256:abc' };
  const [root] = await core.waitCalls('browse_target');
  assert.deepEqual(root.args, { endpoint, password: 'secret', folder: '', create: null });
  assert.equal(await primary.textContent(), en('browsing'));
  await core.reply(root.n, { folders: ['backup', 'media'], limited: false });
  await dialog.getByRole('button', { name: 'backup' }).click();
  const [, into] = await core.waitCalls('browse_target', 2);
  assert.equal(into.args.folder, 'backup');
  await core.reply(into.n, { folders: [], limited: true });
  await dialog.getByText(en('noFolders')).waitFor();
  await dialog.getByText(en('limitedList')).waitFor();

  await field('name').fill('Home');
  await field('newFolder').fill('New');
  assert.equal(await primary.isDisabled(), true, 'a folder name still waits to be created');
  await field('newFolder').press('Enter');
  const [, , create] = await core.waitCalls('browse_target', 3);
  assert.deepEqual([create.args.folder, create.args.create], ['backup', 'New']);
  await core.reply(create.n, { folders: [], limited: false });
  const [, , , listed] = await core.waitCalls('browse_target', 4);
  assert.deepEqual([listed.args.folder, listed.args.create], ['backup/New', null]);
  await core.reply(listed.n, { folders: [], limited: false });
  await dialog.locator('[data-test="full-address"]').filter({ hasText: 'sftp://nas.local/backup/New · 22' }).waitFor();

  await primary.click();
  const [add] = await core.waitCalls('add_target');
  assert.deepEqual(add.args, { endpoint: { ...endpoint, name: 'Home' }, password: 'secret', folder: 'backup/New', channel: { __kwChannel: 0 } });
  const shown = [await primary.textContent()];
  for (const step of ['checkConnection', 'checkFolder', 'checkWrite', 'checkRead', 'checkDelete', 'saveCredentials']) {
    await core.send(0, step);
    shown.push(await primary.textContent());
  }
  assert.deepEqual(shown, ['testing', 'checkConnection', 'checkFolder', 'checkWrite', 'checkRead', 'checkDelete', 'saveCredentials'].map(en));
  await core.reply(add.n, 'f'.repeat(32));
  await dialog.waitFor({ state: 'hidden' });
  await page.getByRole('heading', { level: 1, name: en('targets') }).waitFor();
  await core.waitCalls('overview', 2);
});

test('SMB needs a share; a manual address is tested as typed; failures are shown in words', async () => {
  const { dialog, field, primary, core } = await wizard({ browse_target: { error: 'browseFailed' }, add_target: { error: 'connect' } });
  await dialog.locator('[data-kind="synology"]').click();
  await dialog.getByText(en('synologyHint')).waitFor();
  await field('address').fill('nas.local');
  await field('user').fill('anna');
  await field('password').fill('pw');
  await primary.click();
  await dialog.locator('[data-test="wizard-error"]').filter({ hasText: en('browseFailed') }).waitFor();
  await field('name').fill('NAS');
  assert.equal(await primary.isDisabled(), true, 'no share chosen');
  await field('folder').fill('Backup//x');
  await dialog.locator('[data-test="folder-hint"]').waitFor();
  await field('folder').fill('Backup');
  assert.equal(await primary.isEnabled(), true);

  await dialog.getByRole('button', { name: en('back') }).click();
  await dialog.getByRole('button', { name: en('back') }).click();
  await dialog.locator('[data-kind="advancedAddress"]').click();
  await field('user').fill('anna');
  await field('password').fill('pw');
  for (const [address, ok] of [['//server', false], ['smb://server/share', true]]) {
    await field('address').fill(address);
    assert.equal(await primary.isEnabled(), ok, address);
  }
  assert.equal(await primary.textContent(), en('next'));
  const browsed = (await core.calls('browse_target')).length;
  await primary.click();
  await field('name').fill('Share');
  await primary.click();
  const [add] = await core.waitCalls('add_target');
  assert.equal(add.args.folder, null);
  assert.equal(add.args.endpoint.unc, 'smb://server/share');
  assert.equal((await core.calls('browse_target')).length, browsed, 'a manual address is not browsed');
  await dialog.locator('[data-test="wizard-error"]').filter({ hasText: en('connect') }).waitFor();
  assert.equal(await dialog.isVisible(), true);
});
