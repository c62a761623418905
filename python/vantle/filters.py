"""The built-in filters, and `FILTERS`, the table generated code calls them through.

A template's `value|name(args)` becomes `FILTERS["name"](value, args)`. Filters
that give a sequence (`batch`, `map`, `select`, `sort`, ...) return lists, so
their results print, index and count like any list.
"""

from __future__ import annotations

import json
import math
import re
import textwrap
from collections.abc import Callable, Iterable, Mapping
from decimal import ROUND_CEILING, ROUND_FLOOR, ROUND_HALF_UP, Decimal, InvalidOperation
from functools import partial
from html import unescape
from itertools import groupby as _group_runs
from pprint import pformat
from typing import Any, Final, NamedTuple, cast
from urllib.parse import quote

from .runtime import UNDEFINED, Attrs, escape, getitem, render_attrs
from .tests import TESTS

__all__ = ["FILTERS", "GroupTuple", "make_filters"]

type Getter = Callable[[Any], Any]
type Table = Mapping[str, Callable[..., Any]]


def _identity(value: Any) -> Any:
    return value


def _path_parts(attribute: str | int) -> list[str | int]:
    if isinstance(attribute, int):
        return [attribute]
    return [int(part) if part.isdigit() else part for part in attribute.split(".")]


def _attribute_getter(attribute: str | int | None, default: Any = UNDEFINED) -> Getter:
    """A function reading `attribute` (dotted, digits as indexes) from an item:
    each step takes the item, else the attribute; a missing step gives
    `default`."""
    if attribute is None:
        return _identity
    parts = _path_parts(attribute)

    def get(item: Any) -> Any:
        for part in parts:
            item = getitem(item, part, UNDEFINED)
            if item is UNDEFINED:
                return default
        return item

    return get


def _fold(value: Any) -> Any:
    return value.lower() if isinstance(value, str) else value


def _sort_key(attribute: str | int | None, case_sensitive: bool) -> Getter:
    """The key of sort-like filters: `attribute` may list several attributes
    separated by commas; strings compare without case unless asked."""
    if isinstance(attribute, str) and "," in attribute:
        getters = [_attribute_getter(part.strip()) for part in attribute.split(",")]
        if case_sensitive:
            return lambda item: tuple(get(item) for get in getters)
        return lambda item: tuple(_fold(get(item)) for get in getters)
    get = _attribute_getter(attribute)
    if case_sensitive:
        return get
    return lambda item: _fold(get(item))


def _table_entry(table: Table, kind: str, name: Any) -> Callable[..., Any]:
    if callable(name):
        return name
    try:
        return table[name]
    except KeyError:
        raise ValueError(f"no {kind} named {name!r}") from None


