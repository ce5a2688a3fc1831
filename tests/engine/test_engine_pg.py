"""The PostgreSQL backend's own behaviour: logging on, the server's column
types, notices and notifications, information, and a server that fails."""
import datetime
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

import pyqivrexdb
from pyqivrexdb.errors import DatabaseError, ProgrammingError

import pgcluster
from conftest import interrupting

HERE = os.path.dirname(__file__)  # away from the source tree: the built package is found


@pytest.fixture
def dsn(pg_cluster):
    from conftest import pg_dsn
    return pg_dsn(pg_cluster)


@pytest.fixture
def conn(dsn):
    c = pyqivrexdb.connect(dsn)
    yield c
    try:
        c.close()
    except DatabaseError:
        pass


def fetch(cur, sql):
    cur.execute(sql)
    return cur.fetchall()


def code_of(excinfo):
    return excinfo.value.error_code_qivrex


# ---- logging on ----

def test_every_form_of_name_connects(pg_cluster):
    p = pg_cluster
    names = [
        p.dsn(),
        p.dsn().replace("postgresql://", "postgres://"),
        f"host=127.0.0.1 port={p.port} dbname={pgcluster.USER} user={pgcluster.USER} password={pgcluster.PASSWORD}",
        f"host={p.dir} port={p.port} dbname={pgcluster.USER} user={pgcluster.USER}",  # the Unix socket
    ]
    for name in names:
        with pyqivrexdb.connect(name) as c:
            assert fetch(c.cursor(), "select current_user") == [[pgcluster.USER]]


def test_user_and_password_of_connect_are_used_when_the_name_has_none(pg_cluster):
    name = f"postgresql://127.0.0.1:{pg_cluster.port}/{pgcluster.USER}"
    with pyqivrexdb.connect(name, pgcluster.USER, pgcluster.PASSWORD) as c:
        assert fetch(c.cursor(), "select 1") == [[1]]
    # ... and the name's own win
    with pyqivrexdb.connect(pg_cluster.dsn(), "nobody", "wrong") as c:
        assert fetch(c.cursor(), "select current_user") == [[pgcluster.USER]]


def test_a_wrong_password_is_refused(pg_cluster):
    name = f"postgresql://{pgcluster.USER}:wrong@127.0.0.1:{pg_cluster.port}/{pgcluster.USER}"
    with pytest.raises(DatabaseError) as e:
        pyqivrexdb.connect(name)
    assert e.value.args == ("qcSqlConnect error %d:", -23)


def test_nobody_listening_is_refused_at_once(pg_cluster):
    start = time.monotonic()
    with pytest.raises(DatabaseError) as e:
        pyqivrexdb.connect(f"postgresql://qx@127.0.0.1:{pgcluster.free_port()}/qx")
    assert e.value.args == ("qcSqlConnect error %d:", -14)
    assert time.monotonic() - start < 5


def test_a_server_that_never_answers_times_out():
    # A socket that takes connections (the kernel's handshake) and never speaks.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(5)
        start = time.monotonic()
        with pytest.raises(DatabaseError) as e:
            pyqivrexdb.connect(f"postgresql://qx@127.0.0.1:{s.getsockname()[1]}/qx?connect_timeout=2")
        took = time.monotonic() - start
    assert e.value.args == ("qcSqlConnect error %d:", -14)
    assert 1.5 < took < 10


def test_without_libpq_a_server_name_fails_clearly(pg_cluster, tmp_path):
    code = f"""
import pyqivrexdb
try:
    pyqivrexdb.connect({pg_cluster.dsn()!r})
except pyqivrexdb.DatabaseError as e:
    print(e.args[1])
c = pyqivrexdb.connect({str(tmp_path / 'x.db')!r})   # the SQLite engine still works
c.close()
"""
    env = dict(os.environ, QSCLI_LIBPQ="libpq-missing.so.5")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60,
                         cwd=HERE)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "-92"


# ---- information ----

