"""vantle.filters: every filter of FILTERS, called as generated code calls it."""

import math
import unittest
from typing import Any

import vantle
from readme import documented
from vantle.filters import FILTERS, GroupTuple, make_filters
from vantle.runtime import UNDEFINED, Attrs
from vantle.tests import TESTS


class Point:
    def __init__(self, x: int, y: int) -> None:
        self.x = x
        self.y = y


USERS = [
    {"name": "Cy", "age": 40, "city": "Oslo", "active": True},
    {"name": "al", "age": 25, "city": "bern", "active": False},
    {"name": "Bo", "age": 33, "city": "oslo", "active": True},
]
CY, AL, BO = USERS


def numbers() -> Any:
    return (n for n in [1, 2, 3])


ALL_FILTERS = {
    "abs", "attr", "batch", "capitalize", "center", "count", "d", "default", "default_if_none", "dictsort", "e",
    "escape", "filesizeformat", "first", "float", "format", "groupby", "indent", "int", "items", "join", "last", "length",
    "list", "lower", "map", "max", "min", "pprint", "reject", "rejectattr", "replace", "reverse", "round",
    "select", "selectattr", "slice", "sort", "string", "striptags", "sum", "title", "tojson", "trim", "truncate",
    "unique", "upper", "urlencode", "wordcount", "wordwrap", "xmlattr",
}

