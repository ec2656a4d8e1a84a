"""Dates and timestamps over Arrow columns: date32, date64 and timestamp
columns read as the Ints of the standard date functions (days, microseconds
since 1970 in UTC), and result columns declared date32 or timestamp[us]."""

import datetime as dt

import pytest

pa = pytest.importorskip("pyarrow")

from tavexec import Expr as E, Statement as S, Tav  # noqa: E402

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.UTC)
PER_UNIT = {"s": 1_000_000, "ms": 1_000, "us": 1, "ns": None}  # microseconds in one unit
COLUMN_TYPES = {"date32": pa.date32(), "timestamp[us]": pa.timestamp("us"),
                "timestamp[us, UTC]": pa.timestamp("us", tz="UTC")}


def standard():
    t = Tav()
    t.bind_standard()
    return t


def day_text(days):
    return (dt.date(1970, 1, 1) + dt.timedelta(days=days)).isoformat()


def micro_text(micros):
    return (EPOCH + dt.timedelta(microseconds=micros)).isoformat()


def raw(column):
    """The stored Ints of a date32 or timestamp column."""
    array = column.combine_chunks()
    return array.view(pa.int32() if array.type == pa.date32() else pa.int64()).to_pylist()


def same_as_standard(column, parse, show):
    """Rules reading `column` as `v`, checked against the standard functions:
    `same` is whether `v` is the Int that `parse(text)` gives."""
    return standard().prepare([
        S.let("v", E.ident(column)),
        S.let("same", E.equals(E.ident(column), E.call(parse, E.ident("text")))),
        S.let("shown", E.call(show, E.ident(column))),
    ], ["v", "same", "shown"])


# Days around the epoch, a leap day and the ends of the standard functions' years.
DAYS = [0, -1, 19782, -719162, 2932896]
# Microseconds with every unit's precision: whole seconds, milliseconds, microseconds.
MICROS = [0, -1_000_000, 1_709_206_200_000_000, -62_135_596_800_000_000, 253_402_300_799_000_000,
          1_709_206_200_123_000, -1_000, 1_709_206_200_123_456, -1]


