"""vantle.tests: every test of TESTS, called as generated code calls it."""

import unittest
from decimal import Decimal
from fractions import Fraction
from typing import Any

import vantle
from readme import documented
from vantle.runtime import UNDEFINED, Attrs
from vantle.tests import TESTS

ALL_TESTS = {
    "boolean", "callable", "defined", "divisibleby", "eq", "equalto", "even", "false", "float", "ge", "gt",
    "greaterthan", "in", "integer", "iterable", "le", "lower", "lt", "lessthan", "mapping", "ne", "none", "None",
    "number", "odd", "sameas", "sequence", "string", "true", "undefined", "upper",
}

SHARED: list[int] = []

# (test, value, arguments, expected truth)
ROWS: list[tuple[str, Any, tuple[Any, ...], bool]] = [
    ("boolean", True, (), True),
    ("boolean", False, (), True),
    ("boolean", 1, (), False),
    ("boolean", None, (), False),
    ("callable", len, (), True),
    ("callable", Attrs, (), True),
    ("callable", "len", (), False),
    ("defined", 0, (), True),
    ("defined", None, (), True),
    ("defined", UNDEFINED, (), False),
    ("divisibleby", 9, (3,), True),
    ("divisibleby", 10, (3,), False),
    ("divisibleby", 0, (5,), True),
    ("eq", 2, (2,), True),
    ("eq", 2, ("2",), False),
    ("equalto", "a", ("a",), True),
    ("even", 4, (), True),
    ("even", 3, (), False),
    ("even", -2, (), True),
    ("false", False, (), True),
    ("false", 0, (), False),
    ("false", None, (), False),
    ("float", 1.5, (), True),
    ("float", 1, (), False),
    ("float", "1.5", (), False),
    ("ge", 3, (3,), True),
    ("ge", 2, (3,), False),
    ("gt", 4, (3,), True),
    ("gt", 3, (3,), False),
    ("greaterthan", 4, (3,), True),
    ("in", 2, ([1, 2],), True),
    ("in", "b", ("abc",), True),
    ("in", "k", ({"k": 1},), True),
    ("in", 3, ([1, 2],), False),
    ("in", 1, (UNDEFINED,), False),
    ("integer", 3, (), True),
    ("integer", True, (), False),
    ("integer", 3.0, (), False),
    ("iterable", [1], (), True),
    ("iterable", "ab", (), True),
    ("iterable", UNDEFINED, (), True),
    ("iterable", 5, (), False),
    ("iterable", None, (), False),
    ("le", 3, (3,), True),
    ("le", 4, (3,), False),
    ("lower", "abc", (), True),
    ("lower", "aBc", (), False),
    ("lower", "123", (), False),
    ("lower", 1, (), False),
    ("lt", 2, (3,), True),
    ("lt", 3, (3,), False),
    ("lessthan", 2, (3,), True),
    ("mapping", {}, (), True),
    ("mapping", [], (), False),
    ("mapping", "a", (), False),
    ("ne", 1, (2,), True),
    ("ne", 1, (1,), False),
    ("none", None, (), True),
    ("none", UNDEFINED, (), False),
    ("none", 0, (), False),
    ("None", None, (), True),
    ("None", 0, (), False),
    ("number", 1, (), True),
    ("number", 1.5, (), True),
    ("number", Decimal("1.5"), (), True),
    ("number", Fraction(1, 3), (), True),
    ("number", 1j, (), True),
    ("number", True, (), False),
    ("number", "1", (), False),
    ("odd", 3, (), True),
    ("odd", -3, (), True),
    ("odd", 4, (), False),
    ("sameas", SHARED, (SHARED,), True),
    ("sameas", [], ([],), False),
    ("sameas", None, (None,), True),
    ("sequence", [1], (), True),
    ("sequence", (), (), True),
    ("sequence", "ab", (), True),
    ("sequence", range(3), (), True),
    ("sequence", {"a": 1}, (), False),
    ("sequence", {1}, (), False),
    ("sequence", 5, (), False),
    ("string", "", (), True),
    ("string", 1, (), False),
    ("string", UNDEFINED, (), False),
    ("true", True, (), True),
    ("true", 1, (), False),
    ("undefined", UNDEFINED, (), True),
    ("undefined", None, (), False),
    ("upper", "ABC", (), True),
    ("upper", "AbC", (), False),
    ("upper", None, (), False),
]


class TestTests(unittest.TestCase):
    def test_table_holds_every_test(self) -> None:
        self.assertEqual(ALL_TESTS, set(TESTS))
        self.assertIs(TESTS, vantle.TESTS)

    def test_rows(self) -> None:
        for name, value, args, expected in ROWS:
            with self.subTest(f"{name}({value!r}, {args!r})"):
                self.assertIs(expected, bool(TESTS[name](value, *args)))

    def test_every_test_has_rows(self) -> None:
        self.assertEqual(ALL_TESTS, {row[0] for row in ROWS})

    def test_aliases_share_one_function(self) -> None:
        for alias, name in [("equalto", "eq"), ("greaterthan", "gt"), ("lessthan", "lt")]:
            with self.subTest(alias):
                self.assertIs(TESTS[name], TESTS[alias])

    def test_arithmetic_tests_reject_non_numbers(self) -> None:
        for name, args in [("even", ()), ("odd", ()), ("divisibleby", (2,))]:
            with self.subTest(name):
                with self.assertRaises(TypeError):
                    TESTS[name](UNDEFINED, *args)

    def test_readme_documents_every_entry(self) -> None:
        self.assertEqual(ALL_TESTS, documented("Tests"))


if __name__ == "__main__":
    unittest.main()
