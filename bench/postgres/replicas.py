"""Figures for PostgreSQL beyond one server, measured on throw-away clusters
(tests/pgcluster.py) and reported, not checked:

- failover: from SIGKILL of the primary to the first commit a writer gets
  through on the new primary (a DSN that lists every server,
  target_session_attrs=read-write), with the promotion's own share; once for
  a writer that connects anew itself, once for one that only borrows from a
  ConnectionPool;
- point queries by primary key through pgbouncer (transaction pooling)
  against a direct connection, one client;
- read throughput of 4 client threads on the primary alone against the
  primary and two streaming standbys (thread i reads from server i mod 3).

The two sides of each comparison take turns (--rounds, default 3); each
ratio is the median (min–max) of the rounds' ratios.

    tools/dev python bench/postgres/replicas.py [--seconds 3] [--failovers 3] [--rounds 3]
"""
import argparse
import statistics
import sys
import threading
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(BENCH.parent / "tests"), str(BENCH)]
import pgcluster  # noqa: E402
import timing  # noqa: E402

import pyqivrexdb  # noqa: E402
from pyqivrexdb import dbapi  # noqa: E402
from pyqivrexdb.pool import ConnectionPool  # noqa: E402

ROWS = 10_000


def fill(dsn):
    with dbapi.connect(dsn) as c:
        c.execute("create table if not exists p(id integer primary key, name varchar(20))")
        c.execute("delete from p")
        c.addrecords("p", [[k, f"name {k}"] for k in range(ROWS)])


def point_queries(dsn, seconds, stop_at=None):
    """Point queries by primary key on one connection (the core face, whose
    literals make a shared prepared statement where the server allows)."""
    conn = pyqivrexdb.connect(dsn)
    cur = conn.cursor()
    done, end, k = 0, stop_at or time.monotonic() + seconds, 0
    while time.monotonic() < end:
        for _ in range(100):
            k = (k * 7919 + 1) % ROWS
            cur.execute(f"select name from p where id = {k}")
            cur.fetchall()
        done += 100
    conn.close()
    return done


def threaded(dsns, seconds):
    counts = [0] * len(dsns)
    end = time.monotonic() + seconds

    def run(i):
        try:
            counts[i] = point_queries(dsns[i], seconds, end)
        except pyqivrexdb.Error as e:
            print(f"thread {i} ({dsns[i]}): {e.server_text or e}")
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(dsns))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / seconds


def own_writer(dsn, stop, commits, failures):
    """Connects anew itself after any failure."""
    conn, k = None, 0
    while not stop.is_set():
        begun = time.monotonic()
        try:
            conn = conn or dbapi.connect(dsn)
            conn.execute("insert into w values (?)", (k,))
            at = time.monotonic()
            conn.commit()
            commits.append((begun, at, time.monotonic()))
        except dbapi.OperationalError:
            failures.append(time.monotonic())
            if conn is not None:
                conn.close()
            conn = None
            time.sleep(0.005)
        k += 1
    if conn is not None:
        conn.close()


def pool_writer(dsn, stop, commits, failures):
    """Borrows from a pool and does nothing about failures but go on."""
    with ConnectionPool(dsn, min_size=2, max_size=2, timeout=60) as pool:
        k = 0
        while not stop.is_set():
            begun = time.monotonic()
            try:
                with pool.connection() as conn:
                    conn.execute("insert into w values (?)", (k,))
                    at = time.monotonic()
                commits.append((begun, at, time.monotonic()))
            except dbapi.OperationalError:
                failures.append(time.monotonic())
            k += 1


def failover_times(rs, failovers, writer):
    """Per failover: seconds from the kill to the first commit, to the end
    of the promotion, and to that transaction's insert on the new primary
    (the rest is its commit's wait for a synchronous standby)."""
    dsn = rs.dsn(target_session_attrs="read-write", connect_timeout=5)
    with dbapi.connect(dsn) as c:
        c.execute("create table if not exists w(k integer)")
    times, stop = [], threading.Event()
    # (begun, insert done, commit done) of each transaction that committed;
    # when each one that failed did: the first after a kill marks the end of
    # the old primary for the writer.
    commits, failures = [(0.0, 0.0, 0.0)], []
    t = threading.Thread(target=writer, args=(dsn, stop, commits, failures))
    t.start()
    try:
        for _ in range(failovers):
            time.sleep(1)
            killed = time.monotonic()
            promotion = rs.failover()
            while not (failures and failures[-1] >= killed and commits[-1][0] >= failures[-1]):
                time.sleep(0.005)
            failed = next(f for f in failures if f >= killed)
            _, at, done = next(c for c in commits if c[0] >= failed)
            times.append((done - killed, promotion, at - killed))
    finally:
        stop.set()
        t.join()
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--failovers", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    rs = pgcluster.ReplicaSet(standbys=2).start()
    try:
        for name, writer in (("own connection", own_writer), ("through the pool", pool_writer)):
            times = failover_times(rs, a.failovers, writer)
            print(f"kill to first commit on the new primary, {name}: "
                  + ", ".join(f"{w:.2f} s (promotion {p:.2f} s, first insert {s:.2f} s)"
                              for w, p, s in times)
                  + f"; median {statistics.median(w for w, _, _ in times):.2f} s")
        primary = rs.primary
        fill(f"postgresql://{pgcluster.USER}:{pgcluster.PASSWORD}@127.0.0.1:{primary.port}/{pgcluster.USER}")
        time.sleep(1)  # the standbys catch up
        direct = primary.dsn()
        bouncer = pgcluster.Bouncer(primary).start()
        try:
            dsns = {"direct": direct, "bouncer": bouncer.dsn()}
            rates = timing.interleave(dsns, a.rounds, lambda side: point_queries(dsns[side], a.seconds) / a.seconds)
            d, b = (timing.spread(rates, side, key=None).median for side in dsns)
            print(f"point queries, one client: direct {d:,.0f}/s, through pgbouncer {b:,.0f}/s"
                  f" ({timing.ratio(rates, 'bouncer', 'direct', key=None)}x)")
        finally:
            bouncer.stop()
        servers = {"alone": [direct] * 4, "spread": [n.dsn() for n in (rs.nodes * 2)[:4]]}
        rates = timing.interleave(servers, a.rounds, lambda side: threaded(servers[side], a.seconds))
        alone, spread = (timing.spread(rates, side, key=None).median for side in servers)
        print(f"point queries, 4 threads: primary alone {alone:,.0f}/s, primary + 2 standbys {spread:,.0f}/s"
              f" ({timing.ratio(rates, 'spread', 'alone', key=None)}x)")
    finally:
        rs.remove()


if __name__ == "__main__":
    main()
