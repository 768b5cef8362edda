#!/usr/bin/python3
# An SSH server whose commands end without saying how: every exec prints a
# line, waits a moment and closes the channel with no exit status or signal.
# Password login with the given password, any user. Usage:
# nostatus_server.py PORT PASSWORD
import asyncio
import sys
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402

PORT = int(sys.argv[1])
PASSWORD = sys.argv[2]


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return password == PASSWORD

    def session_requested(self):
        return Session()


class Session(asyncssh.SSHServerSession):
    def connection_made(self, chan):
        self.chan = chan

    def shell_requested(self):
        return True

    def exec_requested(self, command):
        return True

    def session_started(self):
        self.chan.write("partial\n")
        asyncio.get_event_loop().call_later(0.3, self.chan.close)


async def main():
    key = asyncssh.generate_private_key("ssh-ed25519")
    await asyncssh.create_server(Server, "127.0.0.1", PORT, server_host_keys=[key])
    print("ready", flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
