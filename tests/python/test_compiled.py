"""Templates compiled by the real vantle binary, rendered through the package.

The binary comes from VANTLE_BIN (CTest sets it). Every template below is
written into one temporary folder and compiled in a single run when the
module loads; each test imports the modules it renders.
"""

import importlib.util
import itertools
import os
import shutil
import subprocess
import tempfile
import unittest
from types import ModuleType
from typing import Any

from vantle.filters import FILTERS, make_filters
from vantle.tests import TESTS


class User:
    def __init__(self, name: str, age: int, city: str) -> None:
        self.name, self.age, self.city = name, age, city


USERS = [User("Ann", 31, "Oslo"), User("Bob", 25, "Bern"), User("Cy", 40, "oslo")]
DATA: dict[str, Any] = {
    "users": USERS,
    "rows": [{"name": "Ann", "nick": "an"}, {"name": "Bob"}],
    "user": {"name": "Ann"},
    "nums": [1, 2, 3, 4, 5],
    "text": "<a href='x'>Tom & \"Jerry\"</a>",
    "prices": {"tea": 3, "cake": 5, "bread": 2},
    "n": 9,
}

# (case name, template text, expected rendering with DATA as the globals)
FILTER_CASES = [
    ("case_text", '{{ "hELLO world"|capitalize }}|{{ "AbC"|lower }}|{{ "they\'re bill-gates"|title }}'
     '|{{ "abc"|upper }}|{{ "abc"|reverse }}|[{{ "ab"|center(6) }}]|[{{ "  x "|trim }}]',
     "Hello world|abc|They're Bill-Gates|ABC|cba|[  ab  ]|[x]"),
    ("case_escape", "{{ text|e }}|{{ text|escape }}|{{ text }}",
     "&lt;a href=&#39;x&#39;&gt;Tom &amp; &quot;Jerry&quot;&lt;/a&gt;|"
     "&lt;a href=&#39;x&#39;&gt;Tom &amp; &quot;Jerry&quot;&lt;/a&gt;|"
     "<a href='x'>Tom & \"Jerry\"</a>"),
    ("case_default",
     '{{ user.nickname|default(user.name) }}|{{ user["nick"]|d("-") }}|{{ ""|default("empty", true) }}'
     '|{{ user.name|default("x") }}|{% for r in rows %}{{ r.nick|default(r.name|lower) }};{% endfor %}'
     '|{{ none|default_if_none("-") }}{{ 0|default_if_none("-") }}',
     "Ann|-|empty|Ann|an;bob;|-0"),
    ("case_join_map", '{{ users|map(attribute="name")|join(", ") }}|{{ users|join("/", attribute="city") }}'
     '|{{ ["a", "b"]|map("upper")|join }}|{{ [1.26, 2.5]|map("round", 1)|join(" ") }}',
     "Ann, Bob, Cy|Oslo/Bern/oslo|AB|1.3 2.5"),
    ("case_select", '{{ nums|select("odd")|join(",") }}|{{ nums|reject("odd")|join(",") }}'
     '|{{ nums|select("gt", 2)|join(",") }}|{{ [0, 1, "", "x"]|select|list }}'
     '|{{ users|selectattr("age", "gt", 30)|map(attribute="name")|join(",") }}'
     '|{{ users|rejectattr("city", "eq", "Oslo")|map(attribute="name")|join(",") }}',
     "1,3,5|2,4|3,4,5|[1, 'x']|Ann,Cy|Bob,Cy"),
    ("case_sort_group", '{{ users|sort(attribute="age", reverse=true)|map(attribute="name")|join(",") }}'
     '|{% for g in users|groupby("city") %}{{ g.grouper }}={{ g.list|map(attribute="name")|join("+") }};{% endfor %}'
     '|{{ ["b", "A", "c"]|min }}{{ (users|max(attribute="age")).name }}|{{ ["a", "A", "b"]|unique|join }}',
     "Cy,Ann,Bob|Bern=Bob;Oslo=Ann+Cy;|ACy|ab"),
    ("case_mappings", "{% for k, v in prices|dictsort %}{{ k }}:{{ v }},{% endfor %}"
     '|{% for k, v in prices|items %}{{ k }}{% endfor %}|{{ prices|dictsort(by="value")|first|first }}',
     "bread:2,cake:5,tea:3,|teacakebread|bread"),
    ("case_numbers", '{{ -3|abs }} {{ 2.5|round }} {{ 2.5|round(0, "floor") }} {{ "3.7"|int }} {{ "0x1f"|int(0, 16) }}'
     ' {{ "2.5"|float + 1 }} {{ "x"|float(-1.0) }} {{ "%s is %d"|format("Ann", 31) }} {{ users|sum(attribute="age") }}'
     ' {{ 1500000|filesizeformat }}',
     "3 3.0 2.0 3 31 3.5 -1.0 Ann is 31 96 1.5 MB"),
    ("case_sequences", '{{ nums|first }}{{ nums|last }}{{ nums|length }}{{ "abc"|count }}'
     '|{% for row in nums|batch(2, 0) %}[{{ row|join(",") }}]{% endfor %}'
     '|{% for col in nums|slice(2) %}[{{ col|join(",") }}]{% endfor %}|{{ "ab"|list }}|{{ []|first }}.',
     "1553|[1,2][3,4][5,0]|[1,2,3][4,5]|['a', 'b']|."),
    ("case_cutting", '{{ "foo bar baz qux"|truncate(9) }}|{{ "aaa"|replace("a", "b", 2) }}'
     '|{{ "a b c d"|wordwrap(3, wrapstring="<br>") }}|{{ "<b>Tom</b> &amp;  Jerry"|striptags }}'
     '|{{ "Hello, big world"|wordcount }}|{{ "a\\nb"|indent(2)|tojson }}',
     'foo...|bba|a b<br>c d|Tom & Jerry|3|"a\\n  b"'),
    ("case_markup", '<p{{ {"class": "x", "hidden": true, "title": none}|xmlattr }}>'
     '{{ {"b": "<x>", "a": 1}|tojson }}|{{ {"q": "a b", "n": 1}|urlencode }}|{{ "a b/c"|urlencode }}',
     '<p class="x" hidden>{"a": 1, "b": "\\u003cx\\u003e"}|q=a+b&n=1|a%20b/c'),
    ("case_filter_block", "{% filter upper %}hello {{ user.name }}{% endfilter %}"
     '|{% filter replace("l", "L")|e %}<{{ "all" }}>{% endfilter %}',
     "HELLO ANN|&lt;aLL&gt;"),
    ("case_string", "{{ (1|string) ~ 2 }}|{{ {'b': 1, 'a': 2}|pprint }}|{{ user|attr('name') }}.",
     "12|{'a': 2, 'b': 1}|."),
]

