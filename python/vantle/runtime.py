"""Run-time support that every compiled vantle module imports.

Generated render functions reach attributes and items through `getattr_` and
`getitem`, join `~` chains with `concat`, wrap loops that read `loop` in a
`Loop`, and receive their extra keyword arguments as an `Attrs`. Missing
values are represented by the single falsy `UNDEFINED`.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any, Final, cast, final

__all__ = [
    "UNDEFINED",
    "Attrs",
    "Loop",
    "Undefined",
    "UndefinedError",
    "concat",
    "escape",
    "getattr_",
    "getitem",
    "has_attr",
    "render_attrs",
]


@final
class Undefined:
    """The type of `UNDEFINED`: the value of something that does not exist.

    It is falsy, renders as the empty string, iterates as empty and has no
    attributes or items of its own. There is exactly one instance.
    """

    __slots__ = ()
    _instance: Undefined | None = None

    def __new__(cls) -> Undefined:
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __bool__(self) -> bool:
        return False

    def __str__(self) -> str:
        return ""

    def __format__(self, spec: str) -> str:
        return format("", spec)

    def __html__(self) -> str:
        return ""

    def __repr__(self) -> str:
        return "UNDEFINED"

    def __iter__(self) -> Iterator[Any]:
        return iter(())

    def __len__(self) -> int:
        return 0

    def __contains__(self, item: object) -> bool:
        return False

    def __reduce__(self) -> str:
        # Pickling and copying resolve to the module-level singleton.
        return "UNDEFINED"


UNDEFINED: Final[Undefined] = Undefined()

# Marks "nothing found" inside the lookups; never escapes this module.
_MISSING: Final = object()


class UndefinedError(AttributeError, KeyError):
    """A two-argument lookup found neither an attribute nor an item.

    It is both an `AttributeError` and a `KeyError`, because every lookup
    tries both. `obj` is the object searched and `name` the name or key.
    """

    def __init__(self, message: str, obj: object = None, name: object = None) -> None:
        super().__init__(message)
        self.obj = obj
        self.name = name  # type: ignore[assignment]  # a key may be any value

    def __str__(self) -> str:
        # KeyError would quote the message; show it as written.
        return str(self.args[0]) if self.args else ""


def _not_found(obj: object, name: object, default: Any) -> Any:
    """The result of a lookup that found nothing: the default, or the error
    naming what was looked for and where."""
    if default is not _MISSING:
        return default
    what = "undefined value" if obj is UNDEFINED else f"'{type(obj).__name__}' object"
    kind = "attribute or item" if isinstance(name, str) else "item"
    raise UndefinedError(f"{what} has no {kind} {name!r}", obj, name)


def getattr_(obj: Any, name: str | int, default: Any = _MISSING, /) -> Any:
    """`obj.name`: the attribute, else the item `obj[name]`.

    An integer name is an index and is looked up as an item only. Without a
    default a missing name raises `UndefinedError`; with one, the default is
    returned, also when the value found is `UNDEFINED`.
    """
    value = getattr(obj, name, _MISSING) if isinstance(name, str) else _MISSING
    if value is _MISSING:
        try:
            if default is _MISSING or type(obj) is not dict:
                value = obj[name]
            else:
                # The default filter and the defined test expect missing keys:
                # asking a dict with get spares raising and catching a KeyError.
                value = obj.get(name, _MISSING)
        except (LookupError, TypeError):
            pass
    if value is _MISSING or (value is UNDEFINED and default is not _MISSING):
        return _not_found(obj, name, default)
    return value


def getitem(obj: Any, key: Any, default: Any = _MISSING, /) -> Any:
    """`obj[key]`: the item, else (for a string key) the attribute `obj.key`.

    Missing keys behave as in `getattr_`.
    """
    if default is _MISSING or type(obj) is not dict:
        try:
            value = obj[key]
        except (LookupError, TypeError):
            value = getattr(obj, key, _MISSING) if isinstance(key, str) else _MISSING
    else:
        # As in getattr_: a dict's get spares raising a KeyError.
        try:
            value = obj.get(key, _MISSING)
        except TypeError:  # an unhashable key
            value = _MISSING
        if value is _MISSING and isinstance(key, str):
            value = getattr(obj, key, _MISSING)
    if value is _MISSING or (value is UNDEFINED and default is not _MISSING):
        return _not_found(obj, key, default)
    return value


def has_attr(obj: Any, name: Any) -> bool:
    """True when `getattr_(obj, name)` or `getitem(obj, name)` finds a value
    other than `UNDEFINED`."""
    return getitem(obj, name, UNDEFINED) is not UNDEFINED


def concat(*values: object) -> str:
    """The text of a `~` chain: every operand converted with `str`, joined."""
    return "".join([str(value) for value in values])


def escape(value: object) -> str:
    """HTML-escapes `& < > " '`. A value with an `__html__` method is taken
    as markup already and returned as that method gives it."""
    if type(value) is not str:
        html = getattr(value, "__html__", None)
        if html is not None:
            return str(html())
        value = str(value)
    # Most texts need no escaping: testing for the five characters first is
    # cheaper than five replace calls that find nothing.
    if "&" in value or "<" in value or ">" in value or '"' in value or "'" in value:
        return (
            value.replace("&", "&amp;")
            .replace("<", "&lt;")
            .replace(">", "&gt;")
            .replace('"', "&quot;")
            .replace("'", "&#39;")
        )
    return value


# Markers for the one item a Loop may have read ahead.
_UNSET: Final = object()
_END: Final = object()

type Recurse = Callable[[Iterable[Any], int], str]


class Loop:
    """The state of one `for` loop, read in the body as `loop`.

    Iterating a Loop yields the items of its iterable in order. Only `length`,
    `revindex` and `revindex0` read the rest of a lazy iterable (and only when
    it has no length of its own); `last` and `nextitem` read one item ahead.
    A recursive loop is built with the function that renders one level, and
    calling the loop with an iterable renders that iterable one level deeper.
    """

    __slots__ = (
        "index0",
        "depth0",
        "_source",
        "_iterator",
        "_recurse",
        "_current",
        "_before",
        "_after",
        "_length",
        "_changed",
    )

    def __init__(self, iterable: Iterable[Any], depth0: int = 0, recurse: Recurse | None = None) -> None:
        self.index0: int = -1
        self.depth0: int = depth0
        self._source = iterable
        self._iterator: Iterator[Any] = iter(iterable)
        self._recurse = recurse
        self._current: Any = UNDEFINED
        self._before: Any = UNDEFINED
        self._after: Any = _UNSET
        self._length: int | None = None
        self._changed: Any = _UNSET

    def __iter__(self) -> Loop:
        return self

    def __next__(self) -> Any:
        after = self._after
        if after is _UNSET:
            item = next(self._iterator)
        elif after is _END:
            raise StopIteration
        else:
            item = after
            self._after = _UNSET
        self._before = self._current
        self._current = item
        self.index0 += 1
        return item

    def _peek(self) -> Any:
        if self._after is _UNSET:
            self._after = next(self._iterator, _END)
        return self._after

    @property
    def index(self) -> int:
        """1-based position of the current item."""
        return self.index0 + 1

    @property
    def depth(self) -> int:
        """1-based nesting level of a recursive loop (1 at the top)."""
        return self.depth0 + 1

    @property
    def first(self) -> bool:
        return self.index0 == 0

    @property
    def last(self) -> bool:
        return self._peek() is _END

    @property
    def length(self) -> int:
        """Number of items in the whole loop."""
        if self._length is None:
            source = self._source
            if source is not self._iterator and hasattr(source, "__len__"):
                self._length = len(source)  # type: ignore[arg-type]
            else:
                rest = list(self._iterator)
                self._iterator = iter(rest)
                ahead = 0 if self._after is _UNSET or self._after is _END else 1
                self._length = self.index0 + 1 + ahead + len(rest)
        return self._length

    @property
    def revindex(self) -> int:
        """Items left including the current one (1 at the last)."""
        return self.length - self.index0

    @property
    def revindex0(self) -> int:
        """Items left after the current one (0 at the last)."""
        return self.length - self.index0 - 1

    @property
    def previtem(self) -> Any:
        """The item before the current one, `UNDEFINED` at the first."""
        return self._before

    @property
    def nextitem(self) -> Any:
        """The item after the current one, `UNDEFINED` at the last."""
        after = self._peek()
        return UNDEFINED if after is _END else after

    def cycle(self, *values: Any) -> Any:
        """The value at the current index, going round the values given."""
        if not values:
            raise TypeError("loop.cycle() needs at least one value")
        return values[self.index0 % len(values)]

    def changed(self, *values: Any) -> bool:
        """True on the first call and whenever the values differ from the
        previous call's."""
        if values == self._changed:
            return False
        self._changed = values
        return True

    def __call__(self, iterable: Iterable[Any]) -> str:
        """Renders `iterable` as the next level of a recursive loop."""
        if self._recurse is None:
            raise TypeError("loop() can only be called in a loop marked `recursive`")
        return self._recurse(iterable, self.depth0 + 1)

    def __len__(self) -> int:
        return self.length

    def __bool__(self) -> bool:
        # Without this, truth testing would go through __len__ and read a
        # lazy iterable to its end.
        return True

    def __repr__(self) -> str:
        return f"<Loop index={self.index} depth={self.depth}>"


