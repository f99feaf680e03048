// Destinations as the page names them, and the rules of the add-destination form.

export const PROTOCOLS = [
  { name: 'SMB', port: 445, example: '//nas.local/Backup/Photos', prefix: '//' },
  { name: 'KW Server', port: 8443, example: 'https://backup.example.com', prefix: 'https://' },
  { name: 'S3', port: 443, example: 's3://s3.example.com/bucket/photos', prefix: 's3://' },
  { name: 'SFTP', port: 22, example: 'sftp://server.example.com/backup', prefix: 'sftp://' },
  { name: 'WebDAV', port: 443, example: 'webdav://dav.example.com/dav', prefix: 'webdav://' },
  { name: 'FTPS', port: 21, example: 'ftps://ftp.example.com/backup', prefix: 'ftps://' },
  { name: 'FTP', port: 21, example: 'ftp://192.168.1.20/backup', prefix: 'ftp://' },
];

export const KINDS = [
  { key: 'synology', protocol: 'SMB', icon: 'hardDrive' },
  { key: 'unraid', protocol: 'SMB', icon: 'server' },
  { key: 'nas', protocol: 'SMB', icon: 'database' },
  { key: 'objectStore', protocol: 'S3', icon: 'cloud' },
  { key: 'remoteServer', protocol: 'SFTP', icon: 'server' },
  { key: 'kwServer', protocol: 'KW Server', icon: 'shieldCheck' },
];

export function protocol(name) {
  return PROTOCOLS.find((p) => p.name === name) ?? PROTOCOLS[0];
}

export function protocolOf(address) {
  const hit = PROTOCOLS.find((p) => address.startsWith(p.prefix));
  return hit ? hit.name : 'SMB';
}

// The user-name part of a stored `username` ("user|extra").
export function userPart(username) {
  return String(username ?? '').split('|')[0];
}

const SMB_ADDRESS = /^(smb:)?(\/\/|\\\\)[^/\\]+[/\\][^/\\]+/;
const HOST_FORBIDDEN = /[/\\\s@?#%:]/;

export function addressValid({ manual, protocol: name, address }) {
  const text = address.trim();
  if (manual) return name === 'SMB' ? SMB_ADDRESS.test(text) : text.startsWith(protocol(name).prefix);
  return text !== '' && !HOST_FORBIDDEN.test(text) && !/^\.+$/.test(text);
}

export function baseAddress({ manual, protocol: name, address }) {
  const text = address.trim();
  return manual ? text : protocol(name).prefix + text;
}

export function folderNameValid(name) {
  return name !== '' && !/[/\\:*?"<>|]/.test(name) && !/[. ]$/.test(name);
}

export function folderPathValid(path) {
  return path === '' || path.split('/').every(folderNameValid);
}

export function folderAcceptable({ manual, protocol: name, folder }) {
  if (manual) return true;
  if (!folderPathValid(folder)) return false;
  return folder !== '' || (name !== 'SMB' && name !== 'S3');
}

export function fullAddress(form) {
  const base = baseAddress(form);
  return form.folder ? `${base}/${form.folder}` : base;
}

export function endpoint(form) {
  const user = form.user.trim();
  const extra = form.extra.trim();
  return {
    name: form.name.trim(),
    unc: baseAddress(form),
    port: Number(form.port),
    username: extra ? `${user}|${extra}` : user,
  };
}

export function protocolHint({ kind, protocol: name }) {
  if (name === 'KW Server') return 'serverHint';
  if (name === 'S3') return 's3Hint';
  if (name === 'SMB') return kind === 'synology' ? 'synologyHint' : kind === 'unraid' ? 'unraidHint' : 'smbHint';
  return 'remoteHint';
}

// The path one level up ("" above a top-level folder).
export function parentFolder(path) {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}