# (case name, template text, expected rendering with DATA as the globals)
TEST_CASES = [
    ("case_tests_table", "{{ 4 is even }} {{ 3 is odd }} {{ n is divisibleby 3 }} {{ n is divisibleby(2) }}"
     ' {{ "abc" is lower }} {{ "ABC" is upper }} {{ text is string }} {{ 1.5 is number }} {{ true is number }}'
     " {{ prices is mapping }} {{ nums is sequence }} {{ prices is sequence }} {{ nums is iterable }}"
     " {{ 1 is integer }} {{ 1.5 is float }} {{ false is boolean }} {{ 1 is true }} {{ false is false }}"
     " {{ none is None }} {{ n is not None }}",
     "True True True False True True True True False True True False True True True True False True True True"),
    ("case_tests_inline", "{{ missing is defined }} {{ n is defined }} {{ user.nickname is undefined }}"
     " {{ user.name is defined }} {{ none is none }} {{ 2 is in [1, 2] }} {{ 3 is gt 2 }} {{ 3 is le 2 }}"
     " {{ range is callable }} {{ none is sameas none }} {{ 2 is eq(2) }} {{ 1 is ne 1 }} {{ 3 is ge 3 }}"
     " {{ 2 is lt 3 }} {{ 1 is equalto 2 }} {{ 4 is greaterthan 3 }} {{ 3 is lessthan 3 }}",
     "False True True True True True True False True True True False True True False True False"),
    ("case_tests_negated", "{{ 3 is not even }} {{ user.nickname is not defined }} {{ n is not divisibleby 3 }}",
     "True True False"),
    ("case_tests_in_blocks", "{% for x in nums if x is odd %}{{ x }}{% endfor %}"
     "|{% if n is divisibleby 3 and n is not even %}fizz{% else %}no{% endif %}"
     "|{% for x in nums %}{% if x is even %}{{ x }}{% endif %}{% endfor %}",
     "135|fizz|24"),
]

# Templates for the per-call table tests.
TABLE_TEMPLATES = {
    "shout.vt": '{{ "hi"|shout }} {{ "hi"|shout("?") }} {{ "hi"|upper }}',
    "upper.vt": '{{ "hi"|upper }}',
    "prime.vt": "{% for x in nums %}{% if x is prime %}{{ x }}{% endif %}{% endfor %}",
    "higher_order.vt": '{{ nums|select("prime")|join(",") }}|{{ nums|reject("prime")|join(",") }}'
                       '|{{ users|selectattr("age", "prime")|map(attribute="name")|join(",") }}'
                       '|{{ users|rejectattr("age", "prime")|map(attribute="name")|join(",") }}'
                       '|{{ ["a", "b"]|map("shout")|join }}|{{ ["a", "b"]|map("upper")|join }}',
    "child.vt": "{# def word #}[{{ word|shout }}{% if 7 is prime %} prime{% endif %}]",
    "parent.vt": '{# import "./child.vt" as Child #}{{ "x"|shout }}<Child word="y" />',
    "map_shout.vt": '{{ ["a"]|map("shout")|join }}',
}


def shout(value: Any, mark: str = "!") -> str:
    return str(value).upper() + mark


def is_prime(value: int) -> bool:
    return value > 1 and all(value % d for d in range(2, int(value**0.5) + 1))


