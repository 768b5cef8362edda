#!/usr/bin/python3
# An SSH server for the login tests whose keyboard-interactive challenges are
# scripted: user "multi" gets one challenge with two prompts ("code:" shown,
# "pin:" hidden); user "rounds" gets a password round and then a code round.
# Its only host key is ed25519. Usage: kbd_server.py PORT PASSWORD
import asyncio
import sys
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402

PORT = int(sys.argv[1])
PASSWORD = sys.argv[2]


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        self.user = username
        self.round = 0
        return True

    def kbdint_auth_supported(self):
        return True

    def password_auth_supported(self):
        return False

    def public_key_auth_supported(self):
        return False

    def get_kbdint_challenge(self, username, lang, submethods):
        self.round += 1
        if username == "multi":
            return "multi", "two prompts", "", [("code:", True), ("pin:", False)]
        if username == "rounds":
            if self.round == 1:
                return "", "", "", [("Password:", False)]
            return "second", "one-time code", "", [("code:", True)]
        return False

    def validate_kbdint_response(self, username, responses):
        if username == "multi":
            return list(responses) == ["123", "456"]
        if username == "rounds":
            if self.round == 1:
                if list(responses) != [PASSWORD]:
                    return False
                return self.get_kbdint_challenge(username, "", "")
            return list(responses) == ["otp-789-zq"]
        return False


async def main():
    key = asyncssh.generate_private_key("ssh-ed25519")
    await asyncssh.create_server(Server, "127.0.0.1", PORT, server_host_keys=[key])
    print("ready", flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
