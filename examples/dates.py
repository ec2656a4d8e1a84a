"""Subscription rules over dates, written as text, with no Python function
called per record.

The standard functions, bound by `tavtext.compile`, run in the native core:
`date` reads an ISO 8601 text into an Int (days since 1970-01-01), so dates
compare with `<` and `>` and subtract into a number of days; `years_between`
gives an age, `add_months` the next renewal (the 31st clamped to a shorter
month's last day), `weekday` the day of the week, looked up in a constant
table given to `compile`. A timestamp is an Int of microseconds: `date_of`
gives its UTC date.
"""

from tavtext import compile

RULES = """\
let today = date(on);
let age = years_between(date(birth_date), today);
let adult = age > 17;
let signed_up = date_of(timestamp(signup));
# Monthly renewal on the day of the sign-up, the first one after today.
let months = (year(today) - year(signed_up)) * 12 + month(today) - month(signed_up);
let renewal = add_months(signed_up, months);
if renewal < today {
    let renewal = add_months(signed_up, months + 1);
}
let renewal_text = date_text(renewal);
let renewal_day = day_name(weekday(renewal));
let idle_days = today - date(last_order);
"""

DAY_NAMES = {1: "Monday", 2: "Tuesday", 3: "Wednesday", 4: "Thursday", 5: "Friday",
             6: "Saturday", 7: "Sunday"}

program = compile(RULES, "subscriptions.tav", tables={"day_name": DAY_NAMES},
                  results=["age", "adult", "renewal_text", "renewal_day", "idle_days"])

customers = [
    {"name": "ana", "birth_date": "2008-02-29", "signup": "2023-01-31T23:30:00-02:00",
     "last_order": "2024-02-01", "on": "2024-02-28"},
    {"name": "bo", "birth_date": "1990-07-14", "signup": "2021-11-05T08:00:00Z",
     "last_order": "2023-12-24", "on": "2024-03-05"},
]
for customer, (age, adult, renewal, day, idle) in zip(customers,
                                                       program.evaluate_many(customers)):
    print(f"{customer['name']}: age {age} (adult: {adult}), renews {day} {renewal}, "
          f"last order {idle} days ago")