# Characters that would end or break an attribute name inside a tag.
_BAD_ATTR_NAME: Final = re.compile(r"[\s\"'<>/=\x00-\x1f\x7f]")


# Names already found valid. Pages repeat a few names over and over; the
# limit keeps names taken from data from growing the set without end.
_GOOD_ATTR_NAMES: Final[set[str]] = set()
_GOOD_ATTR_NAMES_LIMIT: Final = 4096


def _check_attr_name(name: str) -> str:
    if not name or _BAD_ATTR_NAME.search(name):
        raise ValueError(f"invalid HTML attribute name {name!r}")
    if len(_GOOD_ATTR_NAMES) < _GOOD_ATTR_NAMES_LIMIT:
        _GOOD_ATTR_NAMES.add(name)
    return name


def _attr_text(value: Any) -> str:
    if type(value) is list or type(value) is tuple:
        parts = cast(Iterable[Any], value)
        return " ".join(str(part) for part in parts if part is not None and part is not False and part is not UNDEFINED)
    return str(value)


def render_attrs(pairs: Iterable[tuple[str, Any]]) -> str:
    """HTML attributes from (name, value) pairs, separated by one blank.

    True gives the bare name, False, None and `UNDEFINED` leave the attribute
    out, a list or tuple is joined with blanks, anything else is converted
    with `str` and escaped. A name that cannot be an attribute name raises
    `ValueError`.
    """
    parts: list[str] = []
    for name, value in pairs:
        if value is None or value is False or value is UNDEFINED:
            continue
        if name not in _GOOD_ATTR_NAMES:
            _check_attr_name(name)
        if value is True:
            parts.append(name)
        else:
            parts.append(f'{name}="{escape(value if type(value) is str else _attr_text(value))}"')
    return " ".join(parts)


