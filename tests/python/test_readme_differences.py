"""The README's differences from PostgreSQL hold: each example of its table runs, on the section's tables made
anew, and gives what the table says it gives here: the values of a one-column result as psql prints them,
`no rows`, `N rows deleted`, or an error whose message holds the quoted text."""

import re

import pytest

import rozaradiz as rz
from conftest import FAST, ROOT

README = (ROOT / "README.md").read_text(encoding="utf-8")
SECTION = re.search(r"^## Differences from PostgreSQL\n(.*?)^## ", README, re.S | re.M).group(1)
SETUP = re.search(r"^```sql\n(.*?)^```$", SECTION, re.S | re.M).group(1)
# The table's rows: (example, result here); the first two lines are its head.
ROWS = [(cells[1], cells[2]) for cells in
        (re.split(r"(?<!\\)\|", line.strip())[1:-1] for line in SECTION.splitlines() if line.startswith("|"))][2:]


def code(cell):
    found = re.fullmatch(r"\s*`(.+)`\s*", cell)
    assert found, cell
    return found.group(1)


def shown(value):
    """A value as psql prints it, NULL spelled out."""
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def test_the_section_lists_its_examples():
    assert len(ROWS) >= 20 and all(here.strip() for _, here in ROWS)


@pytest.mark.parametrize("example, here", ROWS, ids=[code(example) for example, _ in ROWS])
def test_each_example_gives_what_the_line_says(example, here):
    db = rz.connect(key="s3cret", options=rz.DatabaseOptions(**FAST))
    db.execute_script(SETUP)
    statement, here = code(example), here.strip()
    if error := re.fullmatch(r'error "(.+)"', here):
        with pytest.raises(rz.KestrixError) as info:
            db.execute(statement)
        assert error.group(1) in str(info.value)
        return
    outcome = db.execute(statement)
    if changed := re.fullmatch(r"(\d+) rows? deleted", here):
        assert outcome == int(changed.group(1))
        return
    rows = [shown(row[0]) for row in outcome.rows]
    assert rows == ([] if here == "no rows" else code(here).split(", "))
    db.close()
