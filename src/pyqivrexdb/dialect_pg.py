"""SQLAlchemy's PostgreSQL dialect over pyqivrexdb:
``create_engine("postgresql+qivrex://user:password@host:5432/db")``.

SQLAlchemy's own PostgreSQL dialect (its SQL compiler, DDL and reflection)
driven by ``pyqivrexdb.dbapi``, as its other PostgreSQL drivers are. The
driver reads the server's own types as Python's (``Decimal``, aware and
naive ``datetime``, ``timedelta``, ``UUID``, parsed JSON, lists for arrays);
the types below read only what the server sends without a type (a value
bound untyped, such as a ``date``, which the server gives back as the ISO
text it was sent), and arrays of types the driver has no reader for. The
URL's query arguments go to libpq (``?sslmode=require&application_name=etl``).
"""

import datetime
import re

from sqlalchemy import types as sqltypes
from sqlalchemy.dialects.postgresql.base import PGDialect
from sqlalchemy.dialects.postgresql.array import ARRAY
from sqlalchemy.dialects.postgresql.types import TIME, TIMESTAMP

import pyqivrexdb._qxstandard as _standard  # type: ignore[import-not-found]  # made by importing qxcore

from .dialect import QivrexDialect

__all__ = ["QivrexPGDialect", "dialect"]

# The comment the library gives its checks, and the forms of the unmarked
# ones an earlier version made (the definition without its column, casts,
# blanks, quotes and brackets): an integer type's range, the DATE days, the
# CP866 repertoire.
_LIBRARY_MARK = "qx_fit: holds the column to what a read of it returns"
_EARLIER_FORM = re.compile(
    r">=-32767|>=-2147483647|<=4294967294|>=-32767AND<=32767|>=-2147483647AND<=2147483647|>=0AND<=4294967294"
    r"|>=1900-01-01( 00:00:00)?AND<=2078-12-31( 00:00:00)?"
    r"|(octet_length=char_lengthOR)?(~\^\[(\\u[0-9a-f]{4}|-)+\]\*\$|!~\[\^(\\u[0-9a-f]{4}|-)+\])")


def _library_check(check):
    if not (check["name"] or "").startswith("qx_fit_"):
        return False
    if check.get("comment") is not None:
        return check["comment"] == _LIBRARY_MARK
    form, cast, colon = "", False, False
    for kind, token in _standard.tokens(check.get("sqltext") or "", _standard.QSCLI_DIALECT_PG):
        if colon and token != ":":
            form += ":"  # a lone colon (an array slice's) is part of the form
        if cast and token[0].isalpha() and token.upper() not in ("AND", "OR"):
            continue  # a word of the cast's type
        cast, colon = colon and token == ":", token == ":" and not colon
        if cast or colon or token in "()":
            continue
        if kind == "text" and token.endswith("'"):
            form += token[token.index("'") + 1:-1].replace("''", "'")
        elif token in ("AND", "OR", "octet_length", "char_length") or not (token[0].isalpha() or token[0] in '_"'):
            form += token
    if colon:
        form += ":"
    return _EARLIER_FORM.fullmatch(form) is not None


def _parser(parse):
    def process(value):
        if value is None or not isinstance(value, str):
            return value
        return parse(value)
    return process


class _DateTime(sqltypes.DateTime):
    def result_processor(self, dialect, coltype):
        return _parser(datetime.datetime.fromisoformat)


class _Timestamp(TIMESTAMP):
    def result_processor(self, dialect, coltype):
        return _parser(datetime.datetime.fromisoformat)


class _Time(TIME):
    def result_processor(self, dialect, coltype):
        return _parser(datetime.time.fromisoformat)


class _PlainTime(sqltypes.Time):
    def result_processor(self, dialect, coltype):
        return _parser(datetime.time.fromisoformat)


def _array(text):
    """The lists a PostgreSQL array's text spells: '{a,"b c",NULL,{1,2}}'.
    Items stay texts; the item type's own reading follows."""
    stack, item, quoted, at = [[]], None, False, 1
    while at < len(text):
        ch = text[at]
        if quoted:
            if ch == "\\":
                at += 1
                item += text[at]
            elif ch == '"':
                quoted = False
            else:
                item += ch
        elif ch == '"':
            quoted, item = True, ""
        elif ch == "{":
            stack.append([])
        elif ch in ",}":
            if item is not None:
                stack[-1].append(None if item == "NULL" and text[at - 1] != '"' else item)
            item = None
            if ch == "}":
                if len(stack) == 1:
                    break
                inner = stack.pop()
                stack[-1].append(inner)
        else:
            item = (item or "") + ch
        at += 1
    return stack[0]


