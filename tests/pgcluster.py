"""A throw-away PostgreSQL cluster for the tests and the benchmark.

`Cluster().start()` runs initdb in a fresh temporary folder and starts a
server on a free loopback port (and a Unix socket in that folder); `stop()`
stops it and removes the folder. initdb refuses to run as root, so as root the
cluster belongs to the unprivileged user `postgres` (Debian's package makes
it). Logins over TCP take a password (scram-sha-256); the socket trusts.

    python tests/pgcluster.py     # starts one, prints its DSN, stops on Enter
"""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

USER, PASSWORD = "qx", "qx-secret"


def bindir():
    """The folder of initdb and pg_ctl, or None when PostgreSQL is not installed."""
    for path in [os.environ.get("QX_PG_BINDIR", "")] + sorted(
            (os.path.join("/usr/lib/postgresql", v, "bin") for v in _listdir("/usr/lib/postgresql")), reverse=True):
        if path and os.path.exists(os.path.join(path, "initdb")):
            return path
    found = shutil.which("initdb")
    return os.path.dirname(found) if found else None


def _listdir(path):
    try:
        return os.listdir(path)
    except OSError:
        return []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    def __init__(self):
        self.bin = bindir()
        self.dir = self.port = None
        self.owner = None

    # ---- running the server's tools as its owner ----
    def _run(self, *args, check=True, timeout=120):
        cmd = [os.path.join(self.bin, args[0])] + list(args[1:])
        if self.owner is not None:
            uid, gid = self.owner

            def demote():
                os.setgid(gid)
                os.setuid(uid)
            pre = demote
        else:
            pre = None
        # The server's programs run without a sanitizer runtime a test run preloads.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        return subprocess.run(cmd, preexec_fn=pre, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, check=check, timeout=timeout, cwd=self.dir, env=env)

    def start(self):
        if not self.bin:
            raise RuntimeError("PostgreSQL's server programs (initdb, pg_ctl) are not installed")
        self.dir = tempfile.mkdtemp(prefix="qx-pg-")
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            self.owner = (pw.pw_uid, pw.pw_gid)
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
        os.chmod(self.dir, 0o755)
        pwfile = os.path.join(self.dir, "pw")
        with open(pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        if self.owner:
            os.chown(pwfile, *self.owner)
        self._run("initdb", "-D", self.data, "-U", USER, "--pwfile", pwfile, "--auth-local=trust",
                  "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync")
        self.port = free_port()
        self.boot()
        self.psql(f"create database {USER}", database="postgres")
        return self

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    def boot(self):
        # fsync off: a killed server process loses nothing the kernel has
        # (commits still wait for their WAL write), only a machine crash would.
        opts = (f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 -c fsync=off "
                "-c full_page_writes=off -c max_connections=60")
        self._run("pg_ctl", "-D", self.data, "-o", opts, "-l", os.path.join(self.dir, "log"), "-w", "-t", "60",
                  "start")
        self.wait()

    def wait(self, seconds=60):
        """Until the server takes connections (after a start or a crash)."""
        end = time.time() + seconds
        while True:
            r = self._run("pg_isready", "-h", "127.0.0.1", "-p", str(self.port), "-t", "5", check=False)
            if r.returncode == 0:
                return
            if time.time() > end:
                raise RuntimeError("the PostgreSQL server does not come back: " + r.stdout)
            time.sleep(0.2)

    def stop(self, mode="fast"):
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "stop", check=False)

    def restart(self):
        self.stop()
        self.boot()

    def remove(self):
        if self.dir:
            self.stop("immediate")
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def dsn(self, database=USER, **params):
        query = "&".join(f"{k}={v}" for k, v in params.items())
        return f"postgresql://{USER}:{PASSWORD}@127.0.0.1:{self.port}/{database}" + ("?" + query if query else "")

    def psql(self, sql, database=USER):
        return self._run("psql", "-h", self.dir, "-p", str(self.port), "-U", USER, "-d", database, "-v",
                         "ON_ERROR_STOP=1", "-Atc", sql).stdout


if __name__ == "__main__":
    c = Cluster().start()
    try:
        print(c.dsn(), flush=True)
        signal.signal(signal.SIGTERM, lambda *a: (_ for _ in ()).throw(KeyboardInterrupt))
        input()
    except (KeyboardInterrupt, EOFError):
        pass
    finally:
        c.remove()
