'use strict';
// Conditional front of the S3 fake. The fake ignores If-Match / If-None-Match on writes and deletes; real stores
// answer a failed condition with 412. This front terminates TLS (certificate of the test CA), checks every
// conditional PUT, POST and DELETE against the object's current ETag, and forwards the request unchanged (the Host
// header too, which the presigned signature covers) or answers 412 itself. It logs one JSON line per request, so
// tests can see which requests a client sent (single PUT or multipart, abort after a failure).
// argv: listen port, fake's port, certificate file, key file, log file.
const fs = require('fs');
const http = require('http');
const https = require('https');

const [listenPort, backendPort, certFile, keyFile, logFile] = process.argv.slice(2);
// A fresh connection to the fake for every request: a kept-alive one can be closed by the fake's idle timer just as
// the front sends on it, and the client then got a 502 no real store would give (a loaded machine made it common).
const agent = new http.Agent({ keepAlive: false, maxSockets: 64 });
const log = fs.openSync(logFile, 'a');

// Requests on one object are forwarded one at a time: the fake writes an object's content, its MD5 and its metadata
// as separate files (and copies without a temporary), so a read beside a write could see a new body under the old
// ETag, or half a metadata file (a 500). A real store shows every object whole. It also means two conditional
// writers cannot both pass the same check. A killed client's request still in flight at the fake holds its object
// until the fake answers, so the next client never reads an object mid-write.
const queues = new Map();
function serialized(key, work) {
  const before = queues.get(key) || Promise.resolve();
  const done = before.then(work, work);
  const tail = done.catch(() => {});
  queues.set(key, tail);
  tail.then(() => {
    if (queues.get(key) === tail) queues.delete(key);
  });
  return done;
}

// The object's current ETag, or null when it does not exist. Anonymous HEAD: the fake checks signatures only
// when a request carries one.
function currentEtag(path) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: backendPort, method: 'HEAD', path, agent }, (res) => {
      res.resume();
      if (res.statusCode === 404) resolve(null);
      else if (res.statusCode >= 200 && res.statusCode < 300) resolve(res.headers.etag || null);
      else reject(new Error(`HEAD ${path}: ${res.statusCode}`));
    });
    req.on('error', reject);
    req.end();
  });
}

function listOf(header) {
  return header.split(',').map((s) => s.trim()).filter((s) => s.length > 0);
}

// RFC 9110 evaluation for state-changing methods: strong comparison; "*" matches any current object.
function conditionHolds(headers, etag) {
  const ifMatch = headers['if-match'];
  if (ifMatch !== undefined) {
    if (etag === null) return false;
    const tags = listOf(ifMatch);
    if (!tags.includes('*') && !(etag.startsWith('"') && tags.includes(etag))) return false;
  }
  const ifNoneMatch = headers['if-none-match'];
  if (ifNoneMatch !== undefined && etag !== null) {
    const tags = listOf(ifNoneMatch);
    if (tags.includes('*') || tags.includes(etag)) return false;
  }
  return true;
}

function record(req, status, conditional, reason) {
  const url = new URL(req.url, 'https://front');
  const line = { method: req.method, path: url.pathname, query: [...url.searchParams.keys()].sort(), status };
  if (url.searchParams.has('prefix')) line.prefix = url.searchParams.get('prefix');
  if (conditional) line.condition = { ifMatch: req.headers['if-match'], ifNoneMatch: req.headers['if-none-match'] };
  if (reason) line.reason = reason;
  fs.writeSync(log, JSON.stringify(line) + '\n');
}

function forward(req, res, conditional) {
  return new Promise((resolve) => {
    // A client gone while its request waited for the object gets no answer, and a request that can no longer be
    // read would never end: the object would stay held for good.
    if (req.destroyed) {
      resolve();
      return;
    }
    const up = http.request(
      { host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers: req.headers, agent },
      (ures) => {
        record(req, ures.statusCode, conditional);
        ures.on('end', resolve);
        ures.on('error', resolve);
        ures.on('close', resolve);
        // A client gone before or during the answer: the answer is drained, so the object stays held until the fake
        // has finished with it.
        if (res.destroyed) {
          ures.resume();
          return;
        }
        res.on('close', () => ures.resume());
        res.writeHead(ures.statusCode, ures.headers);
        ures.pipe(res);
      },
    );
    let gone = false;
    up.on('error', (err) => {
      record(req, 502, conditional, gone ? 'client gone' : err.message);
      if (!res.headersSent) res.writeHead(502);
      res.end();
      resolve();
    });
    // A client that goes away in the middle of its body takes the forwarded request with it, so the fake sees the
    // upload fail and keeps nothing of it (run.js: a body becomes the object only once complete).
    req.on('close', () => {
      if (!req.complete) {
        gone = true;
        up.destroy();
      }
    });
    req.pipe(up);
  });
}

function refuse(req, res) {
  record(req, 412, true);
  req.resume();
  const body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>PreconditionFailed</Code>' +
    '<Message>At least one of the pre-conditions you specified did not hold</Message></Error>';
  res.writeHead(412, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
  const conditional = !['GET', 'HEAD'].includes(req.method) &&
    (req.headers['if-match'] !== undefined || req.headers['if-none-match'] !== undefined);
  const path = new URL(req.url, 'https://front').pathname;
  // "/bucket" or "/bucket/": a listing or a bucket request, which holds no object.
  const object = path.indexOf('/', 1) > 0 && path.indexOf('/', 1) < path.length - 1;
  if (!conditional) {
    if (object) serialized(path, () => forward(req, res, false));
    else forward(req, res, false);
    return;
  }
  serialized(path, async () => {
    let etag;
    try {
      etag = await currentEtag(path);
    } catch (err) {
      record(req, 502, true, `HEAD: ${err.message}`);
      req.resume();
      res.writeHead(502);
      res.end();
      return;
    }
    if (!conditionHolds(req.headers, etag)) refuse(req, res);
    else await forward(req, res, true);
  });
});
// Large uploads and long test runs: no overall request limit, idle connections kept a while.
server.requestTimeout = 0;
server.keepAliveTimeout = 30000;
server.listen(Number(listenPort), '127.0.0.1', () => console.log(`front listening on 127.0.0.1:${listenPort}`));
