"""A primary with two streaming standbys behind one DSN that lists them all:
libpq's choice of server by target_session_attrs, an error that names every
server tried, and failovers under a stream of transactions that lose
nothing and report nothing wrongly."""
import itertools
import os
import threading
import time

import pytest

from pyqivrexdb import dbapi

TRANSACTIONS, FAILOVERS = 1000, 3


@pytest.fixture(scope="module")
def replicas():
    import pgcluster
    if not pgcluster.bindir():
        why = "PostgreSQL's server programs (initdb) are not installed; tools/setup installs them"
        if os.environ.get("CI") == "true":
            pytest.fail("CI must run the failover tests: " + why)
        pytest.skip(why)
    rs = pgcluster.ReplicaSet(standbys=2).start()
    yield rs
    rs.remove()


def server_of(dsn):
    with dbapi.connect(dsn, autocommit=True) as c:
        port, standby = c.execute("select inet_server_port(), pg_is_in_recovery()").fetchone()
        return port, bool(standby)


@pytest.mark.parametrize("attrs, standby", [
    ("read-write", False), ("primary", False),
    ("read-only", True), ("standby", True), ("prefer-standby", True),
    ("any", None),
])
def test_target_session_attrs_pick_the_server(replicas, attrs, standby):
    port, in_recovery = server_of(replicas.dsn(target_session_attrs=attrs))
    if standby is not None:
        assert in_recovery is standby
        assert (port == replicas.primary.port) is (not standby)


def test_a_dead_host_first_in_the_list_is_passed_over(replicas):
    import pgcluster
    dead = pgcluster.free_port()
    dsn = replicas.dsn(target_session_attrs="read-write").replace("@", f"@127.0.0.1:{dead},", 1)
    assert server_of(dsn) == (replicas.primary.port, False)


def test_the_error_names_every_host_tried_and_why(replicas):
    import pgcluster
    dead = pgcluster.free_port()
    standbys = [n.port for n in replicas.standbys]
    hosts = ",".join(f"127.0.0.1:{p}" for p in [dead] + standbys)
    dsn = f"postgresql://{pgcluster.USER}:{pgcluster.PASSWORD}@{hosts}/qx?target_session_attrs=read-write"
    with pytest.raises(dbapi.OperationalError) as e:
        dbapi.connect(dsn)
    text = str(e.value)
    for port in [dead] + standbys:
        assert f'port {port}' in text, text
    assert "refused" in text and "read-only" in text, text
    assert pgcluster.PASSWORD not in text


def test_the_connect_timeout_bounds_a_host_that_never_answers(replicas):
    import socket
    # A listener that never accepts: the log-on waits on it until the timeout.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(0)
        filler = socket.create_connection(silent.getsockname())  # fills the backlog
        port = silent.getsockname()[1]
        dsn = replicas.dsn(target_session_attrs="read-write", connect_timeout=2).replace(
            "@", f"@127.0.0.1:{port},", 1)
        start = time.monotonic()
        assert server_of(dsn) == (replicas.primary.port, False)
        assert time.monotonic() - start < 8
        filler.close()


def streaming_standbys(replicas, wait=20):
    deadline = time.monotonic() + wait
    while True:
        n = int(replicas.primary.psql("select count(*) from pg_stat_replication where state = 'streaming'"))
        if n == len(replicas.standbys) or time.monotonic() > deadline:
            return n
        time.sleep(0.1)


class Stream:
    """Transactions one after another, each inserting its own number, through
    a connection made anew after any failure; what the driver said of each."""

    def __init__(self, dsn, before=lambda k: None):
        self.dsn, self.done, self.outcome, self.before = dsn, 0, {}, before
        self.first_write_after = []  # seconds from a failure to the next commit

    def connect(self):
        deadline = time.monotonic() + 60
        while True:
            try:
                return dbapi.connect(self.dsn)
            except dbapi.OperationalError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def run(self, count):
        conn, failed_at = None, None
        for k in range(count):
            self.before(k)
            try:
                if conn is None:
                    conn = self.connect()
                conn.execute("insert into t values (?)", (k,))
                conn.commit()
                self.outcome[k] = "committed"
                if failed_at is not None:
                    self.first_write_after.append(time.monotonic() - failed_at)
                    failed_at = None
            except dbapi.CommitOutcomeUnknown:
                self.outcome[k] = "unknown"
            except dbapi.OperationalError:
                self.outcome[k] = "failed"
            if self.outcome[k] != "committed":
                failed_at = failed_at or time.monotonic()
                conn.close()  # succeeds whatever became of the server
                conn = None
            self.done = k + 1
        if conn is not None:
            conn.close()


