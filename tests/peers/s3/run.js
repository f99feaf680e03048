'use strict';
// The S3 fake: @20minutes/s3rver on 127.0.0.1 (plain HTTP, reached only through front.js).
// argv: port, data folder, bucket names...; the test key pair comes from KW_S3_ACCESS_KEY / KW_S3_SECRET_KEY.
const S3rver = require('@20minutes/s3rver');
const { DUMMY_ACCOUNT } = require('@20minutes/s3rver/lib/models/account');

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
