#!/usr/bin/env python3
"""Times rendering of a compiled page through the vantle support package.

    render_bench.py --vantle BUILD/vantle [--rows 1000] [--batches 7] [--batch-time 0.5]
                    [--clock wall|cpu] [--pythonpath DIR] [--profile N] [--keep DIR]

Writes a small component library (a page with a table, a row component and a
badge component) to a temporary folder, compiles it with the given vantle,
imports the page and renders it with ROWS users. Each row reads attributes of
objects and of dicts, runs filters, an inner loop that reads `loop`, and calls
the badge component; the page loops over the rows with a `Loop` and passes
attributes through `Attrs`.

After one warm-up render it times BATCHES batches, each repeating the render
for about BATCH_TIME seconds (the count is fixed after the warm-up), and prints
the median renders per second and the spread. Every rendered page is checked
to have the same length, so nothing can be skipped. With --profile N it then
renders under cProfile and prints the N costliest functions by own time.

The support package is imported from DIR (default: the repository's python/),
so the working tree is what gets measured.
"""

from __future__ import annotations

import argparse
import cProfile
import importlib.util
import os
import pstats
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PYTHONPATH = os.path.join(os.path.dirname(HERE), "python")

TEMPLATES = {
    "badge.vt": """\
{# def label, kind="info" #}
<span class="badge badge-{{ kind }}">{{ label|upper }}</span>
""",
    "row.vt": """\
{# def user, index #}
{# import "./badge.vt" as Badge #}
<tr {{ attrs }}>
  <td class="num">{{ index }}</td>
  <td><a href="/users/{{ user.id }}">{{ user.name|e }}</a></td>
  <td>{{ user.email|lower|e }}</td>
  <td>{{ user.address["city"]|title }}, {{ user.address.country|upper }}</td>
  <td>{% for tag in user.tags %}{{ tag|e }}{% if not loop.last %}, {% endif %}{% endfor %}</td>
  <td class="num">{{ "%.2f"|format(user.balance) }}</td>
  <td>{% if user.active %}<Badge label="active" kind="ok" />{% else %}<Badge label={{ user.note|default("inactive") }} kind="off" />{% endif %}</td>
  <td>{{ user.name ~ " <" ~ user.email ~ ">" }}</td>
</tr>
""",
    "page.vt": """\
{# def title, users, columns #}
{# import "./row.vt" as Row #}
{# import "./badge.vt" as Badge #}
{% set active = users|selectattr("active")|list %}
<!doctype html>
<html lang="en">
<head><title>{{ title|e }}</title></head>
<body>
<h1>{{ title ~ " (" ~ users|length ~ ")" }}</h1>
<p><Badge label={{ active|length ~ " active" }} kind="count" /> total balance {{ users|sum(attribute="balance")|round(2) }}</p>
<table>
<thead><tr>{% for c in columns %}<th>{{ c|capitalize }}</th>{% endfor %}</tr></thead>
<tbody>
{%- for user in users %}
<Row user={{ user }} index={{ loop.index }} class={{ loop.cycle("odd", "even") }} data-id={{ user.id }} />
{%- endfor %}
</tbody>
</table>
</body>
</html>
""",
}

CLOCKS = {"wall": time.perf_counter, "cpu": time.process_time}

COLUMNS = ["#", "name", "email", "place", "tags", "balance", "status", "contact"]
TAGS = ["admin", "beta", "staff", "sales", "ops", "remote"]
CITIES = ["oslo", "bern", "new york", "lyon", "porto", "kyoto"]


@dataclass
class User:
    id: int
    name: str
    email: str
    address: dict[str, str]
    tags: list[str] = field(default_factory=list)
    balance: float = 0.0
    active: bool = True
    note: str | None = None


def make_users(count: int) -> list[User]:
    users = []
    for n in range(count):
        user = User(
            id=1000 + n,
            name=f"User {n} <{'O' if n % 7 else 'Ó'}'Neil>",
            email=f"User.{n}@Example.COM",
            address={"city": CITIES[n % len(CITIES)], "country": "no" if n % 2 else "ch"},
            tags=TAGS[: n % 4],
            balance=n * 3.25 - 400,
            active=n % 5 != 0,
        )
        # Half of the inactive users carry a note; the rest fall back to the default.
        if not user.active and n % 2:
            user.note = "on leave"
        users.append(user)
    return users


def compile_templates(vantle: str, folder: str) -> None:
    for name, text in TEMPLATES.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
    done = subprocess.run([vantle, folder], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{vantle} failed ({done.returncode}):\n{done.stderr}")


def import_page(folder: str):
    spec = importlib.util.spec_from_file_location("vantle_bench_page", os.path.join(folder, "page.py"))
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def time_batches(
    render, clock, batches: int, batch_time: float, expected_length: int
) -> tuple[int, list[float]]:
    """Renders per second of each batch, and the renders per batch."""
    start = clock()
    render()
    once = max(clock() - start, 1e-6)
    per_batch = max(1, round(batch_time / once))
    rates = []
    for _ in range(batches):
        length = 0
        start = clock()
        for _ in range(per_batch):
            length += len(render())
        elapsed = clock() - start
        # Also keeps every render's result in use.
        if length != expected_length * per_batch:
            sys.exit("render results differ between calls")
        rates.append(per_batch / elapsed)
    return per_batch, rates


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vantle", required=True, help="the vantle binary")
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--batches", type=int, default=7)
    ap.add_argument("--batch-time", type=float, default=0.5, help="seconds per batch, roughly")
    ap.add_argument(
        "--clock", choices=CLOCKS, default="wall", help="cpu counts this process's CPU time only (for busy machines)"
    )
    ap.add_argument("--pythonpath", default=DEFAULT_PYTHONPATH, help="folder holding the vantle package")
    ap.add_argument("--profile", type=int, default=0, metavar="N", help="print the N costliest functions")
    ap.add_argument("--keep", help="write and compile the templates here and keep them")
    args = ap.parse_args()

    sys.path.insert(0, args.pythonpath)
    sys.dont_write_bytecode = True
    with tempfile.TemporaryDirectory(prefix="vantle-render-bench-") as tmp:
        folder = args.keep or tmp
        os.makedirs(folder, exist_ok=True)
        compile_templates(os.path.abspath(args.vantle), folder)
        page = import_page(folder)

    users = make_users(args.rows)

    def render() -> str:
        return page.render(title="Users & accounts", users=users, columns=COLUMNS)

    text = render()
    if text.count("<tr class=") != args.rows:
        sys.exit("the page does not hold one table row per user")
    per_batch, rates = time_batches(render, CLOCKS[args.clock], args.batches, args.batch_time, len(text))
    median = statistics.median(rates)
    print(
        f"{args.rows} rows, {len(text) / 1e3:.0f} kB per page, {args.batches} batches of {per_batch} renders: "
        f"median {median:.1f} renders/s ({1e3 / median:.2f} ms per render), "
        f"range {min(rates):.1f} to {max(rates):.1f}, {args.clock} clock; Python {sys.version.split()[0]}"
    )

    if args.profile:
        profiler = cProfile.Profile()
        profiler.enable()
        for _ in range(per_batch):
            render()
        profiler.disable()
        pstats.Stats(profiler).sort_stats("tottime").print_stats(args.profile)


if __name__ == "__main__":
    main()
