#!/usr/bin/python3
# An SSH server whose SFTP listing of any folder named "hostile" adds names
# that climb out of a download's folder ("../../evil", "d/../../x",
# "/etc/x", "..\..\win") beside what the folder really holds. Password
# login for any user; its only host key is ed25519.
# Usage: hostile_sftp.py PORT PASSWORD
import asyncio
import os
import sys
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402

PORT = int(sys.argv[1])
PASSWORD = sys.argv[2]
HOSTILE = [b"../../evil", b"d/../../x", b"/etc/x", b"..\\..\\win"]


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return password == PASSWORD


class Files(asyncssh.SFTPServer):
    def listdir(self, path):
        names = super().listdir(path)
        if os.path.basename(path.rstrip(b"/")) != b"hostile":
            return names
        real = [n for n in names if n not in (b".", b"..")]
        attrs = asyncssh.SFTPAttrs.from_local(os.stat(os.path.join(path, real[0])))
        return names + [asyncssh.SFTPName(n, attrs=attrs) for n in HOSTILE]


async def main():
    key = asyncssh.generate_private_key("ssh-ed25519")
    await asyncssh.create_server(Server, "127.0.0.1", PORT, server_host_keys=[key], sftp_factory=Files)
    print("ready", flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
