"""The built-in tests, and `TESTS`, the table generated code calls them through.

A template's `value is name(args)` becomes `TESTS["name"](value, args)`, used as
a truth value. The compiler writes `defined`, `undefined`, `none`, `in`,
`callable`, `sameas` and the comparisons inline; the table holds them too, so
that `select`, `reject` and their kin can name them.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from numbers import Number
from typing import Any, Final

from .runtime import UNDEFINED

__all__ = ["TESTS"]


def boolean(value: Any) -> bool:
    return value is True or value is False


def defined(value: Any) -> bool:
    return value is not UNDEFINED


def undefined(value: Any) -> bool:
    return value is UNDEFINED


def divisibleby(value: Any, num: Any) -> bool:
    return value % num == 0


def eq(value: Any, other: Any) -> bool:
    return bool(value == other)


def ne(value: Any, other: Any) -> bool:
    return bool(value != other)


def gt(value: Any, other: Any) -> bool:
    return bool(value > other)


def ge(value: Any, other: Any) -> bool:
    return bool(value >= other)


def lt(value: Any, other: Any) -> bool:
    return bool(value < other)


def le(value: Any, other: Any) -> bool:
    return bool(value <= other)


def even(value: Any) -> bool:
    return value % 2 == 0


def odd(value: Any) -> bool:
    return value % 2 == 1


def false(value: Any) -> bool:
    return value is False


def true(value: Any) -> bool:
    return value is True


def none(value: Any) -> bool:
    return value is None


def float_(value: Any) -> bool:
    return isinstance(value, float)


def integer(value: Any) -> bool:
    """An int that is not a bool."""
    return isinstance(value, int) and value is not True and value is not False


def number(value: Any) -> bool:
    """Any number (int, float, Decimal, Fraction, complex) but not a bool."""
    if value is True or value is False:
        return False
    return isinstance(value, Number)


def string(value: Any) -> bool:
    return isinstance(value, str)


def lower(value: Any) -> bool:
    return isinstance(value, str) and value.islower()


def upper(value: Any) -> bool:
    return isinstance(value, str) and value.isupper()


def mapping(value: Any) -> bool:
    return isinstance(value, Mapping)


def sequence(value: Any) -> bool:
    """Has a length and items by index: lists, tuples, strings, ranges;
    mappings are not sequences."""
    if isinstance(value, Mapping):
        return False
    return hasattr(value, "__len__") and hasattr(value, "__getitem__")


def iterable(value: Any) -> bool:
    try:
        iter(value)
    except TypeError:
        return False
    return True


def in_(value: Any, container: Any) -> bool:
    return value in container


def sameas(value: Any, other: Any) -> bool:
    return value is other


TESTS: Final[dict[str, Callable[..., Any]]] = {
    "boolean": boolean,
    "callable": callable,
    "defined": defined,
    "divisibleby": divisibleby,
    "eq": eq,
    "equalto": eq,
    "even": even,
    "false": false,
    "float": float_,
    "ge": ge,
    "greaterthan": gt,
    "gt": gt,
    "in": in_,
    "integer": integer,
    "iterable": iterable,
    "le": le,
    "lessthan": lt,
    "lower": lower,
    "lt": lt,
    "mapping": mapping,
    "ne": ne,
    "none": none,
    "None": none,
    "number": number,
    "odd": odd,
    "sameas": sameas,
    "sequence": sequence,
    "string": string,
    "true": true,
    "undefined": undefined,
    "upper": upper,
}
"""Test name to callable; generated code calls `TESTS[name](value, *args)`."""