def _predicate(tests: Table, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Getter:
    """The test of select-like filters: a test name (looked up in `tests`) or
    a callable, with its arguments; plain truth when none is given."""
    if not args:
        return bool
    test = _table_entry(tests, "test", args[0])
    rest = args[1:]
    return lambda item: test(item, *rest, **kwargs)


def abs_(value: Any) -> Any:
    return abs(value)


def attr(value: Any, name: str) -> Any:
    """The attribute `name` only (never an item); `UNDEFINED` when missing."""
    return getattr(value, name, UNDEFINED)


def batch(value: Iterable[Any], linecount: int, fill_with: Any = None) -> list[list[Any]]:
    """Lists of `linecount` items; the last one is padded with `fill_with`
    unless that is None."""
    if linecount < 1:
        raise ValueError("batch size must be at least 1")
    rows: list[list[Any]] = []
    row: list[Any] = []
    for item in value:
        row.append(item)
        if len(row) == linecount:
            rows.append(row)
            row = []
    if row:
        if fill_with is not None:
            row.extend([fill_with] * (linecount - len(row)))
        rows.append(row)
    return rows


def capitalize(value: Any) -> str:
    return str(value).capitalize()


def center(value: Any, width: int = 80) -> str:
    return str(value).center(width)


def default(value: Any, default_value: Any = "", boolean: bool = False) -> Any:
    """`default_value` when `value` is undefined, or with `boolean` when it
    is falsy."""
    if value is UNDEFINED or (boolean and not value):
        return default_value
    return value


def default_if_none(value: Any, default_value: Any = "") -> Any:
    """`default_value` when `value` is None (an undefined value is kept)."""
    return default_value if value is None else value


def dictsort(
    value: Mapping[Any, Any], case_sensitive: bool = False, by: str = "key", reverse: bool = False
) -> list[tuple[Any, Any]]:
    """The (key, value) pairs sorted by key or by value."""
    if by == "key":
        position = 0
    elif by == "value":
        position = 1
    else:
        raise ValueError("dictsort can only sort by 'key' or 'value'")

    def key(pair: tuple[Any, Any]) -> Any:
        return pair[position] if case_sensitive else _fold(pair[position])

    return sorted(value.items(), key=key, reverse=reverse)


_DECIMAL_UNITS: Final = ("kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB")
_BINARY_UNITS: Final = ("KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB")


def filesizeformat(value: Any, binary: bool = False) -> str:
    """A byte count for people: "13 Bytes", "1.2 kB", or "1.2 KiB" with
    `binary`."""
    size = float(value)
    base = 1024 if binary else 1000
    units = _BINARY_UNITS if binary else _DECIMAL_UNITS
    if size == 1:
        return "1 Byte"
    if abs(size) < base:
        return f"{int(size)} Bytes"
    scaled = size / base
    for unit in units[:-1]:
        if abs(scaled) < base:
            return f"{scaled:.1f} {unit}"
        scaled /= base
    return f"{scaled:.1f} {units[-1]}"


def first(value: Iterable[Any]) -> Any:
    return next(iter(value), UNDEFINED)


def float_(value: Any, default: float = 0.0) -> Any:
    try:
        return float(value)
    except (TypeError, ValueError):
        return default


def format_(value: Any, *args: Any, **kwargs: Any) -> str:
    """printf-style formatting: `"%s, %s"|format(a, b)` or
    `"%(name)s"|format(name=n)`."""
    if args and kwargs:
        raise TypeError("format takes positional or keyword arguments, not both")
    return str(value) % (kwargs or args)


class GroupTuple(NamedTuple):
    """One group of `groupby`: the shared value and the items having it."""

    grouper: Any
    list: list[Any]


def groupby(
    value: Iterable[Any], attribute: str | int, default: Any = UNDEFINED, case_sensitive: bool = False
) -> list[GroupTuple]:
    """The items sorted and grouped by `attribute`; `default` stands in where
    the attribute is missing. Without case sensitivity the grouper is the
    value of the group's first item."""
    get = _attribute_getter(attribute, default)

    def key(item: Any) -> Any:
        return get(item) if case_sensitive else _fold(get(item))

    groups: list[GroupTuple] = []
    for shared, run in _group_runs(sorted(value, key=key), key):
        items = list(run)
        groups.append(GroupTuple(shared if case_sensitive else get(items[0]), items))
    return groups


def indent(value: Any, width: int | str = 4, first: bool = False, blank: bool = False) -> str:
    """Indents every line after the first (the first too with `first`) by
    `width` blanks or by the string `width`. Empty lines stay empty unless
    `blank`; a final line feed is kept as it is."""
    prefix = width if isinstance(width, str) else " " * width
    lines = str(value).split("\n")
    ending = lines.pop() if len(lines) > 1 and lines[-1] == "" else None
    for number, line in enumerate(lines):
        if (number > 0 or first) and (line or blank):
            lines[number] = prefix + line
    if ending is not None:
        lines.append(ending)
    return "\n".join(lines)


def int_(value: Any, default: int = 0, base: int = 10) -> Any:
    """An integer: strings are read in `base` (prefixes like 0x allowed) or
    as a decimal number cut to its integer part; `default` on failure."""
    try:
        if isinstance(value, str):
            return int(value, base)
        return int(value)
    except (TypeError, ValueError, OverflowError):
        pass
    try:
        return int(float(value))
    except (TypeError, ValueError, OverflowError):
        return default


def _mapping_pairs(value: Any) -> list[tuple[Any, Any]] | None:
    """The (key, value) pairs of a mapping or an `Attrs`; None for anything else."""
    if isinstance(value, Attrs):
        return value.items()
    if isinstance(value, Mapping):
        return list(cast(Mapping[Any, Any], value).items())
    return None


def items(value: Any) -> list[tuple[Any, Any]]:
    """The (key, value) pairs of a mapping; empty for `UNDEFINED`."""
    if value is UNDEFINED:
        return []
    pairs = _mapping_pairs(value)
    if pairs is None:
        raise TypeError(f"items needs a mapping, not '{type(value).__name__}'")
    return pairs


def join(value: Iterable[Any], d: str = "", attribute: str | int | None = None) -> str:
    """The items (or their `attribute`) converted to text and joined with `d`."""
    if attribute is None:
        return str(d).join([str(item) for item in value])
    get = _attribute_getter(attribute)
    return str(d).join([str(get(item)) for item in value])


def last(value: Iterable[Any]) -> Any:
    try:
        return next(reversed(value), UNDEFINED)  # type: ignore[call-overload]
    except TypeError:
        item: Any = UNDEFINED
        for item in value:
            pass
        return item


def length(value: Any) -> int:
    """The number of items; an iterable without a length is counted."""
    try:
        return len(value)
    except TypeError:
        return sum(1 for _ in value)


def list_(value: Iterable[Any]) -> list[Any]:
    return list(value)


def lower(value: Any) -> str:
    return str(value).lower()


def _map_in(filters: Table, value: Iterable[Any], /, *args: Any, **kwargs: Any) -> list[Any]:
    if "attribute" in kwargs:
        attribute = kwargs.pop("attribute")
        missing = kwargs.pop("default", UNDEFINED)
        if args or kwargs:
            raise TypeError("map(attribute=...) takes no other arguments than default")
        get = _attribute_getter(attribute, missing)
        return [get(item) for item in value]
    if not args:
        raise TypeError("map needs a filter name or attribute=...")
    apply = _table_entry(filters, "filter", args[0])
    rest = args[1:]
    return [apply(item, *rest, **kwargs) for item in value]


def map_(value: Iterable[Any], /, *args: Any, **kwargs: Any) -> list[Any]:
    """Each item through a filter (`map("upper")`, further arguments passed on;
    a callable works too), or each item's attribute
    (`map(attribute="name", default=...)`)."""
    return _map_in(FILTERS, value, *args, **kwargs)


def max_(value: Iterable[Any], case_sensitive: bool = False, attribute: str | int | None = None) -> Any:
    """The largest item (by `attribute`); `UNDEFINED` when there is none."""
    return max(value, key=_sort_key(attribute, case_sensitive), default=UNDEFINED)


def min_(value: Iterable[Any], case_sensitive: bool = False, attribute: str | int | None = None) -> Any:
    """The smallest item (by `attribute`); `UNDEFINED` when there is none."""
    return min(value, key=_sort_key(attribute, case_sensitive), default=UNDEFINED)


def pprint(value: Any) -> str:
    return pformat(value)


# The select family with the test table as first argument; make_filters binds
# them to a table of its own.
def _select_in(tests: Table, value: Iterable[Any], /, *args: Any, **kwargs: Any) -> list[Any]:
    test = _predicate(tests, args, kwargs)
    return [item for item in value if test(item)]


def _reject_in(tests: Table, value: Iterable[Any], /, *args: Any, **kwargs: Any) -> list[Any]:
    test = _predicate(tests, args, kwargs)
    return [item for item in value if not test(item)]


def _selectattr_in(tests: Table, value: Iterable[Any], /, attribute: str | int, *args: Any, **kwargs: Any) -> list[Any]:
    get = _attribute_getter(attribute)
    test = _predicate(tests, args, kwargs)
    return [item for item in value if test(get(item))]


def _rejectattr_in(tests: Table, value: Iterable[Any], /, attribute: str | int, *args: Any, **kwargs: Any) -> list[Any]:
    get = _attribute_getter(attribute)
    test = _predicate(tests, args, kwargs)
    return [item for item in value if not test(get(item))]


def select(value: Iterable[Any], /, *args: Any, **kwargs: Any) -> list[Any]:
    """The items passing a test (`select("odd")`, `select("gt", 2)`), or the
    truthy items when no test is named."""
    return _select_in(TESTS, value, *args, **kwargs)


def reject(value: Iterable[Any], /, *args: Any, **kwargs: Any) -> list[Any]:
    """The items failing a test, or the falsy items when no test is named."""
    return _reject_in(TESTS, value, *args, **kwargs)


def selectattr(value: Iterable[Any], /, attribute: str | int, *args: Any, **kwargs: Any) -> list[Any]:
    """The items whose `attribute` passes the test (or is truthy)."""
    return _selectattr_in(TESTS, value, attribute, *args, **kwargs)


def rejectattr(value: Iterable[Any], /, attribute: str | int, *args: Any, **kwargs: Any) -> list[Any]:
    """The items whose `attribute` fails the test (or is falsy)."""
    return _rejectattr_in(TESTS, value, attribute, *args, **kwargs)


def replace(value: Any, old: Any, new: Any, count: int | None = None) -> str:
    """`old` replaced by `new`, all occurrences or the first `count`."""
    return str(value).replace(str(old), str(new), -1 if count is None else count)


def reverse(value: Any) -> Any:
    """A string reversed, or the items as a list in reverse order."""
    if isinstance(value, str):
        return value[::-1]
    try:
        return list(reversed(value))
    except TypeError:
        return list(value)[::-1]


_ROUNDINGS: Final = {"common": ROUND_HALF_UP, "ceil": ROUND_CEILING, "floor": ROUND_FLOOR}


def round_(value: Any, precision: int = 0, method: str = "common") -> float:
    """A float rounded to `precision` decimals: "common" rounds halves away
    from zero (2.5 gives 3.0), "ceil" up, "floor" down."""
    rounding = _ROUNDINGS.get(method)
    if rounding is None:
        raise ValueError("round method must be 'common', 'ceil' or 'floor'")
    number = float(value)
    if not math.isfinite(number):
        return number
    # Work on the shortest decimal text of the float so that 2.675 rounds as
    # written, not as its binary approximation 2.67499...
    try:
        rounded = Decimal(repr(number)).quantize(Decimal(1).scaleb(-precision), rounding=rounding)
    except InvalidOperation:
        return number  # more digits asked than the float holds
    return float(rounded)


def slice_(value: Iterable[Any], slices: int, fill_with: Any = None) -> list[list[Any]]:
    """The items cut into `slices` columns of near-equal length, the longer
    ones first; shorter ones are padded with `fill_with` unless that is None."""
    if slices < 1:
        raise ValueError("slice count must be at least 1")
    seq = list(value)
    per_slice, longer = divmod(len(seq), slices)
    columns: list[list[Any]] = []
    start = 0
    for number in range(slices):
        end = start + per_slice + (1 if number < longer else 0)
        column = seq[start:end]
        if fill_with is not None and longer and number >= longer:
            column.append(fill_with)
        columns.append(column)
        start = end
    return columns


def sort(
    value: Iterable[Any], reverse: bool = False, case_sensitive: bool = False, attribute: str | int | None = None
) -> list[Any]:
    """The items sorted (by `attribute`, which may name several separated
    by commas)."""
    return sorted(value, key=_sort_key(attribute, case_sensitive), reverse=reverse)


def string(value: Any) -> str:
    return str(value)


_COMMENTS: Final = re.compile(r"<!--.*?-->", re.DOTALL)
_TAGS: Final = re.compile(r"<.*?>", re.DOTALL)


def striptags(value: Any) -> str:
    """The text without comments and tags, white space collapsed to single
    blanks and character references decoded."""
    text = _TAGS.sub("", _COMMENTS.sub("", str(value)))
    return unescape(" ".join(text.split()))


def sum_(value: Iterable[Any], attribute: str | int | None = None, start: Any = 0) -> Any:
    get = _attribute_getter(attribute)
    return sum((get(item) for item in value), start)


# Title case starts a word after white space, a dash or an opening bracket,
# so "they're" stays "They're".
_WORD_START: Final = re.compile(r"([-\s({\[<]+)")


def title(value: Any) -> str:
    return "".join([part[:1].upper() + part[1:].lower() for part in _WORD_START.split(str(value))])


def _json_default(value: Any) -> Any:
    if value is UNDEFINED:
        return None
    pairs = _mapping_pairs(value)
    if pairs is not None:
        return dict(pairs)
    if isinstance(value, Iterable):
        return list(cast(Iterable[Any], value))
    raise TypeError(f"'{type(value).__name__}' object is not JSON serializable")


def tojson(value: Any, indent: int | None = None) -> str:
    """JSON text, keys sorted, safe inside a <script> element or an
    attribute in single or double quotes (< > & ' are \\u escapes)."""
    text = json.dumps(value, indent=indent, sort_keys=True, default=_json_default)
    return (
        text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026").replace("'", "\\u0027")
    )


def trim(value: Any, chars: str | None = None) -> str:
    return str(value).strip(chars)


def truncate(value: Any, length: int = 255, killwords: bool = False, end: str = "...", leeway: int = 5) -> str:
    """The text cut to `length` characters including `end`, at a word
    boundary unless `killwords`. Texts up to `leeway` characters over the
    length are left whole."""
    text = str(value)
    if length < len(end):
        raise ValueError(f"truncate length must be at least the length of end ({len(end)})")
    if len(text) <= length + leeway:
        return text
    cut = text[: length - len(end)]
    if not killwords:
        cut = cut.rsplit(" ", 1)[0]
    return cut + end


def unique(value: Iterable[Any], case_sensitive: bool = False, attribute: str | int | None = None) -> list[Any]:
    """The items in order, each value (or `attribute`) once."""
    key = _sort_key(attribute, case_sensitive)
    seen: set[Any] = set()
    kept: list[Any] = []
    for item in value:
        marker = key(item)
        if marker not in seen:
            seen.add(marker)
            kept.append(item)
    return kept


def upper(value: Any) -> str:
    return str(value).upper()


def _query_quote(value: Any) -> str:
    text = value if isinstance(value, (str, bytes)) else str(value)
    return quote(text, safe="").replace("%20", "+")


def urlencode(value: Any) -> str:
    """Percent-encodes a string for a URL path (slashes kept); a mapping or
    a list of pairs becomes a query string."""
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        return quote(value if isinstance(value, (str, bytes)) else str(value), safe="/")
    pairs = _mapping_pairs(value)
    if pairs is None:
        pairs = cast(Iterable[tuple[Any, Any]], value)
    return "&".join(f"{_query_quote(key)}={_query_quote(item)}" for key, item in pairs)


_WORDS: Final = re.compile(r"\w+")


def wordcount(value: Any) -> int:
    return len(_WORDS.findall(str(value)))


def wordwrap(
    value: Any,
    width: int = 79,
    break_long_words: bool = True,
    wrapstring: str | None = None,
    break_on_hyphens: bool = True,
) -> str:
    """Each line wrapped to `width` characters, lines joined by `wrapstring`
    (a line feed by default)."""
    joiner = "\n" if wrapstring is None else wrapstring
    return joiner.join(
        joiner.join(
            textwrap.wrap(
                line,
                width=width,
                expand_tabs=False,
                replace_whitespace=False,
                break_long_words=break_long_words,
                break_on_hyphens=break_on_hyphens,
            )
        )
        for line in str(value).splitlines()
    )


def xmlattr(value: Mapping[str, Any] | Attrs, autospace: bool = True) -> str:
    """HTML attributes from a mapping, as `Attrs.render` writes them, with a
    leading blank when there are any and `autospace` is on."""
    text = render_attrs(value.items())
    return " " + text if autospace and text else text


FILTERS: Final[dict[str, Callable[..., Any]]] = {
    "abs": abs_,
    "attr": attr,
    "batch": batch,
    "capitalize": capitalize,
    "center": center,
    "count": length,
    "d": default,
    "default": default,
    "default_if_none": default_if_none,
    "dictsort": dictsort,
    "e": escape,
    "escape": escape,
    "filesizeformat": filesizeformat,
    "first": first,
    "float": float_,
    "format": format_,
    "groupby": groupby,
    "indent": indent,
    "int": int_,
    "items": items,
    "join": join,
    "last": last,
    "length": length,
    "list": list_,
    "lower": lower,
    "map": map_,
    "max": max_,
    "min": min_,
    "pprint": pprint,
    "reject": reject,
    "rejectattr": rejectattr,
    "replace": replace,
    "reverse": reverse,
    "round": round_,
    "select": select,
    "selectattr": selectattr,
    "slice": slice_,
    "sort": sort,
    "string": string,
    "striptags": striptags,
    "sum": sum_,
    "title": title,
    "tojson": tojson,
    "trim": trim,
    "truncate": truncate,
    "unique": unique,
    "upper": upper,
    "urlencode": urlencode,
    "wordcount": wordcount,
    "wordwrap": wordwrap,
    "xmlattr": xmlattr,
}
"""Filter name to callable; generated code calls `FILTERS[name](value, *args)`."""


def make_filters(extra: Table | None = None, /, *, tests: Table | None = None) -> dict[str, Callable[..., Any]]:
    """A new filter table for one render call: `FILTERS` with `extra` added
    (replacing built-ins of the same name).

    Its `map` finds filter names in the new table itself, and `select`,
    `reject`, `selectattr` and `rejectattr` find test names in `tests`
    (`TESTS` when not given), so filters and tests added for the call are
    reachable from them too. Pass the table under "__vantle_filters__" in
    `_globals`, and `tests` under "__vantle_tests__".
    """
    test_table = TESTS if tests is None else tests
    table = dict(FILTERS)
    table["map"] = partial(_map_in, table)
    table["select"] = partial(_select_in, test_table)
    table["reject"] = partial(_reject_in, test_table)
    table["selectattr"] = partial(_selectattr_in, test_table)
    table["rejectattr"] = partial(_rejectattr_in, test_table)
    if extra:
        table.update(extra)
    return table