# (filter, value, positional arguments, keyword arguments, expected result)
ROWS: list[tuple[str, Any, tuple[Any, ...], dict[str, Any], Any]] = [
    ("abs", -3, (), {}, 3),
    ("abs", -2.5, (), {}, 2.5),
    ("attr", Point(1, 2), ("x",), {}, 1),
    ("attr", {"x": 1}, ("x",), {}, UNDEFINED),
    ("attr", Point(1, 2), ("z",), {}, UNDEFINED),
    ("batch", [1, 2, 3, 4, 5], (2,), {}, [[1, 2], [3, 4], [5]]),
    ("batch", [1, 2, 3, 4, 5], (2, 0), {}, [[1, 2], [3, 4], [5, 0]]),
    ("batch", numbers(), (3, "-"), {}, [[1, 2, 3]]),
    ("batch", [], (2,), {}, []),
    ("capitalize", "hELLO World", (), {}, "Hello world"),
    ("capitalize", UNDEFINED, (), {}, ""),
    ("center", "ab", (6,), {}, "  ab  "),
    ("center", "ab", (), {}, " " * 39 + "ab" + " " * 39),
    ("count", [1, 2], (), {}, 2),
    ("default", UNDEFINED, (), {}, ""),
    ("default", UNDEFINED, ("x",), {}, "x"),
    ("default", None, ("x",), {}, None),
    ("default", "", ("x",), {}, ""),
    ("default", "", ("x", True), {}, "x"),
    ("default", 0, (5,), {"boolean": True}, 5),
    ("default", "v", ("x", True), {}, "v"),
    ("default_if_none", None, ("x",), {}, "x"),
    ("default_if_none", None, (), {}, ""),
    ("default_if_none", UNDEFINED, ("x",), {}, UNDEFINED),
    ("default_if_none", 0, ("x",), {}, 0),
    ("d", UNDEFINED, ("x",), {}, "x"),
    ("d", [], ([1],), {}, []),
    ("dictsort", {"b": 1, "a": 3, "C": 2}, (), {}, [("a", 3), ("b", 1), ("C", 2)]),
    ("dictsort", {"b": 1, "a": 3, "C": 2}, (True,), {}, [("C", 2), ("a", 3), ("b", 1)]),
    ("dictsort", {"b": 1, "a": 3, "C": 2}, (), {"by": "value"}, [("b", 1), ("C", 2), ("a", 3)]),
    ("dictsort", {"b": 1, "a": 3, "C": 2}, (), {"by": "value", "reverse": True}, [("a", 3), ("C", 2), ("b", 1)]),
    ("escape", "<a title='x'>&</a>", (), {}, "&lt;a title=&#39;x&#39;&gt;&amp;&lt;/a&gt;"),
    ("e", '"q"', (), {}, "&quot;q&quot;"),
    ("e", UNDEFINED, (), {}, ""),
    ("filesizeformat", 0, (), {}, "0 Bytes"),
    ("filesizeformat", 1, (), {}, "1 Byte"),
    ("filesizeformat", 999, (), {}, "999 Bytes"),
    ("filesizeformat", 1000, (), {}, "1.0 kB"),
    ("filesizeformat", 1_500_000, (), {}, "1.5 MB"),
    ("filesizeformat", "2048", (), {}, "2.0 kB"),
    ("filesizeformat", 1024, (True,), {}, "1.0 KiB"),
    ("filesizeformat", 3 * 1024**3, (), {"binary": True}, "3.0 GiB"),
    ("filesizeformat", 10**21, (), {}, "1.0 ZB"),
    ("filesizeformat", 10**27, (), {}, "1000.0 YB"),
    ("first", [3, 4], (), {}, 3),
    ("first", numbers(), (), {}, 1),
    ("first", "ab", (), {}, "a"),
    ("first", [], (), {}, UNDEFINED),
    ("first", UNDEFINED, (), {}, UNDEFINED),
    ("float", "3.5", (), {}, 3.5),
    ("float", 2, (), {}, 2.0),
    ("float", "x", (), {}, 0.0),
    ("float", "x", (1.5,), {}, 1.5),
    ("float", UNDEFINED, (), {}, 0.0),
    ("format", "%s-%s", (1, 2), {}, "1-2"),
    ("format", "%(a)s!", (), {"a": 1}, "1!"),
    ("format", "%.2f", (3.14159,), {}, "3.14"),
    ("format", "%s", ((1, 2),), {}, "(1, 2)"),
    ("groupby", USERS, ("city",), {}, [("bern", [AL]), ("Oslo", [CY, BO])]),
    ("groupby", USERS, ("city",), {"case_sensitive": True}, [("Oslo", [CY]), ("bern", [AL]), ("oslo", [BO])]),
    ("groupby", [{"k": 1}, {}, {"k": 1}], ("k",), {"default": 0}, [(0, [{}]), (1, [{"k": 1}, {"k": 1}])]),
    ("groupby", [(2, "a"), (1, "b"), (2, "c")], (0,), {}, [(1, [(1, "b")]), (2, [(2, "a"), (2, "c")])]),
    ("groupby", [{"p": {"c": "x"}}, {"p": {"c": "w"}}], ("p.c",), {}, [("w", [{"p": {"c": "w"}}]),
                                                                       ("x", [{"p": {"c": "x"}}])]),
    ("indent", "a\nb", (), {}, "a\n    b"),
    ("indent", "a\n\nb", (), {}, "a\n\n    b"),
    ("indent", "a\n\nb", (), {"blank": True}, "a\n    \n    b"),
    ("indent", "a\nb", (2, True), {}, "  a\n  b"),
    ("indent", "a\nb", ("> ",), {}, "a\n> b"),
    ("indent", "a\nb\n", (), {}, "a\n    b\n"),
    ("indent", "a\nb\n", (), {"blank": True}, "a\n    b\n"),
    ("indent", "", (), {"first": True}, ""),
    ("int", "42", (), {}, 42),
    ("int", " -7 ", (), {}, -7),
    ("int", "3.7", (), {}, 3),
    ("int", "1e3", (), {}, 1000),
    ("int", 3.9, (), {}, 3),
    ("int", True, (), {}, 1),
    ("int", "x", (), {}, 0),
    ("int", "x", (7,), {}, 7),
    ("int", "0x1A", (0, 16), {}, 26),
    ("int", "ff", (), {"base": 16}, 255),
    ("int", UNDEFINED, (), {}, 0),
    ("int", float("inf"), (-1,), {}, -1),
    ("items", {"a": 1, "b": 2}, (), {}, [("a", 1), ("b", 2)]),
    ("items", UNDEFINED, (), {}, []),
    ("items", Attrs({"id": "x"}), (), {}, [("id", "x")]),
    ("join", [1, 2, 3], (), {}, "123"),
    ("join", [1, 2, 3], (", ",), {}, "1, 2, 3"),
    ("join", USERS, (", ",), {"attribute": "name"}, "Cy, al, Bo"),
    ("join", UNDEFINED, ("-",), {}, ""),
    ("last", [1, 2], (), {}, 2),
    ("last", "ab", (), {}, "b"),
    ("last", {"a": 1, "b": 2}, (), {}, "b"),
    ("last", numbers(), (), {}, 3),
    ("last", [], (), {}, UNDEFINED),
    ("last", iter(()), (), {}, UNDEFINED),
    ("length", [1, 2], (), {}, 2),
    ("length", "abc", (), {}, 3),
    ("length", {}, (), {}, 0),
    ("length", UNDEFINED, (), {}, 0),
    ("length", numbers(), (), {}, 3),
    ("list", "ab", (), {}, ["a", "b"]),
    ("list", (1, 2), (), {}, [1, 2]),
    ("list", UNDEFINED, (), {}, []),
    ("lower", "AbC", (), {}, "abc"),
    ("lower", UNDEFINED, (), {}, ""),
    ("map", ["a", "b"], ("upper",), {}, ["A", "B"]),
    ("map", [1.26, 2.5], ("round", 1), {}, [1.3, 2.5]),
    ("map", ["a b", "c"], ("replace",), {"old": " ", "new": "_"}, ["a_b", "c"]),
    ("map", [-1, 2], (abs,), {}, [1, 2]),
    ("map", USERS, (), {"attribute": "name"}, ["Cy", "al", "Bo"]),
    ("map", [{"a": 1}, {}], (), {"attribute": "a", "default": 0}, [1, 0]),
    ("map", [{"a": 1}, {}], (), {"attribute": "a"}, [1, UNDEFINED]),
    ("max", [1, 3, 2], (), {}, 3),
    ("max", ["a", "B"], (), {}, "B"),
    ("max", ["a", "B"], (True,), {}, "a"),
    ("max", USERS, (), {"attribute": "age"}, CY),
    ("max", [], (), {}, UNDEFINED),
    ("min", [3, 1, 2], (), {}, 1),
    ("min", ["b", "A", "c"], (), {}, "A"),
    ("min", USERS, (), {"attribute": "name"}, AL),
    ("min", USERS, (), {"attribute": "name", "case_sensitive": True}, BO),
    ("min", UNDEFINED, (), {}, UNDEFINED),
    ("pprint", {"b": 1, "a": [2]}, (), {}, "{'a': [2], 'b': 1}"),
    ("reject", [0, 1, 2, 3], ("odd",), {}, [0, 2]),
    ("reject", [0, 1, "", "x"], (), {}, [0, ""]),
    ("reject", [1, 2, 3], ("in", [2]), {}, [1, 3]),
    ("rejectattr", USERS, ("active",), {}, [AL]),
    ("rejectattr", USERS, ("age", "lt", 30), {}, [CY, BO]),
    ("replace", "aaa", ("a", "b"), {}, "bbb"),
    ("replace", "aaa", ("a", "b", 2), {}, "bba"),
    ("replace", "x1", (1, 2), {}, "x2"),
    ("reverse", "abc", (), {}, "cba"),
    ("reverse", [1, 2, 3], (), {}, [3, 2, 1]),
    ("reverse", numbers(), (), {}, [3, 2, 1]),
    ("round", 2.5, (), {}, 3.0),
    ("round", 2.4, (), {}, 2.0),
    ("round", -2.5, (), {}, -3.0),
    ("round", 42, (), {}, 42.0),
    ("round", 2.675, (2,), {}, 2.68),
    ("round", "3.14159", (2,), {}, 3.14),
    ("round", 1.21, (1, "ceil"), {}, 1.3),
    ("round", 1.29, (1,), {"method": "floor"}, 1.2),
    ("round", -1.21, (1, "floor"), {}, -1.3),
    ("round", 1250, (-2,), {}, 1300.0),
    ("round", 1.5, (50,), {}, 1.5),
    ("round", 1e300, (5,), {}, 1e300),
    ("round", float("inf"), (), {}, float("inf")),
    ("select", [1, 2, 3, 4], ("even",), {}, [2, 4]),
    ("select", [1, 2, 3, 4], ("gt", 2), {}, [3, 4]),
    ("select", [3, 4, 6], ("divisibleby", 3), {}, [3, 6]),
    ("select", [0, 1, "", "x", UNDEFINED], (), {}, [1, "x"]),
    ("select", ["a", "B"], (str.isupper,), {}, ["B"]),
    ("selectattr", USERS, ("active",), {}, [CY, BO]),
    ("selectattr", USERS, ("age", "gt", 30), {}, [CY, BO]),
    ("selectattr", [{"a": 1}, {}], ("a", "defined"), {}, [{"a": 1}]),
    ("slice", [1, 2, 3, 4, 5, 6, 7], (3,), {}, [[1, 2, 3], [4, 5], [6, 7]]),
    ("slice", [1, 2, 3, 4, 5, 6, 7], (3, 0), {}, [[1, 2, 3], [4, 5, 0], [6, 7, 0]]),
    ("slice", [1, 2, 3, 4, 5, 6], (3, 0), {}, [[1, 2], [3, 4], [5, 6]]),
    ("slice", [1, 2], (3,), {}, [[1], [2], []]),
    ("sort", [3, 1, 2], (), {}, [1, 2, 3]),
    ("sort", [3, 1, 2], (True,), {}, [3, 2, 1]),
    ("sort", ["b", "a", "C"], (), {}, ["a", "b", "C"]),
    ("sort", ["b", "a", "C"], (), {"case_sensitive": True}, ["C", "a", "b"]),
    ("sort", USERS, (), {"attribute": "age"}, [AL, BO, CY]),
    ("sort", USERS, (), {"attribute": "active,name"}, [AL, BO, CY]),
    ("sort", [(2, "b"), (1, "z"), (2, "a")], (), {"attribute": "0,1"}, [(1, "z"), (2, "a"), (2, "b")]),
    ("string", 1, (), {}, "1"),
    ("string", None, (), {}, "None"),
    ("string", UNDEFINED, (), {}, ""),
    ("striptags", "<p>Hello <b>World</b></p>\n  <!-- <c> -->  &amp; <br/>more", (), {}, "Hello World & more"),
    ("sum", [1, 2, 3], (), {}, 6),
    ("sum", USERS, ("age",), {}, 98),
    ("sum", [1, 2], (), {"start": 10}, 13),
    ("sum", [], (), {}, 0),
    ("sum", UNDEFINED, (), {}, 0),
    ("title", "hello wORLD", (), {}, "Hello World"),
    ("title", "they're bill-gates (jr)", (), {}, "They're Bill-Gates (Jr)"),
    ("tojson", {"b": 1, "a": [1, "<x>"]}, (), {}, '{"a": [1, "\\u003cx\\u003e"], "b": 1}'),
    ("tojson", "it's & that", (), {}, '"it\\u0027s \\u0026 that"'),
    ("tojson", [1], (2,), {}, "[\n  1\n]"),
    ("tojson", UNDEFINED, (), {}, "null"),
    ("tojson", Attrs({"data_id": 1}), (), {}, '{"data-id": 1}'),
    ("tojson", (1, numbers()), (), {}, "[1, [1, 2, 3]]"),
    ("trim", "  x \n", (), {}, "x"),
    ("trim", "--x--", ("-",), {}, "x"),
    ("truncate", "foo bar baz qux", (9,), {}, "foo..."),
    ("truncate", "foo bar baz qux", (9, True), {}, "foo ba..."),
    ("truncate", "foo bar baz qux", (11,), {}, "foo bar baz qux"),
    ("truncate", "foo bar baz qux", (9,), {"end": "!", "leeway": 0}, "foo bar!"),
    ("truncate", "x" * 300, (), {}, "x" * 252 + "..."),
    ("unique", [1, 2, 1, 3], (), {}, [1, 2, 3]),
    ("unique", ["a", "A", "b"], (), {}, ["a", "b"]),
    ("unique", ["a", "A", "b"], (True,), {}, ["a", "A", "b"]),
    ("unique", USERS, (), {"attribute": "city"}, [CY, AL]),
    ("upper", "abc", (), {}, "ABC"),
    ("urlencode", "a b/c&d", (), {}, "a%20b/c%26d"),
    ("urlencode", "é", (), {}, "%C3%A9"),
    ("urlencode", 42, (), {}, "42"),
    ("urlencode", {"q": "a b", "n": 1}, (), {}, "q=a+b&n=1"),
    ("urlencode", [("a", "/"), ("a", "&")], (), {}, "a=%2F&a=%26"),
    ("wordcount", "Hello, world! 1 2", (), {}, 4),
    ("wordcount", "", (), {}, 0),
    ("wordwrap", "a b c d", (3,), {}, "a b\nc d"),
    ("wordwrap", "a b c d", (3,), {"wrapstring": "<br>"}, "a b<br>c d"),
    ("wordwrap", "abcdef", (3,), {}, "abc\ndef"),
    ("wordwrap", "abcdef", (3, False), {}, "abcdef"),
    ("wordwrap", "a b\n\nc", (10,), {}, "a b\n\nc"),
    ("xmlattr", {"class": "x", "id": "y"}, (), {}, ' class="x" id="y"'),
    ("xmlattr", {"class": "x", "id": "y"}, (False,), {}, 'class="x" id="y"'),
    ("xmlattr", {"a": None, "b": False, "c": UNDEFINED, "d": True, "t": "<&>"}, (), {}, ' d t="&lt;&amp;&gt;"'),
    ("xmlattr", {}, (), {}, ""),
    ("xmlattr", Attrs({"data_x": 1}), (), {}, ' data-x="1"'),
]

