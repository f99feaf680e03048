'use strict';
// The S3 fake: @20minutes/s3rver on 127.0.0.1 (plain HTTP, reached only through front.js).
// argv: port, data folder, bucket names...; the test key pair comes from KW_S3_ACCESS_KEY / KW_S3_SECRET_KEY.
const crypto = require('crypto');
const fs = require('fs');
const { pipeline, Transform } = require('stream');
const S3rver = require('@20minutes/s3rver');
const { DUMMY_ACCOUNT } = require('@20minutes/s3rver/lib/models/account');
const FilesystemStore = require('@20minutes/s3rver/lib/stores/filesystem');

// A real store makes an object visible only once its whole body arrived: a PUT that fails or is cut off leaves the
// object as it was (or absent). The fake writes the body straight into the object's file, so an aborted upload
// would leave a partial object; here the body goes to a file of its own and is renamed into place when complete.
let uploads = 0;
FilesystemStore.prototype.putContent = async function putContent(objectPath, content) {
  const partial = `${objectPath}.upload-${process.pid}-${++uploads}`;
  const md5 = crypto.createHash('md5');
  try {
    let size = 0;
    if (Buffer.isBuffer(content)) {
      await fs.promises.writeFile(partial, content);
      md5.update(content);
      size = content.length;
    } else {
      await new Promise((resolve, reject) => {
        const count = new Transform({
          transform(chunk, encoding, callback) {
            md5.update(chunk, encoding);
            size += chunk.length;
            callback(null, chunk);
          },
        });
        pipeline(content, count, fs.createWriteStream(partial), (err) => (err ? reject(err) : resolve()));
      });
    }
    await fs.promises.rename(partial, objectPath);
    return [size, md5.digest('hex')];
  } catch (err) {
    await fs.promises.rm(partial, { force: true });
    throw err;
  }
};

const [port, directory, ...buckets] = process.argv.slice(2);
// A key pair of this run instead of the fake's well-known built-in one, so a wrong secret is really wrong.
DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
DUMMY_ACCOUNT.createKeyPair(process.env.KW_S3_ACCESS_KEY, process.env.KW_S3_SECRET_KEY);

new S3rver({
  address: '127.0.0.1',
  port: Number(port),
  directory,
  silent: true,
  configureBuckets: buckets.map((name) => ({ name })),
})
  .run()
  .then(() => console.log(`s3rver listening on 127.0.0.1:${port}`))
  .catch((err) => {
    console.error(err);
    process.exit(1);
  });