def _attr_key(name: str) -> str:
    # A tag's data-id arrives as the keyword data_id, and Python callers write
    # class_ for class: undo both so every spelling reaches one entry.
    if "_" not in name:
        return name
    if len(name) > 1 and name[-1] == "_":
        name = name[:-1]
    return name.replace("_", "-")


def _class_names(value: Any) -> list[str]:
    if value is None or value is False or value is True or value is UNDEFINED:
        return []
    return _attr_text(value).split()


class Attrs:
    """The extra keyword arguments of a component call, as HTML attributes.

    Names are stored with underscores written as dashes (and one trailing
    underscore dropped), so `data_id`, `data-id` and `attrs.data_id` meet.
    Reading a missing name as an attribute gives `UNDEFINED`. Classes given
    under `class` and `class_` are merged, and the class is kept first.
    """

    __slots__ = ("_values",)

    def __init__(self, attrs: Mapping[str, Any] | Attrs | None = None, /, **more: Any) -> None:
        self._values: dict[str, Any] = {}
        for source in (attrs, more):
            if source:
                for name, value in source.items():
                    key = _attr_key(name)
                    if key == "class":
                        self._add_classes(_class_names(value))
                    else:
                        self._values[key] = value

    def _add_classes(self, names: list[str]) -> None:
        current: str | None = self._values.get("class")
        classes: list[str] = current.split() if current else []
        for name in names:
            if name not in classes:
                classes.append(name)
        if not classes:
            return
        if current is None:
            # The class comes first, wherever the call put it: a tag's class
            # reaches the call after its other attributes.
            self._values = {"class": " ".join(classes), **self._values}
        else:
            self._values["class"] = " ".join(classes)

    def __getattr__(self, name: str) -> Any:
        # Dunder lookups (copy, pickle, __html__ probes) must fail normally.
        if name.startswith("__") or name == "_values":
            raise AttributeError(name)
        return self._values.get(_attr_key(name), UNDEFINED)

    def __getitem__(self, name: str) -> Any:
        return self._values[_attr_key(name)]

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and _attr_key(name) in self._values

    def __iter__(self) -> Iterator[str]:
        return iter(self._values)

    def __len__(self) -> int:
        return len(self._values)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Attrs):
            return self._values == other._values
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]  # mutable

    def keys(self) -> list[str]:
        return list(self._values)

    def items(self) -> list[tuple[str, Any]]:
        return list(self._values.items())

    def get(self, name: str, default: Any = None, /) -> Any:
        """The value of `name`, or `default` when it is not set."""
        return self._values.get(_attr_key(name), default)

    def set(self, name: str | None = None, value: Any = True, /, **values: Any) -> None:
        """Sets `name` to `value` and every keyword to its value, replacing
        what was there (the class too). False or None removes the name."""
        if name is not None:
            values = {name: value, **values}
        for key, item in values.items():
            key = _attr_key(key)
            if item is None or item is False:
                self._values.pop(key, None)
            elif key == "class":
                self._values.pop(key, None)
                self._add_classes(_class_names(item))
            else:
                self._values[key] = item

    def setdefault(self, name: str, value: Any = True, /) -> Any:
        """Sets `name` to `value` unless it is set; returns its value."""
        key = _attr_key(name)
        if key not in self._values:
            self.set(key, value)
        return self._values.get(key, UNDEFINED)

    def add_class(self, *names: Any) -> None:
        """Appends classes (each argument may hold several) not yet present."""
        for name in names:
            self._add_classes(_class_names(name))

    def remove_class(self, *names: Any) -> None:
        """Removes classes; the attribute goes when no class is left."""
        removed = {part for name in names for part in _class_names(name)}
        current = self._values.get("class")
        if not current:
            return
        kept = [name for name in current.split() if name not in removed]
        if kept:
            self._values["class"] = " ".join(kept)
        else:
            del self._values["class"]

    def as_dict(self) -> dict[str, Any]:
        """A new dict of the attributes, in order."""
        return dict(self._values)

    def render(self, **extra: Any) -> str:
        """The attributes as HTML text (no leading blank). Keyword arguments
        are applied for this rendering only, as `set` would, except that
        classes are added to the present ones."""
        if not extra:
            return render_attrs(self._values.items())
        merged = Attrs(self)
        for name, value in extra.items():
            if _attr_key(name) == "class":
                merged.add_class(value)
            else:
                merged.set(name, value)
        return render_attrs(merged._values.items())

    def __str__(self) -> str:
        return render_attrs(self._values.items())

    __html__ = __str__

    def __repr__(self) -> str:
        return f"Attrs({self._values!r})"
