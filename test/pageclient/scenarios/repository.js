// The repository plugin's plain HTTP routes, called as the page calls them:
// a POST with a JSON body from the page's Origin, answered by one envelope.
'use strict';

const http = require('http');
const { assert, eq } = require('../page.js');

// One request; resolves with the HTTP status and the whole body text.
function call(port, path, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = typeof body === 'string' ? body : JSON.stringify(body);
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        path: `/repository${path}`,
        method: 'POST',
        headers: { Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json', ...headers },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], text: Buffer.concat(chunks).toString() }));
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

async function envelope(port, path, body, headers) {
  const r = await call(port, path, body, headers);
  eq(r.type, 'application/json; charset=utf-8', `content type of ${path}`);
  const j = JSON.parse(r.text);  // a second reply would not parse
  eq(r.status, j.code === 0 ? 200 : 400, `status of ${path}`);
  return j;
}

async function routes({ port, args }) {
  const token = await envelope(port, '/get-token', '');
  eq(token.code, 0, 'token');
  eq((await envelope(port, '/get-token', '')).body, token.body, 'the same token for the whole run');
  const h = { Token: token.body };

  const list = [{ id: 'a', type: 1, dirPath: '/', name: '名前 "q"', keyword: '', data: 'x', updated: 5, created: 1 }];
  // Long enough that the export's random-looking bytes never hold it by chance.
  const password = 'pw-of-the-export-7f3a9c';
  const exp = await envelope(port, '/export', { list, version: 7, password }, h);
  eq(exp.code, 0, 'export');
  assert(!Buffer.from(exp.body, 'base64').includes(password), 'the export holds no password');
  const imp = await envelope(port, '/import', { data: exp.body, password }, h);
  eq(imp.body, { list, version: 7 }, 'import gives the export back');
  const wrong = await envelope(port, '/import', { data: exp.body, password: 'x' }, h);
  assert(wrong.code === 3 && wrong.message.startsWith('Decryption key error:'), `wrong password: ${wrong.message}`);

  const bad = await envelope(port, '/sync', 'x', h);
  eq(bad.code, 3, 'body x');
  assert(bad.message.includes('parse error'), `decoder text: ${bad.message}`);
  eq(bad.body, null, 'no body on failure');

  const source = { type: 'local', encryptKey: 'k', local: { path: args.dir } };
  eq((await envelope(port, '/sync', { list, source }, h)).body, [], 'first sync');
  const second = await envelope(port, '/sync', { list: [], source }, h);
  eq(second.body, list, 'a second page gets the records back');
  eq((await envelope(port, '/del', source, h)).code, 0, 'del');
}

module.exports = { routes };