def _number(kind):
    def convert(item):
        if isinstance(item, list):
            return [convert(i) for i in item]
        return item if item is None else kind(item)
    return convert


class _Array(ARRAY):
    # The driver reads an array as a list, except an array of a type it has
    # no reader for (the text '{...}') and the catalogue's vectors
    # (int2vector, oidvector: numbers between blanks).
    def result_processor(self, dialect, coltype):
        items = super().result_processor(dialect, coltype)
        try:
            kind = self.item_type.python_type
        except NotImplementedError:
            kind = None
        # A boolean item is spelled t or f.
        convert = _number(kind) if kind in (int, float) else _number("t".__eq__) if kind is bool else None

        def process(value):
            if isinstance(value, str):
                value = _array(value) if value.startswith("{") else value.split()
                if convert is not None:
                    value = convert(value)
            return items(value) if items else value
        return process


class _Date(sqltypes.Date):
    # A date the server sends without a column type (a bound literal) is text.
    def result_processor(self, dialect, coltype):
        return _parser(datetime.date.fromisoformat)


class _Uuid(sqltypes.Uuid):
    # UUIDs are written as their text; the driver reads them as UUID.
    def bind_processor(self, dialect):
        if not self.native_uuid:
            return super().bind_processor(dialect)
        return lambda value: value if value is None else str(value)


class QivrexPGDialect(PGDialect):
    """SQLAlchemy's PostgreSQL dialect over ``pyqivrexdb.dbapi``, for
    ``postgresql+qivrex://`` URLs."""

    driver = "qivrex"
    supports_statement_cache = True
    default_paramstyle = "qmark"
    supports_native_decimal = True  # NUMERIC reads as Decimal
    supports_native_json_deserialization = True  # json and jsonb read parsed, by json_deserializer
    dialect_injects_custom_json_deserializer = True
    supports_server_side_cursors = False
    returns_native_bytes = True

    colspecs = {
        **PGDialect.colspecs,
        sqltypes.DateTime: _DateTime,
        TIMESTAMP: _Timestamp,
        sqltypes.Time: _PlainTime,
        TIME: _Time,
        sqltypes.Date: _Date,
        sqltypes.Uuid: _Uuid,
        ARRAY: _Array,
        sqltypes.ARRAY: _Array,
    }

    import_dbapi = QivrexDialect.import_dbapi
    retrieve_dbapi_version = QivrexDialect.retrieve_dbapi_version
    detect_autocommit_setting = QivrexDialect.detect_autocommit_setting
    is_disconnect = QivrexDialect.is_disconnect

    def create_connect_args(self, url):
        # The driver takes libpq's URI as it is: the query goes to libpq.
        dsn = url.set(drivername="postgresql").render_as_string(hide_password=False)
        return [dsn], {}

    def get_isolation_level_values(self, dbapi_connection):
        return ("AUTOCOMMIT", *super().get_isolation_level_values(dbapi_connection))

    def set_isolation_level(self, dbapi_connection, level):
        level = level.replace("_", " ")
        if level == "AUTOCOMMIT":
            dbapi_connection.autocommit = True
            return
        dbapi_connection.autocommit = False
        dbapi_connection.rollback()
        cursor = dbapi_connection.cursor()
        try:
            cursor.execute("SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL " + level)
        finally:
            cursor.close()
        dbapi_connection.commit()

    def get_isolation_level(self, dbapi_connection):
        if dbapi_connection.autocommit:
            return "AUTOCOMMIT"
        return super().get_isolation_level(dbapi_connection)

    def on_connect(self):
        loads = self._json_deserializer
        if loads is None:
            return None

        def read_json_through(dbapi_connection):
            dbapi_connection.json_loads = loads
        return read_json_through

    def get_multi_check_constraints(self, connection, schema, filter_names, scope, kind, **kw):
        # The library's own checks (qx_fit_<column>) hold each column to what
        # the driver reads back; they are no part of the user's schema. A
        # user's check of such a name is.
        found = super().get_multi_check_constraints(connection, schema, filter_names, scope, kind, **kw)
        return [(table, [c for c in checks if not _library_check(c)]) for table, checks in found]


dialect = QivrexPGDialect