# (filter, value, positional arguments, keyword arguments, exception type, exact message)
ERRORS: list[tuple[str, Any, tuple[Any, ...], dict[str, Any], type[Exception], str]] = [
    ("batch", [1], (0,), {}, ValueError, "batch size must be at least 1"),
    ("dictsort", {}, (), {"by": "size"}, ValueError, "dictsort can only sort by 'key' or 'value'"),
    ("format", "%s", (1,), {"a": 2}, TypeError, "format takes positional or keyword arguments, not both"),
    ("items", [1], (), {}, TypeError, "items needs a mapping, not 'list'"),
    ("map", [1], (), {}, TypeError, "map needs a filter name or attribute=..."),
    ("map", [1], ("upper",), {"attribute": "a"}, TypeError,
     "map(attribute=...) takes no other arguments than default"),
    ("map", [1], ("shout",), {}, ValueError, "no filter named 'shout'"),
    ("round", 1, (0, "up"), {}, ValueError, "round method must be 'common', 'ceil' or 'floor'"),
    ("select", [1], ("big",), {}, ValueError, "no test named 'big'"),
    ("slice", [1], (0,), {}, ValueError, "slice count must be at least 1"),
    ("truncate", "abcdef", (2,), {"leeway": 0}, ValueError, "truncate length must be at least the length of end (3)"),
    ("xmlattr", {"a b": 1}, (), {}, ValueError, "invalid HTML attribute name 'a b'"),
]


