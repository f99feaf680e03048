import { describe, expect, test } from 'vitest';
import {
  addressValid, folderNameValid, folderPathValid, folderAcceptable, endpoint, fullAddress, protocolHint, parentFolder, userPart,
} from '../../src/logic/targets.js';

describe('address', () => {
  test.each([
    [false, 'SFTP', 'nas.local', true],
    [false, 'SFTP', '192.168.1.20', true],
    [false, 'SFTP', 'nas.local:22', false],
    [false, 'SFTP', 'anna@nas.local', false],
    [false, 'SFTP', 'fe80::1', false],
    [false, 'SMB', 'nas/share', false],
    [false, 'SMB', 'my nas', false],
    [false, 'SMB', '...', false],
    [false, 'SMB', '', false],
    [true, 'SMB', '//server', false],
    [true, 'SMB', '//server/', false],
    [true, 'SMB', '//server/share', true],
    [true, 'SMB', 'smb://server/share', true],
    [true, 'SMB', '\\\\server\\share', true],
    [true, 'SFTP', 'sftp://[fe80::1]/backup', true],
    [true, 'SFTP', 'ftp://host/x', false],
  ])('manual=%s %s %j valid: %s', (manual, protocol, address, yes) => expect(addressValid({ manual, protocol, address })).toBe(yes));
});

describe('folders', () => {
  test.each([
    ['Backup', true], ['', false], ['a/b', false], ['a:b', false], ['a*', false], ['q?', false], ['"x"', false],
    ['<x>', false], ['a|b', false], ['trail.', false], ['trail ', false], ['.hidden', true],
  ])('name %j valid: %s', (name, yes) => expect(folderNameValid(name)).toBe(yes));
  test.each([
    ['', true], ['Backup', true], ['Backup/Photos', true], ['/Backup', false], ['Backup/', false], ['a//b', false],
  ])('path %j valid: %s', (path, yes) => expect(folderPathValid(path)).toBe(yes));
  test.each([
    ['SMB', '', false], ['S3', '', false], ['SFTP', '', true], ['WebDAV', '', true], ['SMB', 'Backup', true], ['SFTP', 'a//b', false],
  ])('%s folder %j acceptable: %s', (protocol, folder, yes) => expect(folderAcceptable({ manual: false, protocol, folder })).toBe(yes));
  test('a manual address needs no folder', () => expect(folderAcceptable({ manual: true, protocol: 'SMB', folder: '' })).toBe(true));
  test.each([['Backup/New', 'Backup'], ['Backup', ''], ['', '']])('up from %j is %j', (p, up) => expect(parentFolder(p)).toBe(up));
});

describe('endpoint', () => {
  const form = (over) => ({ manual: false, protocol: 'SFTP', address: ' nas.local ', port: '22', user: ' anna ', password: 'pw', extra: '', name: ' Home ', folder: 'backup', kind: 'remoteServer', ...over });
  test.each([
    [{}, { name: 'Home', unc: 'sftp://nas.local', port: 22, username: 'anna' }],
    [{ extra: ' SHA256:abc ' }, { name: 'Home', unc: 'sftp://nas.local', port: 22, username: 'anna|SHA256:abc' }],
    [{ protocol: 'S3', user: 'AKIA1', extra: 'us-east-1', port: 443 }, { name: 'Home', unc: 's3://nas.local', port: 443, username: 'AKIA1|us-east-1' }],
    [{ manual: true, protocol: 'SMB', address: 'smb://nas/share', port: 445 }, { name: 'Home', unc: 'smb://nas/share', port: 445, username: 'anna' }],
  ])('form %j sends %j', (over, sent) => expect(endpoint(form(over))).toEqual(sent));
  test('full address and stored user name', () => {
    expect(fullAddress(form({}))).toBe('sftp://nas.local/backup');
    expect(fullAddress(form({ folder: '' }))).toBe('sftp://nas.local');
    expect(userPart('anna|SHA256:abc')).toBe('anna');
    expect(userPart(null)).toBe('');
  });
  test.each([
    ['synology', 'SMB', 'synologyHint'], ['unraid', 'SMB', 'unraidHint'], ['nas', 'SMB', 'smbHint'],
    ['advancedAddress', 'SMB', 'smbHint'], ['objectStore', 'S3', 's3Hint'], ['kwServer', 'KW Server', 'serverHint'],
    ['remoteServer', 'SFTP', 'remoteHint'], ['advancedAddress', 'FTP', 'remoteHint'],
  ])('%s over %s hints %s', (kind, protocol, key) => expect(protocolHint({ kind, protocol })).toBe(key));
});
