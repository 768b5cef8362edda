// The reference of the RPC benchmark: the same echo endpoint written with
// Node's ws package. Prints its port; serves until standard input ends.
'use strict';

const WebSocket = require('ws');
const { transform, encode, decode } = require('../../../../../test/pageclient/protocol.js');

const wss = new WebSocket.Server({ host: '127.0.0.1', port: 0, perMessageDeflate: { threshold: 0 } }, () => {
  console.log(wss.address().port);
});
wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    const p = decode(transform(data));
    if (p.method === 'echo' || p.method === 'ChannelOpen' || p.method === 'ChannelSend') {
      ws.send(transform(encode(p.method, p.id, p.payload)), { binary: true });
    }
  });
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
