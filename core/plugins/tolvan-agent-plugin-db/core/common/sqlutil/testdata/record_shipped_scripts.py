#!/usr/bin/env python3
"""Writes shipped_scripts.txt: what PostgreSQL's and MariaDB's own clients
send for each SQL script their servers ship, statement by statement.

Run as root on a machine with the Debian server packages installed:
    python3 record_shipped_scripts.py > shipped_scripts.txt

Two throw-away servers start on loopback in a temporary folder; each script
runs once with `psql -X -f` (log_statement=all, csvlog) or `mariadb --batch
--force` (general log to a table), and the server's log gives the texts.

What the clients themselves change, and so what is taken off the logged
text before it is hashed:
  - psql sends /* */ comments with the statement that follows them (it drops
    -- comments itself); the mariadb client strips comments, also those inside
    /*! */, and drops a line from "--" on at the start of a statement whatever
    follows the dashes. Comments are removed here as the server would read them.
  - runs of blanks become one blank, and the ";" at the end goes (psql sends
    it, mariadb does not).
  - `USE db` reaches the server as the client's own SELECT DATABASE() and an
    Init DB command: the pair is recorded as "USE db".
Each statement is one line: the FNV-1a 64 hash of that text in hex, so the
file stays small; the test hashes its own statements the same way.
"""
import csv
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PG_DIR = "/usr/share/postgresql/15"
PG_BIN = "/usr/lib/postgresql/15/bin"
MY_DIR = "/usr/share/mysql"
PG_SCRIPTS = ["fix-CVE-2024-4317.sql", "information_schema.sql", "snowball_create.sql",
              "system_constraints.sql", "system_functions.sql", "system_views.sql"]
MY_SCRIPTS = ["fill_help_tables.sql", "mysql_performance_tables.sql", "mysql_sys_schema.sql",
              "mysql_system_tables.sql", "mysql_test_data_timezone.sql", "mysql_test_db.sql"]


def strip_comments(s, pg):
    out, i, n = [], 0, len(s)
    while i < n:
        c = s[i]
        if c in "'\"" or (c == "`" and not pg):
            escapes = not pg or (c == "'" and i > 0 and s[i - 1] in "eE" and
                                 (i < 2 or not (s[i - 2].isalnum() or s[i - 2] == "_")))
            j = i + 1
            while j < n:
                if escapes and s[j] == "\\":
                    j += 2
                    continue
                if s[j] == c:
                    if j + 1 < n and s[j + 1] == c:
                        j += 2
                        continue
                    break
                j += 1
            out.append(s[i:j + 1])
            i = j + 1
            continue
        if pg and c == "$":
            m = re.match(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$", s[i:])
            if m and not (i > 0 and (s[i - 1].isalnum() or s[i - 1] == "_")):
                e = s.find(m.group(0), i + len(m.group(0)))
                e = n if e < 0 else e + len(m.group(0))
                out.append(s[i:e])
                i = e
                continue
        if s.startswith("/*", i) and (pg or not re.match(r"/\*M?!", s[i:])):
            depth, j = 1, i + 2
            while j < n and depth:
                if pg and s.startswith("/*", j):
                    depth, j = depth + 1, j + 2
                elif s.startswith("*/", j):
                    depth, j = depth - 1, j + 2
                else:
                    j += 1
            out.append(" ")
            i = j
            continue
        line_comment = (s.startswith("--", i) and (pg or i + 2 >= n or ord(s[i + 2]) <= 32 or s[i + 2] == "\x7f")) or \
            (c == "#" and not pg)
        if line_comment:
            j = s.find("\n", i)
            i = n if j < 0 else j
            out.append(" ")
            continue
        out.append(c)
        i += 1
    return "".join(out)


def normalise(s):
    s = re.sub(r"[ \t\n\r\f\v]+", " ", s).strip(" ")
    while s.endswith(";"):
        s = s[:-1].rstrip(" ")
    return s


def fnv(s):
    h = 0xcbf29ce484222325
    for b in s.encode("utf-8", "surrogateescape"):
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait(cmd):
    for _ in range(300):
        if subprocess.run(cmd, capture_output=True).returncode == 0:
            return
        time.sleep(0.2)
    sys.exit("server did not start: " + " ".join(cmd))


def record_mariadb(root):
    data, tmp, sock = root + "/my", root + "/mytmp", root + "/my.sock"
    os.makedirs(tmp)
    subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=root", "--skip-test-db",
                    "--tmpdir=" + tmp], check=True, capture_output=True)
    server = subprocess.Popen(["mariadbd", "--no-defaults", "--datadir=" + data, "--user=root",
                               "--port=%d" % free_port(), "--bind-address=127.0.0.1", "--socket=" + sock,
                               "--tmpdir=" + tmp, "--log-error=" + root + "/my.err", "--general-log=1",
                               "--log-output=TABLE"])
    client = ["mariadb", "--no-defaults", "-S", sock, "-u", "root"]
    wait(client + ["-e", "SELECT 1"])
    out = {}
    try:
        for name in MY_SCRIPTS:
            client_log = "SET SESSION sql_log_off=1; "
            subprocess.run(client + ["-e", client_log + "TRUNCATE mysql.general_log"], check=True)
            with open(MY_DIR + "/" + name, "rb") as f:
                subprocess.run(client + ["--batch", "--force", "mysql"], stdin=f, capture_output=True)
            rows = subprocess.run(client + ["--batch", "--skip-column-names", "-e", client_log +
                                            "SELECT thread_id, command_type, HEX(argument) FROM mysql.general_log"],
                                  check=True, capture_output=True, text=True).stdout.splitlines()
            rows = [r.split("\t") + [""] * (3 - len(r.split("\t"))) for r in rows]
            thread = next(r[0] for r in rows if r[1] == "Connect")
            stmts = []
            for tid, kind, arg in rows:
                if tid != thread:
                    continue
                text = bytes.fromhex(arg).decode("utf-8", "surrogateescape")
                if kind == "Init DB" and stmts and stmts[-1] == "SELECT DATABASE()":
                    stmts[-1] = "USE " + text
                elif kind == "Query":
                    stmts.append(text)
            out[MY_DIR + "/" + name] = [normalise(strip_comments(s, False)) for s in stmts]
    finally:
        server.terminate()
        server.wait()
    return out