def test_failovers_during_a_stream_of_transactions_lose_nothing(replicas):
    dsn = replicas.dsn(target_session_attrs="read-write", connect_timeout=5)
    with dbapi.connect(dsn) as c:
        c.execute("create table t(k integer primary key)")
    # The manager kills the primary once the stream passes each mark; the
    # stream waits a little after it until that failover is over, so all of
    # them land inside it however fast it runs.
    marks = [at * TRANSACTIONS // (FAILOVERS + 1) for at in range(1, FAILOVERS + 1)]
    over = [threading.Event() for _ in marks]
    promotions = []

    def before(k):
        for mark, done in zip(marks, over):
            if k == mark + 50:
                assert done.wait(60), "a failover did not finish"

    stream = Stream(dsn, before)

    def fail_over():
        for mark, done in zip(marks, over):
            while stream.done < mark:
                time.sleep(0.001)
            promotions.append(replicas.failover())
            done.set()

    manager = threading.Thread(target=fail_over)
    manager.start()
    try:
        stream.run(TRANSACTIONS)
    finally:
        for done in over:
            done.set()
        manager.join()
    assert len(promotions) == FAILOVERS
    assert streaming_standbys(replicas) == 2
    with dbapi.connect(dsn) as c:
        present = {k for (k,) in c.execute("select k from t").fetchall()}
    wrong = {k: v for k, v in stream.outcome.items()
             if (v == "committed" and k not in present) or (v == "failed" and k in present)}
    assert not wrong
    counts = {v: sum(1 for o in stream.outcome.values() if o == v) for v in ("committed", "failed", "unknown")}
    assert counts["failed"] + counts["unknown"] >= FAILOVERS  # each failover was seen
    print(f"\n{counts}; promotion {[round(p, 2) for p in promotions]} s; "
          f"failure to next commit {[round(s, 2) for s in stream.first_write_after]} s")


def test_the_pool_drops_dead_connections_and_follows_the_new_primary(replicas):
    from pyqivrexdb.pool import ConnectionPool
    dsn = replicas.dsn(target_session_attrs="read-write", connect_timeout=5)
    with dbapi.connect(dsn) as c:
        c.execute("create table p(k integer primary key)")
    mark, tail, threads = 100, 100, 2
    outcome, started = {}, threading.Event()
    over = threading.Event()
    after = set()  # transactions begun once the failover was over
    counter = itertools.count()
    lock = threading.Lock()

    def work():
        while True:
            with lock:
                k = next(counter)
                if len(after) >= tail:
                    return
                if over.is_set():
                    after.add(k)
            if k == mark:
                started.set()
            try:
                with pool.connection() as conn:
                    conn.execute("insert into p values (?)", (k,))
                outcome[k] = "committed"
            except dbapi.CommitOutcomeUnknown:
                outcome[k] = "unknown"
            except dbapi.OperationalError:
                outcome[k] = "failed"

    # Idle connections beyond what the threads use die with the primary too.
    with ConnectionPool(dsn, min_size=threads + 2, max_size=threads + 2, timeout=60) as pool:
        workers = [threading.Thread(target=work) for _ in range(threads)]
        for w in workers:
            w.start()
        assert started.wait(60)
        replicas.failover()
        over.set()
        for w in workers:
            w.join()
        stats = pool.get_stats()
        with pool.connection() as conn:
            port, standby = conn.execute("select inet_server_port(), pg_is_in_recovery()").fetchone()
            present = {k for (k,) in conn.execute("select k from p").fetchall()}
    assert (port, standby) == (replicas.primary.port, False)
    wrong = {k: v for k, v in outcome.items()
             if (v == "committed" and k not in present) or (v == "failed" and k in present)}
    assert not wrong
    # Only what was under way when the primary died may fail: no dead
    # connection is lent afterwards, and nothing waits on the caller.
    assert sum(v != "committed" for v in outcome.values()) <= threads
    assert after and all(outcome[k] == "committed" for k in after)
    assert stats["connections_lost"] >= 1 and stats["pool_size"] <= threads + 2


@pytest.fixture
def replay_paused(replicas):
    """The standbys receive WAL but replay none of it."""
    for n in replicas.standbys:
        n.psql("select pg_wal_replay_pause()")
    yield
    for n in replicas.standbys:
        n.psql("select pg_wal_replay_resume()")


def test_reads_go_to_a_standby_and_skip_one_too_far_behind(replicas, replay_paused):
    from pyqivrexdb.pool import ConnectionPool

    def reader_is_standby():
        with pool.connection(read_only=True) as conn:
            return conn.execute("select pg_is_in_recovery()").fetchone()[0]

    dsn = replicas.dsn(target_session_attrs="read-write")
    with ConnectionPool(dsn, max_size=1, read_size=1, max_lag=0.5) as pool:
        assert reader_is_standby()  # nothing new to replay: no lag
        with pool.connection() as conn:
            assert not conn.execute("select pg_is_in_recovery()").fetchone()[0]
            conn.execute("create table if not exists lag(k integer)")
            conn.execute("insert into lag values (1)")
        time.sleep(1)
        assert not reader_is_standby()  # the primary instead
        for n in replicas.standbys:
            n.psql("select pg_wal_replay_resume()")
        deadline = time.monotonic() + 10
        while not reader_is_standby():
            assert time.monotonic() < deadline, "the standby never came back"
            time.sleep(0.1)


def test_reads_fall_back_to_the_primary_when_no_standby_answers(replicas):
    from pyqivrexdb.pool import ConnectionPool
    import pgcluster
    dsn = (f"postgresql://{pgcluster.USER}:{pgcluster.PASSWORD}@127.0.0.1:{pgcluster.free_port()},"
           f"127.0.0.1:{replicas.primary.port}/qx?target_session_attrs=read-write")
    with ConnectionPool(dsn, max_size=1, read_size=1) as pool:
        with pool.connection(read_only=True) as conn:
            assert conn.execute("select inet_server_port()").fetchone()[0] == replicas.primary.port


def test_the_async_pool_reads_on_a_standby(replicas):
    import asyncio
    from pyqivrexdb.pool import AsyncConnectionPool

    async def in_recovery(pool, read_only):
        async with pool.connection(read_only=read_only) as conn:
            return (await (await conn.execute("select pg_is_in_recovery()")).fetchall())[0][0]

    async def main():
        async with AsyncConnectionPool(replicas.dsn(target_session_attrs="read-write"),
                                       max_size=1, read_size=1) as pool:
            return [await in_recovery(pool, r) for r in (True, False, True)]
    assert asyncio.run(main()) == [True, False, True]
