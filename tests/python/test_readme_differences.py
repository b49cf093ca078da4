"""The README's differences from PostgreSQL hold: each example of its tables runs, on the section's tables made
anew, and gives what its line says it gives here: the values of a one-column result as psql prints them (a
BOOLEAN as t or f), that column's name, `no rows`, `N rows deleted`, or an error whose message holds the quoted text. An example of several
statements runs them in order, going on past a failing one as psql does, and is judged by the last."""

import math
import re

import pytest

import rozaradiz as rz
from conftest import FAST, ROOT

README = (ROOT / "README.md").read_text(encoding="utf-8")
SECTION = re.search(r"^## Differences from PostgreSQL\n(.*?)^## ", README, re.S | re.M).group(1)
# The section's SQL blocks, in order, are the setup here (PostgreSQL's own trigger is a plpgsql block).
SETUP = "\n".join(re.findall(r"^```sql\n(.*?)^```$", SECTION, re.S | re.M))
# The rows of the section's tables: (example, result here); each table's first two lines are its head.
ROWS = [(cells[1], cells[2]) for cells in
        (re.split(r"(?<!\\)\|", line.strip())[1:-1] for line in SECTION.splitlines()
         if line.startswith("|") and not line.startswith(("| What differs |", "|---")))]


def code(cell):
    found = re.fullmatch(r"\s*`(.+)`\s*", cell)
    assert found, cell
    return found.group(1).replace("\\|", "|")


def shown(value):
    """A value as psql prints it, NULL spelled out."""
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "t" if value else "f"
    if isinstance(value, float):
        if math.isinf(value):
            return "Infinity" if value > 0 else "-Infinity"
        # psql writes a REAL's digits up to 15 of them, then an exponent.
        if value.is_integer() and abs(value) < 1e15:
            return str(int(value))
        return repr(value)
    return str(value)


def test_the_section_lists_its_examples():
    assert len(ROWS) >= 20 and all(here.strip() for _, here in ROWS)


@pytest.mark.parametrize("example, here", ROWS, ids=[code(example) for example, _ in ROWS])
def test_each_example_gives_what_the_line_says(example, here):
    db = rz.connect(key="s3cret", options=rz.DatabaseOptions(**FAST))
    db.execute_script(SETUP)
    *before, statement = code(example).split("; ")
    for earlier in before:
        try:
            db.execute(earlier)
        except rz.KestrixError:
            pass
    here = here.strip()
    if error := re.fullmatch(r'error "(.+)"', here):
        with pytest.raises(rz.KestrixError) as info:
            db.execute(statement)
        assert error.group(1) in str(info.value)
        return
    outcome = db.execute(statement)
    if name := re.fullmatch(r"column `(.+)`", here):
        assert outcome.columns == [name.group(1)]
        return
    if changed := re.fullmatch(r"(\d+) rows? deleted", here):
        assert outcome == int(changed.group(1))
        return
    rows = [shown(row[0]) for row in outcome.rows]
    assert rows == ([] if here == "no rows" else code(here).split(", "))
    db.close()
