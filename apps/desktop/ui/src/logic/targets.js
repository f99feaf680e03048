// Destinations as the page names them.

const PROTOCOLS = [
  ['SMB', '//'],
  ['KW Server', 'https://'],
  ['S3', 's3://'],
  ['SFTP', 'sftp://'],
  ['WebDAV', 'webdav://'],
  ['FTPS', 'ftps://'],
  ['FTP', 'ftp://'],
];

export function protocolOf(address) {
  const hit = PROTOCOLS.find(([, prefix]) => address.startsWith(prefix));
  return hit ? hit[0] : 'SMB';
}