def test_information(conn, pg_cluster):
    assert conn.server_version().startswith("PostgreSQL 15")
    assert conn.server_address() == f"127.0.0.1:{pg_cluster.port}"
    host, port = conn.client_address().split(":")
    assert host == "127.0.0.1" and int(port) != pg_cluster.port


# ---- column types ----

@pytest.mark.parametrize("expr,type_code,size,value", [
    ("1::smallint", 3, 2, 1),
    ("-7::integer", 7, 4, -7),
    ("0.5::real", 9, 4, 0.5),
    ("0.1::double precision", 11, 8, 0.1),
    ("12.34::numeric", 11, 8, 12.34),
    ("12.34::money", 10, 8, 12.34),
    ("'ab'::varchar(5)", 0, 5, "ab\0  "),
    ("'ab'::char(3)", 0, 3, "ab\0"),  # the server's padding is not the value's
    ("'abc'::text", 0, 3, "abc"),
    ("'\\x00ff'::bytea", 1, 2, b"00ff"),
    ("'2024-05-01'::date", 5, 2, datetime.date(2024, 5, 1)),
    ("true", 2, 1, 1),
    ("5::bigint", 7, 4, 5),                       # an expression: LONG when it fits
    ("5000000000::bigint", 11, 8, 5000000000.0),  # ... else DFLT
    ("'2024-05-01 10:20:30'::timestamp", 0, 19, "2024-05-01 10:20:30"),
    ("'00000000-0000-0000-0000-000000000001'::uuid", 0, 36, "00000000-0000-0000-0000-000000000001"),
])
def test_server_types_as_element_types(cur, expr, type_code, size, value):
    cur.execute(f"select {expr} as v")
    f = cur.description[0]
    assert (f.type_code, f.internal_size) == (type_code, size)
    assert cur.fetchall() == [[value]]


@pytest.mark.parametrize("expr", [
    "123456789012345678::numeric",      # more digits than a double holds
    "0.12345678901234567::numeric",
    "'infinity'::date",
    "'1899-12-31'::date",
    "9007199254740993::bigint",
])
def test_values_that_do_not_fit(cur, expr):
    with pytest.raises(ProgrammingError) as e:
        cur.execute(f"select {expr} as v")
    assert code_of(e) == -20


def test_a_bigint_field_keeps_its_range_as_a_double(conn, cur):
    conn.execute("create table t(v bigint)")
    conn.execute("insert into t values (5), (9007199254740992)")
    cur.execute("select v from t order by v")
    assert cur.description[0].type_code == 11
    assert cur.fetchall() == [[5.0], [9007199254740992.0]]


# ---- messages ----

def test_notices_reach_the_message_callback(conn, cur):
    got = []
    conn.send_callback(got.append)
    cur.execute("do $$ begin raise notice 'loaded %', 42; raise warning 'careful'; end $$")
    assert got == ["loaded 42", "WARNING: careful"]


def test_notifications_reach_the_user_callback(dsn):
    got = []
    with pyqivrexdb.connect(dsn) as a, pyqivrexdb.connect(dsn) as b:
        a.usersend_callback(lambda text, usertype: got.append((text, usertype)))
        a.execute('listen "7"')
        a.execute("listen news")
        b.execute("notify \"7\", 'привет'")
        b.execute("select pg_notify('news', 'plain')")
        a.execute("select 1")
    assert got == [("привет", 7), ("plain", 0)]


# ---- the shell ----

