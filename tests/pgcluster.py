"""A throw-away PostgreSQL cluster for the tests and the benchmark.

`Cluster().start()` runs initdb in a fresh temporary folder and starts a
server on a free loopback port (and a Unix socket in that folder); `stop()`
stops it and removes the folder. initdb refuses to run as root, so as root the
cluster belongs to the unprivileged user `postgres` (Debian's package makes
it). Logins over TCP take a password (scram-sha-256); the socket trusts.

    python tests/pgcluster.py     # starts one, prints its DSN, stops on Enter

`ReplicaSet` is a primary with streaming standbys, each a Cluster on a port
of its own that it keeps through failovers, so one DSN lists them all.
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
        self.settings = {}  # more -c settings for the server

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

    def _make_dir(self):
        if not self.bin:
            raise RuntimeError("PostgreSQL's server programs (initdb, pg_ctl) are not installed")
        self.dir = tempfile.mkdtemp(prefix="qx-pg-")
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            self.owner = (pw.pw_uid, pw.pw_gid)
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
        os.chmod(self.dir, 0o755)

    def start(self):
        self._make_dir()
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
        opts += "".join(f" -c {k}={v}" for k, v in self.settings.items())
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

    # ---- replication ----
    def conninfo(self):
        return f"host=127.0.0.1 port={self.port} user={USER} password={PASSWORD}"

    def follow(self, primary, fresh):
        """Becomes a streaming standby of `primary`: a copy of it made anew
        when `fresh` (the node's old data is dropped), else the same data
        pointed at it (the server reads the setting again)."""
        if fresh:
            if not self.dir:
                self._make_dir()
                self.port = free_port()
            else:
                self.stop("immediate")
                shutil.rmtree(self.data, ignore_errors=True)
            self._run("pg_basebackup", "-D", self.data, "-R", "-X", "stream", "-c", "fast",
                      "-d", primary.conninfo())
        # Every node names itself alike: any of them may be the synchronous one.
        auto = os.path.join(self.data, "postgresql.auto.conf")
        with open(auto) as f:
            lines = [ln for ln in f if not ln.startswith("primary_conninfo")]
        lines.append(f"primary_conninfo = '{primary.conninfo()} application_name=node'\n")
        with open(auto, "w") as f:  # the file keeps its owner
            f.writelines(lines)
        if fresh:
            self.boot()
        else:
            self._run("pg_ctl", "-D", self.data, "reload")

    def kill(self):
        """SIGKILL to the server and every process of it, as a machine that dies."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            pid = int(f.readline())
        children = [int(d) for d in _listdir("/proc") if d.isdigit() and _ppid(d) == pid]
        for p in [pid] + children:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def received(self):
        """Bytes of WAL a standby has received and flushed."""
        out = self.psql("select pg_wal_lsn_diff(coalesce(pg_last_wal_receive_lsn(), '0/0'), '0/0')")
        return float(out.strip() or 0)

    def promote(self):
        self._run("pg_ctl", "-D", self.data, "-w", "-t", "60", "promote")


def _ppid(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


class ReplicaSet:
    """A primary and `standbys` streaming standbys. A commit waits until one
    standby has flushed it (synchronous_standby_names '*'), so the standby
    furthest along has every commit that was acknowledged, and a failover
    that promotes it loses none."""

    # A standby pointed at a new primary reads WAL from before the promotion:
    # kept, though a copy for the old primary checkpoints in between.
    SETTINGS = {"wal_retrieve_retry_interval": "100ms", "wal_receiver_status_interval": "1s",
                "wal_keep_size": "128MB"}

    def __init__(self, standbys=2):
        self.nodes = [Cluster() for _ in range(standbys + 1)]
        for n in self.nodes:
            n.settings = dict(self.SETTINGS)
        self.primary = self.nodes[0]

    def start(self):
        self.primary.start()
        self.primary.psql("alter system set synchronous_standby_names = '*'")
        self.primary._run("pg_ctl", "-D", self.primary.data, "reload")
        for n in self.nodes[1:]:
            n.follow(self.primary, fresh=True)
        return self

    def remove(self):
        for n in self.nodes:
            n.remove()

    @property
    def standbys(self):
        return [n for n in self.nodes if n is not self.primary]

    def dsn(self, database=USER, **params):
        hosts = ",".join(f"127.0.0.1:{n.port}" for n in self.nodes)
        query = "&".join(f"{k}={v}" for k, v in params.items())
        return f"postgresql://{USER}:{PASSWORD}@{hosts}/{database}" + ("?" + query if query else "")

    def failover(self):
        """Kills the primary, promotes the standby furthest along, points the
        other standbys at it and makes the old primary a standby again.
        Returns the seconds from the kill to the end of the promotion."""
        start = time.monotonic()
        self.primary.kill()
        old, chosen = self.primary, max(self.standbys, key=Cluster.received)
        chosen.promote()
        promoted = time.monotonic() - start
        self.primary = chosen
        for n in sorted(self.standbys, key=lambda n: n is old):
            n.follow(chosen, fresh=n is old)
        return promoted


class Bouncer:
    """pgbouncer in front of a Cluster, pooling by transaction: each
    transaction may run on another server session."""

    def __init__(self, cluster, pool_mode="transaction", pool_size=4):
        self.cluster, self.pool_mode, self.pool_size = cluster, pool_mode, pool_size
        self.port = self.proc = None

    def start(self):
        exe = shutil.which("pgbouncer") or "/usr/sbin/pgbouncer"
        if not os.path.exists(exe):
            raise RuntimeError("pgbouncer is not installed (tools/setup installs it)")
        c = self.cluster
        self.port = free_port()
        ini, users = os.path.join(c.dir, "pgbouncer.ini"), os.path.join(c.dir, "users.txt")
        with open(users, "w") as f:
            f.write(f'"{USER}" "{PASSWORD}"\n')
        with open(ini, "w") as f:
            f.write(f"""[databases]
* = host=127.0.0.1 port={c.port}
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {self.port}
unix_socket_dir =
auth_type = scram-sha-256
auth_file = {users}
pool_mode = {self.pool_mode}
default_pool_size = {self.pool_size}
max_client_conn = 200
logfile = {os.path.join(c.dir, "pgbouncer.log")}
""")
        for path in (ini, users):
            if c.owner:
                os.chown(path, *c.owner)
        pre = None
        if c.owner:
            uid, gid = c.owner

            def pre():
                os.setgid(gid)
                os.setuid(uid)
        self.proc = subprocess.Popen([exe, ini], preexec_fn=pre, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    raise RuntimeError("pgbouncer did not start; see " + os.path.join(c.dir, "pgbouncer.log"))
                time.sleep(0.05)

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None

    def dsn(self, database=USER, **params):
        query = "&".join(f"{k}={v}" for k, v in params.items())
        return f"postgresql://{USER}:{PASSWORD}@127.0.0.1:{self.port}/{database}" + ("?" + query if query else "")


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