def timestamp_array(unit, tz, micros):
    factor = PER_UNIT[unit]
    if factor is None:  # nanoseconds span only the years 1677 to 2262
        micros = [m for m in micros if m is None or I64_MIN <= m * 1000 <= I64_MAX]
        raw = [None if m is None else m * 1000 for m in micros]
    else:
        micros = [m for m in micros if m is None or m % factor == 0]
        raw = [None if m is None else m // factor for m in micros]
    return micros, pa.array(raw, pa.timestamp(unit, tz=tz))


@pytest.mark.parametrize("tz", [None, "UTC", "Asia/Tokyo", "-05:00"])
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_a_timestamp_column_of_any_unit_and_zone_reads_as_utc_microseconds(unit, tz):
    micros, array = timestamp_array(unit, tz, MICROS[:3] + [None] + MICROS[3:])
    texts = [micro_text(m or 0) for m in micros]
    table = pa.table({"t": array, "text": texts})
    got = same_as_standard("t", "timestamp", "timestamp_text").evaluate_arrow(table).to_pylist()
    want = [{"v": None, "same": None, "shown": None,
             "error": "timestamp_text needs a timestamp (an Int of microseconds since 1970)"}
            if m is None else {"v": m, "same": True, "shown": micro_text(m), "error": None}
            for m in micros]
    assert got == want
    # A slice starts at its offset, in the validity bitmap as in the values.
    assert same_as_standard("t", "timestamp", "timestamp_text").evaluate_arrow(
        table.slice(3)).to_pylist() == want[3:]


@pytest.mark.parametrize("kind", ["date32", "date64", "dictionary", "chunked slice"])
def test_a_date_column_reads_as_days_since_1970(kind):
    days = DAYS[:2] + [None] + DAYS[2:]
    dates = [None if d is None else dt.date(1970, 1, 1) + dt.timedelta(days=d) for d in days]
    if kind == "date64":
        array = pa.array(dates, pa.date64())
    elif kind == "dictionary":
        array = pa.array(dates, pa.date32()).dictionary_encode()
    else:
        array = pa.array(dates, pa.date32())
    texts = [day_text(d or 0) for d in days]
    table = pa.table({"d": array, "text": texts})
    if kind == "chunked slice":
        table = pa.concat_tables([table.slice(0, 2), table.slice(2)]).slice(1)
        days = days[1:]
    got = same_as_standard("d", "date", "date_text").evaluate_arrow(table).to_pylist()
    assert got == [{"v": None, "same": None, "shown": None,
                    "error": "date_text needs a date (an Int of days since 1970-01-01)"}
                   if d is None else {"v": d, "same": True, "shown": day_text(d), "error": None}
                   for d in days]


@pytest.mark.parametrize(("array", "detail"), [
    (pa.array([0, I64_MAX // 1_000_000 + 1], pa.timestamp("s")),
     f"the timestamp {I64_MAX // 1_000_000 + 1} s is outside the range of an Int of microseconds"),
    (pa.array([0, I64_MIN // 1_000 - 1], pa.timestamp("ms", tz="UTC")),
     f"the timestamp {I64_MIN // 1_000 - 1} ms is outside the range of an Int of microseconds"),
    (pa.array([0, 1_709_206_200_123_456_001], pa.timestamp("ns")),
     "the timestamp 1709206200123456001 ns is not a whole number of microseconds"),
    (pa.array([0, -1], pa.timestamp("ns", tz="UTC")),
     "the timestamp -1 ns is not a whole number of microseconds"),
    (pa.array([0, 86_400_001], pa.date64()),
     "the date64 86400001 ms is not a whole number of days"),
])
def test_a_cell_that_cannot_be_read_exactly_is_an_error_naming_column_row_and_value(array, detail):
    # Rounded or wrapped, the value would be another instant: the call ends.
    p = standard().prepare([S.let("v", E.ident("t"))], ["v"])
    for faults in ("collect", "raise"):
        with pytest.raises(ValueError) as e:
            p.evaluate_arrow(pa.table({"t": array}), faults=faults)
        assert str(e.value) == f"column 't' at row 1: {detail}"


@pytest.mark.parametrize("unit", ["s", "ms"])
def test_the_widest_timestamps_whose_microseconds_fit_still_read(unit):
    per = PER_UNIT[unit]
    edge = pa.array([I64_MAX // per, -(I64_MAX // per)], pa.timestamp(unit))
    p = Tav().prepare([S.let("v", E.ident("t"))], ["v"])
    assert [r["v"] for r in p.evaluate_arrow(pa.table({"t": edge})).to_pylist()] == [
        I64_MAX // per * per, -(I64_MAX // per) * per]


@pytest.mark.parametrize(("array", "shown"), [
    (pa.array([0], pa.time32("s")), "time (Arrow format 'tts')"),
    (pa.array([0], pa.time64("us")), "time (Arrow format 'ttu')"),
    (pa.array([0], pa.duration("s")), "duration (Arrow format 'tDs')"),
    (pa.array([pa.scalar((1, 2, 3), pa.month_day_nano_interval()).as_py()],
              pa.month_day_nano_interval()), "interval (Arrow format 'tin')"),
])
def test_times_of_day_durations_and_intervals_are_still_refused(array, shown):
    p = standard().prepare([S.let("v", E.ident("t"))], ["v"])
    with pytest.raises(TypeError) as e:
        p.evaluate_arrow(pa.table({"t": array}))
    assert str(e.value) == f"column 't' has type {shown}, which Tav cannot read"


# ---- result columns ------------------------------------------------------------------

DUE = [dt.date(2024, 1, 31), None, dt.date(1969, 12, 31)]
AT = [dt.datetime(2024, 2, 29, 11, 30, 0, 123456, tzinfo=dt.UTC), None,
      dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=dt.UTC)]


def round_trip(types):
    """Rules that give a date a month on and the instant itself, over a table
    of dates and timestamps, with the result columns of `types`."""
    p = standard().prepare([
        S.let("next", E.call("add_months", E.vector([E.ident("due"), E.literal(1)]))),
        S.let("at", E.ident("seen")),
    ], ["next", "at"])
    table = pa.table({"due": pa.array(DUE, pa.date32()),
                      "seen": pa.array(AT, pa.timestamp("ns", tz="Europe/Paris"))})
    return p.evaluate_arrow(table, types=types)


NEXT = [dt.date(2024, 2, 29), None, dt.date(1970, 1, 31)]


@pytest.mark.parametrize(("name", "at"), [
    ("timestamp[us, UTC]", AT),
    ("timestamp[us]", [None if a is None else a.replace(tzinfo=None) for a in AT]),
])
def test_date32_and_timestamp_result_columns_read_back_as_dates_and_times(name, at):
    errors = [None, "add_months needs a date (an Int of days since 1970-01-01)", None]
    table = pa.table(round_trip({"next": "date32", "at": name}))
    assert table.schema == pa.schema([("next", pa.date32()), ("at", COLUMN_TYPES[name]),
                                      ("error", pa.string())])
    assert table.to_pydict() == {"next": NEXT, "at": [at[0], None, at[2]], "error": errors}
    # The result's own rows give the same Python objects.
    assert round_trip({"next": "date32", "at": name}).to_pylist() == [
        {"next": n, "at": a, "error": e} for n, a, e in zip(NEXT, [at[0], None, at[2]], errors)]


def test_dates_stay_ints_unless_their_type_is_given():
    table = pa.table(round_trip(None))
    assert table.schema.types[:2] == [pa.int64(), pa.int64()]
    assert table.column("next").to_pylist() == [19782, None, 30]
    assert table.column("at").to_pylist() == [1_709_206_200_123_456, None, -1]


def test_polars_and_duckdb_read_date_and_timestamp_results():
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame(round_trip({"next": "date32", "at": "timestamp[us, UTC]"}))
    assert frame.schema["next"] == pl.Date
    assert frame.schema["at"] == pl.Datetime("us", "UTC")
    assert frame["next"].to_list() == NEXT
    assert frame["at"].to_list() == [AT[0], None, AT[2]]
    # polars' own dates and times come in too (its timestamps in microseconds).
    p = standard().prepare([S.let("d", E.call("date_text", E.ident("next"))),
                            S.let("t", E.call("timestamp_text", E.ident("at")))], ["d", "t"])
    assert p.evaluate_arrow(frame).to_pylist()[0] == {
        "d": "2024-02-29", "t": "2024-02-29T11:30:00.123456+00:00", "error": None}
    duckdb = pytest.importorskip("duckdb")
    result = round_trip({"next": "date32", "at": "timestamp[us, UTC]"})  # noqa: F841
    assert duckdb.sql('select "next", epoch_us("at") from result').fetchall() == [
        (NEXT[0], 1_709_206_200_123_456), (None, None), (NEXT[2], -1)]


@pytest.mark.parametrize(("type_name", "value", "shown"), [
    ("date32", E.literal(2**31), "Int 2147483648"),
    ("date32", E.literal(-(2**31) - 1), "Int -2147483649"),
    ("date32", E.literal(1.0), "Float 1.0"),
    ("timestamp[us, UTC]", E.literal("2024-02-29"), 'String "2024-02-29"'),
    ("timestamp[us]", E.literal(True), "Boolean true"),
])
def test_a_value_a_date_or_timestamp_column_cannot_hold_faults_its_row(type_name, value, shown):
    p = Tav().prepare([S.if_(E.ident("bad"), [S.let("x", value)], [S.let("x", E.ident("n"))])],
                      ["x"])
    # The ends of int32 are held; the faulting row's cell is null.
    table = pa.table({"bad": [False, True, False], "n": [2**31 - 1, 0, -(2**31)]})
    got = pa.table(p.evaluate_arrow(table, types={"x": type_name}))
    assert got.column("x").type == COLUMN_TYPES[type_name]
    assert raw(got.column("x")) == [2**31 - 1, None, -(2**31)]
    assert got.column("error").to_pylist() == [
        None, f"result 'x' is {shown}, which a column of type {type_name} cannot hold", None]


@pytest.mark.parametrize(("type_name", "value", "message"), [
    ("date32", 2932897, "the date 2932897 is outside the years 1 to 9999 of datetime.date"),
    ("date32", -719163, "the date -719163 is outside the years 1 to 9999 of datetime.date"),
    ("timestamp[us, UTC]", 253_402_300_800_000_000,
     "the timestamp 253402300800000000 is outside the years 1 to 9999 of datetime.datetime"),
    ("timestamp[us]", I64_MIN,
     f"the timestamp {I64_MIN} is outside the years 1 to 9999 of datetime.datetime"),
])
def test_rows_with_a_date_python_cannot_give_raise_but_the_column_holds_it(type_name, value,
                                                                           message):
    p = Tav().prepare([S.let("x", E.ident("n"))], ["x"])
    got = p.evaluate_arrow(pa.table({"n": [value]}), types={"x": type_name})
    with pytest.raises(ValueError) as e:
        got.to_pylist()
    assert str(e.value) == message
    assert raw(pa.table(got).column("x")) == [value]


def test_a_large_table_on_threads_round_trips_its_dates_and_instants():
    # Several pieces of rows, built by two threads, make each result column.
    n = 20_000
    days = pa.array([None if i % 7 == 0 else i - n // 2 for i in range(n)],
                    pa.int32()).cast(pa.date32())
    micros = pa.array([None if i % 5 == 0 else (i - n // 2) * 86_400_000_123 for i in range(n)],
                      pa.int64()).cast(pa.timestamp("us", tz="UTC"))
    p = Tav().prepare([S.let("d", E.ident("day")), S.let("t", E.ident("at"))], ["d", "t"])
    got = pa.table(p.evaluate_arrow(pa.table({"day": days, "at": micros}), threads=2,
                                    types={"d": "date32", "t": "timestamp[us, UTC]"}))
    assert got.column("d").combine_chunks() == days
    assert got.column("t").combine_chunks() == micros
