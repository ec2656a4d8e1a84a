"""The standard functions of dates and timestamps against Python's datetime."""

import calendar
import datetime as dt

from hypothesis import given, settings, strategies as st

from standard_support import call, call_fault

EPOCH = dt.date(1970, 1, 1)
DATES = st.dates(dt.date(1, 1, 1), dt.date(9999, 12, 31))
SETTINGS = settings(max_examples=500, deadline=None)


def days(d):
    return (d - EPOCH).days


@SETTINGS
@given(DATES)
def test_a_date_reads_writes_and_splits_as_datetime_does(d):
    n = days(d)
    assert call("date", d.isoformat()) == n
    assert call("date_text", n) == d.isoformat()
    assert (call("year", n), call("month", n), call("day", n)) == (d.year, d.month, d.day)
    assert call("weekday", n) == d.isoweekday()
    assert call("days_in_month", n) == calendar.monthrange(d.year, d.month)[1]


def add_months(d, n):
    index = d.year * 12 + d.month - 1 + n
    year, month = divmod(index, 12)
    if not 1 <= year <= 9999:
        return None
    last = calendar.monthrange(year, month + 1)[1]
    return dt.date(year, month + 1, min(d.day, last))


@SETTINGS
@given(DATES, st.integers(-130_000, 130_000))
def test_add_months_clamps_to_the_months_last_day(d, n):
    expected = add_months(d, n)
    if expected is None:
        assert call_fault("add_months", days(d), n) == (
            "add_months gives a date outside the years 1 to 9999")
    else:
        assert call("add_months", days(d), n) == days(expected)


def age(born, on):
    """Whole years from born to on, as a person's age counts them."""
    if on < born:
        return -age(on, born)
    return on.year - born.year - ((on.month, on.day) < (born.month, born.day))


@SETTINGS
@given(DATES, DATES)
def test_years_between_is_an_age(a, b):
    assert call("years_between", days(a), days(b)) == age(a, b)


def test_years_between_counts_a_29_february_birthday_on_1_march():
    born = days(dt.date(2000, 2, 29))
    assert call("years_between", born, days(dt.date(2001, 2, 28))) == 0
    assert call("years_between", born, days(dt.date(2001, 3, 1))) == 1
    assert call("years_between", born, days(dt.date(2004, 2, 29))) == 4


TIMES = st.datetimes(dt.datetime(1, 1, 2), dt.datetime(9999, 12, 30),
                     timezones=st.sampled_from([dt.timezone.utc, dt.timezone(dt.timedelta(hours=5, minutes=30)),
                                                dt.timezone(-dt.timedelta(hours=11))]))


def micros(t):
    delta = t - dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    return (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds


@SETTINGS
@given(TIMES, st.sampled_from(["T", " "]), st.sampled_from(["seconds", "milliseconds", "microseconds", "auto"]))
def test_a_timestamp_reads_and_writes_as_datetime_does(t, sep, precision):
    text = t.isoformat(sep=sep, timespec=precision)
    if precision == "milliseconds":
        t = t.replace(microsecond=t.microsecond // 1000 * 1000)
    elif precision == "seconds":
        t = t.replace(microsecond=0)
    n = call("timestamp", text)
    assert n == micros(t)
    utc = t.astimezone(dt.timezone.utc)
    assert call("timestamp_text", n) == utc.isoformat()
    assert call("date_of", n) == days(utc.date())
    assert call("timestamp", text.replace("+00:00", "Z")) == n


@SETTINGS
@given(DATES)
def test_a_date_alone_is_its_midnight_in_utc(d):
    assert call("timestamp", d.isoformat()) == days(d) * 86_400_000_000


def test_timestamp_reads_offsets_in_every_form_and_a_time_without_seconds():
    base = call("timestamp", "2024-02-29T12:30:00+01:00")
    assert base == 1709206200000000
    assert [call("timestamp", t) for t in ("2024-02-29T12:30+0100", "2024-02-29T12:30+01",
                                           "2024-02-29 11:30Z", "2024-02-29T11:30:00.000000")] == [
        base] * 4
    assert call("timestamp", "1969-12-31T23:59:59.999999Z") == -1
    assert call("date_of", -1) == -1