def record_postgres(root):
    pgroot = root + "/pg"
    os.makedirs(pgroot)
    shutil.chown(pgroot, "postgres")
    as_pg = ["su", "postgres", "-s", "/bin/sh", "-c"]
    subprocess.run(as_pg + [PG_BIN + "/initdb -D %s/data -U postgres --auth=trust -E UTF8 --no-locale --no-sync"
                            % pgroot], check=True, capture_output=True)
    port = free_port()
    server = subprocess.Popen(as_pg + ["exec %s/postgres -D %s/data -p %d -k %s -c listen_addresses=127.0.0.1 "
                                       "-c logging_collector=on -c log_destination=csvlog -c log_directory=%s/log "
                                       "-c log_statement=all" % (PG_BIN, pgroot, port, pgroot, pgroot)])
    psql = ["psql", "-X", "-h", "127.0.0.1", "-p", str(port), "-U", "postgres", "-d", "postgres"]
    wait(psql + ["-c", "SELECT 1"])
    try:
        for name in PG_SCRIPTS:
            env = dict(os.environ, PGAPPNAME="record_" + name)
            subprocess.run(psql + ["-f", PG_DIR + "/" + name], env=env, capture_output=True)
        time.sleep(1)
    finally:
        server.terminate()
        server.wait()
    out = {PG_DIR + "/" + n: [] for n in PG_SCRIPTS}
    for fn in sorted(glob.glob(pgroot + "/log/*.csv")):
        with open(fn, newline="", encoding="utf-8", errors="surrogateescape") as f:
            for r in csv.reader(f):
                if r[22].startswith("record_") and r[11] == "LOG" and r[13].startswith("statement: "):
                    out[PG_DIR + "/" + r[22][len("record_"):]].append(
                        normalise(strip_comments(r[13][len("statement: "):], True)))
    return out


def main():
    root = tempfile.mkdtemp(prefix="record-shipped-")
    os.chmod(root, 0o755)
    try:
        texts = record_postgres(root)
        texts.update(record_mariadb(root))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for path, stmts in texts.items():
        print("file %s %d %d" % (path, os.path.getsize(path), len(stmts)))
        for s in stmts:
            print(fnv(s))


if __name__ == "__main__":
    main()
