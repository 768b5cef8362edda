// The file manager ("/remote-control/ftp") as the page speaks to it.
'use strict';

const { eq } = require('../page.js');
const { servedSchemas } = require('../proto.js');

// A listing encoded by the backend (args.bytes, Base64) read with the schema
// the backend serves to the page: args.want holds each file's fields in
// schema order.
async function listingSchema({ port, args }) {
  const served = await servedSchemas(port, ['ssh.proto']);
  const msg = served.decode('proto_model.FilesResponse', Buffer.from(args.bytes, 'base64'));
  const files = (msg.files || []).map((f) => [f.name, f.isDir, f.isLink, f.updatedTime, f.size, f.mode, f.user,
    f.group, f.target, f.url]);
  eq(files, args.want, 'files');
}

module.exports = { listingSchema };
