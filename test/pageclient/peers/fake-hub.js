// A stand-in for Docker Hub in front of a real registry, on Node's own https
// module: the Bearer challenge and its token endpoint, manifests relayed,
// blobs sent by 307 to a storage path that records any Authorization it gets.
// Control routes under /control/ count what was asked and corrupt blobs.
//
//   node fake-hub.js <registry base URL> <cert file> <key file> <port file>
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const [upstream, certFile, keyFile, portFile] = process.argv.slice(2);
let port = 0;
const stats = { tokenRequests: 0, blobFetches: {}, manifestFetches: 0, storageAuth: [] };
const corrupt = new Set();
const tokens = new Set();

function relay(path, headers, res, mangle) {
  const req = http.get(upstream + path, { headers }, (up) => {
    const out = {};
    for (const h of ['content-type', 'content-length', 'docker-content-digest']) {
      if (up.headers[h]) out[h] = up.headers[h];
    }
    res.writeHead(up.statusCode, out);
    let first = true;
    up.on('data', (chunk) => {
      if (mangle && first) {
        chunk = Buffer.from(chunk);
        chunk[0] ^= 0xff;
      }
      first = false;
      res.write(chunk);
    });
    up.on('end', () => res.end());
  });
  req.on('error', (e) => {
    res.writeHead(502);
    res.end(String(e));
  });
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  const path = url.pathname;
  if (path === '/control/stats') {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify(stats));
  }
  if (path === '/control/corrupt') {
    corrupt.add(url.searchParams.get('digest'));
    return res.end('ok');
  }
  if (path === '/control/heal') {
    corrupt.clear();
    return res.end('ok');
  }
  if (path === '/token') {
    stats.tokenRequests++;
    const scope = url.searchParams.get('scope') || '';
    const token = 'tok-' + stats.tokenRequests + '-' + scope;
    tokens.add(token);
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify({ token, expires_in: 300, issued_at: new Date().toISOString() }));
  }
  const storage = path.match(/^\/storage\/(.+)\/(sha256:[0-9a-f]{64})$/);
  if (storage) {
    if (req.headers.authorization) stats.storageAuth.push(req.headers.authorization);
    return relay('/v2/' + storage[1] + '/blobs/' + storage[2], {}, res, corrupt.has(storage[2]));
  }
  const m = path.match(/^\/v2\/(.+)\/(manifests|blobs)\/([^/]+)$/);
  if (!m) {
    res.writeHead(404);
    return res.end();
  }
  const [, name, kind, ref] = m;
  const auth = req.headers.authorization || '';
  if (!auth.startsWith('Bearer ') || !tokens.has(auth.slice(7))) {
    res.writeHead(401, {
      'content-type': 'application/json',
      'www-authenticate': `Bearer realm="https://127.0.0.1:${port}/token",service="fake-hub",scope="repository:${name}:pull"`,
    });
    return res.end('{"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]}');
  }
  if (kind === 'blobs') {
    stats.blobFetches[ref] = (stats.blobFetches[ref] || 0) + 1;
    res.writeHead(307, { location: '/storage/' + name + '/' + ref });
    return res.end();
  }
  stats.manifestFetches++;
  relay(path, { accept: req.headers.accept || '' }, res, false);
});
server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  fs.writeFileSync(portFile + '.tmp', String(port));
  fs.renameSync(portFile + '.tmp', portFile);
});