def describe(name: str, value: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
    return f"{name}({value!r}, {args!r}, {kwargs!r})"


class TestFilters(unittest.TestCase):
    def test_table_holds_every_filter(self) -> None:
        self.assertEqual(ALL_FILTERS, set(FILTERS))
        self.assertIs(FILTERS, vantle.FILTERS)

    def test_rows(self) -> None:
        for name, value, args, kwargs, expected in ROWS:
            with self.subTest(describe(name, value, args, kwargs)):
                actual = FILTERS[name](value, *args, **kwargs)
                self.assertEqual(expected, actual)
                self.assertIs(type(expected), type(actual))

    def test_every_filter_has_rows(self) -> None:
        self.assertEqual(ALL_FILTERS, {row[0] for row in ROWS})

    def test_errors(self) -> None:
        for name, value, args, kwargs, error, message in ERRORS:
            with self.subTest(describe(name, value, args, kwargs)):
                with self.assertRaises(error) as caught:
                    FILTERS[name](value, *args, **kwargs)
                self.assertEqual(message, str(caught.exception))

    def test_groupby_gives_named_pairs(self) -> None:
        groups = FILTERS["groupby"](USERS, "active")
        self.assertIsInstance(groups[0], GroupTuple)
        self.assertEqual([(False, ["al"]), (True, ["Cy", "Bo"])],
                         [(group.grouper, [user["name"] for user in group.list]) for group in groups])

    def test_round_nan_stays_nan(self) -> None:
        self.assertTrue(math.isnan(FILTERS["round"](float("nan"))))

    def test_aliases_share_one_function(self) -> None:
        for alias, name in [("d", "default"), ("e", "escape"), ("count", "length")]:
            with self.subTest(alias):
                self.assertIs(FILTERS[name], FILTERS[alias])

    def test_map_and_select_reach_filters_added_to_the_table(self) -> None:
        FILTERS["shout"] = lambda value: str(value).upper() + "!"
        try:
            self.assertEqual(["A!", "B!"], FILTERS["map"](["a", "b"], "shout"))
        finally:
            del FILTERS["shout"]

    def test_readme_documents_every_entry(self) -> None:
        self.assertEqual(ALL_FILTERS, documented("Filters"))


def shout(value: Any) -> str:
    return str(value).upper() + "!"


class TestMakeFilters(unittest.TestCase):
    TESTS_PLUS = {**TESTS, "big": lambda value: value > 2}

    def test_adds_entries_and_keeps_the_built_ins(self) -> None:
        table = make_filters({"shout": shout})
        self.assertEqual(ALL_FILTERS | {"shout"}, set(table))
        self.assertIs(FILTERS["upper"], table["upper"])
        self.assertNotIn("shout", FILTERS)

    def test_higher_order_filters_use_the_new_tables(self) -> None:
        table = make_filters({"shout": shout, "upper": lambda value: f"<{value}>"}, tests=self.TESTS_PLUS)
        rows: list[tuple[str, Any, tuple[Any, ...], dict[str, Any], Any]] = [
            ("map", ["a", "b"], ("shout",), {}, ["A!", "B!"]),
            ("map", ["a"], ("upper",), {}, ["<a>"]),
            ("map", [{"a": 1}, {}], (), {"attribute": "a", "default": 0}, [1, 0]),
            ("select", [1, 2, 3, 4], ("big",), {}, [3, 4]),
            ("reject", [1, 2, 3, 4], ("big",), {}, [1, 2]),
            ("selectattr", USERS, ("age", "big"), {}, USERS),
            ("rejectattr", USERS, (), {"attribute": "age"}, []),
            ("select", [1, 2, 3], ("odd",), {}, [1, 3]),
        ]
        for name, value, args, kwargs, expected in rows:
            with self.subTest(describe(name, value, args, kwargs)):
                self.assertEqual(expected, table[name](value, *args, **kwargs))

    def test_default_tests_are_the_module_table(self) -> None:
        table = make_filters()
        TESTS["big"] = lambda value: value > 2
        try:
            self.assertEqual([3], table["select"]([1, 2, 3], "big"))
        finally:
            del TESTS["big"]

    def test_module_filters_keep_the_module_tables(self) -> None:
        make_filters({"shout": shout}, tests=self.TESTS_PLUS)
        rows = [("map", ("shout",), "no filter named 'shout'"), ("select", ("big",), "no test named 'big'")]
        for name, args, message in rows:
            with self.subTest(name):
                with self.assertRaises(ValueError) as caught:
                    FILTERS[name]([1], *args)
                self.assertEqual(message, str(caught.exception))

    def test_extra_entries_win(self) -> None:
        table = make_filters({"map": shout})
        self.assertIs(shout, table["map"])


if __name__ == "__main__":
    unittest.main()