def case_files() -> dict[str, str]:
    files = {f"{name}.vt": text for name, text, _ in FILTER_CASES + TEST_CASES}
    files.update(TABLE_TEMPLATES)
    return files


FOLDER = ""
_module_ids = itertools.count(1)


def setUpModule() -> None:
    global FOLDER
    binary = os.environ.get("VANTLE_BIN", "")
    if not binary:
        raise RuntimeError("set VANTLE_BIN to the vantle binary to test compiled templates")
    FOLDER = tempfile.mkdtemp(prefix="vantle-compiled-")
    files = case_files()
    for name, text in files.items():
        with open(os.path.join(FOLDER, name), "w", encoding="utf-8") as f:
            f.write(text)
    done = subprocess.run([binary, FOLDER], capture_output=True, text=True, timeout=60)
    expected = f"vantle: {len(files)} file(s) written, 0 failed\n"
    if done.returncode != 0 or done.stderr != expected:
        shutil.rmtree(FOLDER, ignore_errors=True)
        raise RuntimeError(f"compiling the test templates failed ({done.returncode}):\n{done.stderr}")


def tearDownModule() -> None:
    shutil.rmtree(FOLDER, ignore_errors=True)


def load(template: str) -> ModuleType:
    """Imports the module compiled from `template` under a fresh name."""
    path = os.path.join(FOLDER, template.removesuffix(".vt") + ".py")
    spec = importlib.util.spec_from_file_location(f"vantle_compiled_{next(_module_ids)}", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def render(template: str, **globals_: Any) -> str:
    return load(template).render(_globals=globals_)


class TestCompiledCases(unittest.TestCase):
    maxDiff = None

    def test_cases(self) -> None:
        for name, text, expected in FILTER_CASES + TEST_CASES:
            with self.subTest(name, template=text):
                self.assertEqual(expected, render(name, **DATA))

    def test_every_filter_is_reached_from_a_template(self) -> None:
        templates = "".join(text for _, text, _ in FILTER_CASES)
        unused = {name for name in FILTERS if f"|{name}" not in templates and f"{name}(" not in templates}
        self.assertEqual(set(), unused)

    def test_every_test_is_reached_from_a_template(self) -> None:
        templates = "".join(text for _, text, _ in TEST_CASES)
        unused = {name for name in TESTS if f" is {name}" not in templates and f" is not {name}" not in templates}
        self.assertEqual(set(), unused)


class TestPerCallTables(unittest.TestCase):
    """`__vantle_filters__` and `__vantle_tests__` in `_globals` replace the
    tables for one render call."""

    def test_adding_a_filter_keeps_the_others(self) -> None:
        filters = {**FILTERS, "shout": shout}
        self.assertEqual("HI! HI? HI", render("shout.vt", __vantle_filters__=filters))

    def test_a_replacement_lasts_one_call(self) -> None:
        module = load("upper.vt")
        replaced = {**FILTERS, "upper": lambda value: f"upper({value})"}
        rows = [(replaced, "upper(hi)"), (None, "HI"), ({**FILTERS}, "HI")]
        for table, expected in rows:
            with self.subTest(expected):
                globals_ = {} if table is None else {"__vantle_filters__": table}
                self.assertEqual(expected, module.render(_globals=globals_))
        self.assertIsNot(FILTERS["upper"], replaced["upper"])

    def test_the_table_replaces_rather_than_extends(self) -> None:
        with self.assertRaises(KeyError) as caught:
            render("upper.vt", __vantle_filters__={"shout": shout})
        self.assertEqual("'upper'", str(caught.exception))

    def test_adding_a_test(self) -> None:
        self.assertEqual("2357", render("prime.vt", nums=range(10), __vantle_tests__={**TESTS, "prime": is_prime}))

    def test_imported_components_see_the_callers_tables(self) -> None:
        globals_ = {"__vantle_filters__": {**FILTERS, "shout": shout}, "__vantle_tests__": {**TESTS, "prime": is_prime}}
        self.assertEqual("X![Y! prime]", render("parent.vt", **globals_))

    def test_make_filters_reaches_per_call_entries_from_map_and_select(self) -> None:
        tests = {**TESTS, "prime": is_prime}
        filters = make_filters({"shout": shout, "upper": lambda value: f"<{value}>"}, tests=tests)
        text = render("higher_order.vt", nums=range(8), users=USERS,
                      __vantle_filters__=filters, __vantle_tests__=tests)
        self.assertEqual("2,3,5,7|0,1,4,6|Ann|Bob,Cy|A!B!|<a><b>", text)

    def test_a_plain_copy_leaves_map_on_the_module_tables(self) -> None:
        with self.assertRaises(ValueError) as caught:
            render("map_shout.vt", __vantle_filters__={**FILTERS, "shout": shout})
        self.assertEqual("no filter named 'shout'", str(caught.exception))

    def test_module_wide_additions_reach_every_call(self) -> None:
        FILTERS["shout"] = shout
        try:
            self.assertEqual("A!", render("map_shout.vt"))
            self.assertEqual("HI! HI? HI", render("shout.vt"))
        finally:
            del FILTERS["shout"]


if __name__ == "__main__":
    unittest.main()
