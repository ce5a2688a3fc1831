"""No password is ever shown: not in a log line, an exception's text or the
shell's output, for a DSN that holds one."""
import logging

import pytest

import pyqivrexdb
from pyqivrexdb import dbapi, qxcore
from pyqivrexdb._qxstandard import masked_dsn
from shellrun import shell

SECRET = "S3cretPW"


@pytest.mark.parametrize("dsn, shown", [
    ("postgresql://newbie:S3cretPW@db.example:5432/sales", "postgresql://newbie:***@db.example:5432/sales"),
    ("postgres://u:S3cretPW@h/db?password=S3cretPW&sslmode=off", "postgres://u:***@h/db?password=***&sslmode=off"),
    ("host=h password=S3cretPW dbname=d", "host=h password=*** dbname=d"),
    ("host=h password = 'S3cret PW' dbname=d", "host=h password = '***' dbname=d"),
    ("postgresql://u@h/db", "postgresql://u@h/db"),
    ("sales.db", "sales.db"),
])
def test_the_password_of_a_dsn_is_masked(dsn, shown):
    assert masked_dsn(dsn) == shown


def refused_dsns(cluster):
    good = cluster.dsn()
    host = good.split("@", 1)[1]
    return [
        f"postgresql://qx:{SECRET}@{host}",  # the wrong password
        f"postgresql://qx:{SECRET}%zz@{host}",  # one libpq cannot parse, and quotes
        f"host=127.0.0.1 port={cluster.port} user=qx password={SECRET} dbname=x",
    ]


@pytest.fixture
def debug_log(caplog):
    qxcore.DEBUG = True
    caplog.set_level(logging.DEBUG, logger="pyqivrexdb.qxcore")
    yield caplog
    qxcore.DEBUG = False


@pytest.mark.parametrize("face", ["core", "standard"])
def test_no_password_in_logs_or_errors(pg_cluster, debug_log, face):
    for dsn in refused_dsns(pg_cluster):
        with pytest.raises(pyqivrexdb.Error) as e:
            (pyqivrexdb.connect if face == "core" else dbapi.connect)(dsn, "", SECRET)
        text = " ".join([str(e.value), repr(e.value), str(getattr(e.value, "server_text", ""))])
        assert SECRET not in text
        assert "***" in debug_log.text or face == "standard"
    assert debug_log.records and SECRET not in debug_log.text


def test_no_password_in_the_shells_output(pg_cluster):
    for dsn in refused_dsns(pg_cluster):
        r = shell(dsn, "select 1;")
        assert r.returncode == 1
        assert "cannot connect to" in r.stderr
        assert SECRET not in r.stdout + r.stderr