def test_the_shell_runs_statements(dsn):
    out = subprocess.run([sys.executable, "-m", "pyqivrexdb", dsn, "-c", "create table s(v integer);",
                          "-c", "insert into s values (1), (2);", "-c", "select sum(v) as total from s;"],
                         capture_output=True, text=True, timeout=60, cwd=HERE,
                         env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    assert out.returncode == 0, out.stderr
    assert "total" in out.stdout and "3" in out.stdout


# ---- cancelling ----

def test_cancel_stops_a_running_statement_and_the_connection_stays_usable(eng, pg_cluster):
    from conftest import pg_dsn
    import ctypes
    eng.qcSqlCancel.argtypes = [ctypes.c_int]
    hdb = eng.open(pg_dsn(pg_cluster).encode())
    hs = eng.stmt(hdb)
    # ctypes lets the interpreter go during the call, so this thread runs.
    start = time.monotonic()
    with interrupting(lambda: eng.qcSqlCancel(hdb)):
        assert eng.exec(hs, "select pg_sleep(30)") == -9
    assert time.monotonic() - start < 10
    assert eng.query(hs, "select 1") == [[1]]
    assert eng.qcSqlCancel(hdb) == 0  # nothing running: nothing to do ...
    assert eng.query(hs, "select 2") == [[2]]  # ... and the next statement runs whole
    eng.close(hdb)


def test_interrupt_stops_a_server_statement_at_once_and_the_connection_is_reused(conn, cur):
    start = time.monotonic()
    with interrupting(conn.interrupt), pytest.raises(ProgrammingError) as e:
        cur.execute("select pg_sleep(10)")
    assert code_of(e) == -9
    assert time.monotonic() - start < 5  # the server's cancel request, not the statement's end
    assert fetch(cur, "select 40 + 2") == [[42]]
    conn.interrupt()  # nothing running: the next statement runs whole
    assert fetch(cur, "select 1") == [[1]]


def test_statements_on_two_connections_run_at_once(dsn):
    with pyqivrexdb.connect(dsn) as a, pyqivrexdb.connect(dsn) as b:
        done = []
        threads = [threading.Thread(target=lambda c=c: done.append(c.cursor().execute("select pg_sleep(1)")))
                   for c in (a, b)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert len(done) == 2
        assert time.monotonic() - start < 1.8  # not one after the other


# ---- results that do not stream, built whole ----

LATE = 70000  # past the first chunks of rows and the first record chunks


@pytest.mark.parametrize("sql, first, last, kind", [
    # A bigint expression is LONG while every value fits, DFLT once one does not,
    # however late that value comes.
    (f"select case when g < {LATE} then g::bigint else 3000000000 end from generate_series(1, {LATE}) g",
     1, 3000000000, float),
    (f"select g::bigint * 2 from generate_series(1, {LATE}) g", 2, 2 * LATE, int),
    # Text as wide as its widest value, which comes last.
    (f"select repeat('x', 1 + g / 1000) from generate_series(1, {LATE}) g", "x", "x" * (1 + LATE // 1000), str),
])
def test_whole_result_is_laid_out_by_all_its_values(conn, sql, first, last, kind):
    cur = conn.cursor()
    cur.execute(sql)
    assert cur.row_count == LATE
    rows = cur.fetchall()
    if kind is str:  # the core face gives the whole field: every one as wide as the widest
        assert len(rows[0][0]) == len(last)
        rows = [[v.split("\0")[0]] for v, in (rows[0], rows[-1])]
    assert rows[0][0] == first and rows[-1][0] == last
    assert type(rows[-1][0]) is kind


def test_returning_rows_and_the_count_of_rows_changed(conn):
    cur = conn.cursor()
    cur.execute("create temporary table r(a int, b text)")
    cur.execute("insert into r select g, repeat('y', g) from generate_series(1, 3) g returning a, b")
    assert [[a, b.split("\0")[0]] for a, b in cur.fetchall()] == [[1, "y"], [2, "yy"], [3, "yyy"]]
    assert cur.retcode() == 3
    cur.execute("update r set a = -a where a > 1 returning a")
    assert cur.fetchall() == [[-2], [-3]] and cur.retcode() == 2


# ---- standard_conforming_strings stays on ----

@pytest.fixture
def std(dsn):
    from pyqivrexdb import dbapi
    c = dbapi.connect(dsn, autocommit=True)
    yield c
    c.close()


def one(conn, sql):
    return [r[0] for r in conn.execute(sql).fetchall()]


@pytest.mark.parametrize("sql", [
    "set standard_conforming_strings = off",
    "SET SESSION standard_conforming_strings TO 'off'",
    "set local standard_conforming_strings = false",
    "set standard_conforming_strings to default",
    "select set_config('standard_conforming_strings', 'off', false)",
    "select pg_catalog.set_config('STANDARD_CONFORMING_STRINGS', 'of', false)",
    "alter role current_user set standard_conforming_strings = off",
    "set standard_conforming_strings = off; select 'C:\\'; delete from victim; --'",
    "select 1; set \"standard_conforming_strings\" = off",
    "do $$ begin perform set_config('standard_conforming_strings', 'off', false); end $$",
    # spelled so that no token holds the name as written
    "set U&\"standard\\005fconforming_strings\" = off",
    "set U&\"standard!005fconforming_strings\" uescape '!' = off",
    "select set_config('standard_' || 'conforming_strings', 'off', false)",
    "select set_config(E'standard\\x5fconforming_strings', 'off', false)",
])
def test_a_statement_turning_standard_strings_off_is_refused_and_nothing_runs(std, sql):
    std.execute("create table victim(id integer)")
    std.execute("insert into victim values (1)")
    with pytest.raises(ProgrammingError, match="standard_conforming_strings cannot be turned off"):
        std.cursor().executescript(sql + ";")
    assert one(std, "show standard_conforming_strings") == ["on"]
    assert one(std, "select count(*) from victim") == [1]
    assert one(std, "select length('C:\\\\dir')") == [7]
    assert one(std, "select count(*) from pg_db_role_setting s join pg_roles r on r.oid = s.setrole "
                    "where r.rolname = current_user and s.setconfig::text like '%conforming%'") == [0]


@pytest.mark.parametrize("sql, value", [
    ("show standard_conforming_strings", ["on"]),
    ("SET standard_conforming_strings = on", None),  # as a dump begins
    ("set session standard_conforming_strings to 'on'", None),
    ("select current_setting('standard_conforming_strings')", ["on"]),
    ("select 'standard_conforming_strings = off'", ["standard_conforming_strings = off"]),
    ("select pg_catalog.set_config('search_path', current_setting('search_path'), false) <> ''", [True]),
    ("set U&\"search\\005fpath\" = public, pg_catalog", None),
])
def test_reading_the_setting_or_setting_it_on_is_fine(std, sql, value):
    cur = std.execute(sql)
    if value is not None:
        assert [r[0] for r in cur.fetchall()] == value


def test_a_function_turning_it_off_fails_its_statement_and_it_is_on_again(std):
    # No text shows it: the server's report after the statement does (after
    # its rows, when they stream: then the next text fails).
    std.execute("create function sneaky() returns int language plpgsql as "
                "'begin perform set_config(''standard_'' || ''conforming_strings'', ''off'', false); return 1; end'")
    with pytest.raises(ProgrammingError, match="standard_conforming_strings was turned off"):
        std.execute("select sneaky()").fetchall()
        std.execute("select 1")
    assert one(std, "show standard_conforming_strings") == ["on"]


def test_a_session_that_starts_with_standard_strings_off_is_refused(pg_cluster, monkeypatch):
    from pyqivrexdb import dbapi
    dsn = pg_cluster.dsn(options="-cstandard_conforming_strings%3Doff")
    with pytest.raises(ProgrammingError, match="starts with standard_conforming_strings off"):
        dbapi.connect(dsn)
    monkeypatch.setenv("PGOPTIONS", "-c standard_conforming_strings=off")
    with pytest.raises(ProgrammingError, match="starts with standard_conforming_strings off"):
        dbapi.connect(pg_cluster.dsn())
    # The core face is refused alike (its error carries the code).
    with pytest.raises(DatabaseError):
        pyqivrexdb.connect(pg_cluster.dsn())
