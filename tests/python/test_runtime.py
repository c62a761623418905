"""vantle.runtime: UNDEFINED, the lookups, concat, escape, Loop and Attrs, and
hand-written modules in the exact shape the compiler generates."""

import collections
import copy
import pickle
import unittest
from typing import Any

from vantle.filters import FILTERS
from vantle.runtime import (
    UNDEFINED,
    Attrs,
    Loop,
    Undefined,
    UndefinedError,
    concat,
    escape,
    getattr_,
    getitem,
    has_attr,
    render_attrs,
)
from vantle.tests import TESTS
from readme import documented


class Point:
    def __init__(self, x: int, y: int) -> None:
        self.x = x
        self.y = y


class Both:
    """Has the attribute `name` and, separately, the item "name"."""

    name = "attribute"

    def __getitem__(self, key: str) -> str:
        if key == "name":
            return "item"
        raise KeyError(key)


class Markup(str):
    def __html__(self) -> str:
        return str(self)


class TestUndefined(unittest.TestCase):
    def test_behaves_as_empty(self) -> None:
        rows = [
            ("bool", bool(UNDEFINED), False),
            ("str", str(UNDEFINED), ""),
            ("f-string", f"[{UNDEFINED!s}]", "[]"),
            ("format spec", f"[{UNDEFINED:>3}]", "[   ]"),
            ("list", list(UNDEFINED), []),
            ("len", len(UNDEFINED), 0),
            ("in", 1 in UNDEFINED, False),
            ("repr", repr(UNDEFINED), "UNDEFINED"),
            ("escape", escape(UNDEFINED), ""),
            ("concat", concat("a", UNDEFINED, "b"), "ab"),
        ]
        for label, actual, expected in rows:
            with self.subTest(label):
                self.assertEqual(expected, actual)

    def test_is_a_single_value(self) -> None:
        self.assertIs(UNDEFINED, Undefined())
        self.assertIs(UNDEFINED, copy.copy(UNDEFINED))
        self.assertIs(UNDEFINED, copy.deepcopy([UNDEFINED])[0])
        self.assertIs(UNDEFINED, pickle.loads(pickle.dumps(UNDEFINED)))
        self.assertEqual(UNDEFINED, UNDEFINED)
        self.assertNotEqual(UNDEFINED, None)
        self.assertEqual({UNDEFINED: 1}[UNDEFINED], 1)


class TestLookups(unittest.TestCase):
    def test_getattr_finds_attribute_then_item(self) -> None:
        data = {"name": "Ann", "items": "own key"}
        rows: list[tuple[str, Any, Any, Any]] = [
            ("object attribute", Point(1, 2), "x", 1),
            ("dict key", data, "name", "Ann"),
            ("attribute wins over key", Both(), "name", "attribute"),
            ("dict method wins over key", data, "items", data.items),
            ("integer index", ["a", "b"], 1, "b"),
            ("negative index", ["a", "b"], -1, "b"),
            ("tuple index", ("a", "b"), 0, "a"),
            ("integer dict key", {0: "zero"}, 0, "zero"),
            ("string method", "abc", "upper", "abc".upper),
            ("Attrs missing name", Attrs({}), "id", UNDEFINED),
        ]
        for label, obj, name, expected in rows:
            with self.subTest(label):
                self.assertEqual(expected, getattr_(obj, name))

    def test_getitem_finds_item_then_attribute(self) -> None:
        data = {"name": "Ann", "items": "own key"}
        rows: list[tuple[str, Any, Any, Any]] = [
            ("dict key", data, "name", "Ann"),
            ("key wins over dict method", data, "items", "own key"),
            ("item wins over attribute", Both(), "name", "item"),
            ("attribute when no item", Point(1, 2), "y", 2),
            ("list index", [1, 2, 3], 2, 3),
            ("tuple key", {(1, 2): "pair"}, (1, 2), "pair"),
            ("string index", "abc", 0, "a"),
        ]
        for label, obj, key, expected in rows:
            with self.subTest(label):
                self.assertEqual(expected, getitem(obj, key))

    def test_three_argument_forms_return_the_default(self) -> None:
        rows: list[tuple[str, Any, Any]] = [
            ("missing key", {}, "x"),
            ("missing attribute", Point(1, 2), "z"),
            ("index out of range", [1], 5),
            ("string key on a list", [1], "x"),
            ("lookup on None", None, "x"),
            ("lookup on UNDEFINED", UNDEFINED, "x"),
            ("unhashable key", {}, ["x"]),
            ("Attrs missing name", Attrs({}), "id"),
        ]
        for label, obj, name in rows:
            with self.subTest(label):
                self.assertIs(UNDEFINED, getattr_(obj, name, UNDEFINED))
                self.assertIs(UNDEFINED, getitem(obj, name, UNDEFINED))
                self.assertEqual("fallback", getattr_(obj, name, "fallback"))
                self.assertEqual("fallback", getitem(obj, name, "fallback"))
                self.assertFalse(has_attr(obj, name))

    def test_found_values_are_returned_by_three_argument_forms(self) -> None:
        data: dict[Any, Any] = {0: "zero"}
        self.assertIsNone(getattr_({"x": None}, "x", UNDEFINED))
        self.assertEqual(0, getitem([0], 0, UNDEFINED))
        self.assertEqual("", getattr_(Attrs({"title": ""}), "title", UNDEFINED))
        self.assertEqual("zero", getattr_(data, 0, UNDEFINED))
        self.assertEqual(data.items, getitem(data, "items", UNDEFINED))
        self.assertEqual(0, getitem(collections.defaultdict(int), "x", UNDEFINED))
        self.assertEqual(0, getattr_(collections.defaultdict(int), "x", UNDEFINED))

    def test_missing_raises_one_error_naming_name_and_type(self) -> None:
        rows: list[tuple[str, Any, Any, Any, str]] = [
            ("getattr_ dict", getattr_, {"a": 1}, "b", "'dict' object has no attribute or item 'b'"),
            ("getattr_ object", getattr_, Point(1, 2), "z", "'Point' object has no attribute or item 'z'"),
            ("getattr_ index", getattr_, [1, 2], 5, "'list' object has no item 5"),
            ("getattr_ on UNDEFINED", getattr_, UNDEFINED, "name", "undefined value has no attribute or item 'name'"),
            ("getattr_ on None", getattr_, None, "name", "'NoneType' object has no attribute or item 'name'"),
            ("getitem dict", getitem, {}, "key", "'dict' object has no attribute or item 'key'"),
            ("getitem index", getitem, (), 0, "'tuple' object has no item 0"),
            ("getitem tuple key", getitem, {}, (1, "a"), "'dict' object has no item (1, 'a')"),
        ]
        for label, lookup, obj, name, message in rows:
            with self.subTest(label):
                with self.assertRaises(UndefinedError) as caught:
                    lookup(obj, name)
                self.assertEqual(message, str(caught.exception))
                self.assertIs(obj, caught.exception.obj)
                self.assertEqual(name, caught.exception.name)

    def test_error_is_both_attribute_and_key_error(self) -> None:
        with self.assertRaises(AttributeError):
            getattr_({}, "x")
        with self.assertRaises(KeyError):
            getitem({}, "x")

    def test_has_attr_agrees_with_the_lookups(self) -> None:
        objects: list[Any] = [
            {"a": 1, "n": None},
            Point(1, 2),
            [10, 20],
            "text",
            Both(),
            Attrs({"id": "x"}),
            None,
            UNDEFINED,
        ]
        names: list[Any] = ["a", "n", "x", "z", "name", "upper", "id", "missing", 0, 1, 2, -1]
        for obj in objects:
            for name in names:
                with self.subTest(obj=obj, name=name):
                    found = has_attr(obj, name)
                    self.assertEqual(found, getattr_(obj, name, UNDEFINED) is not UNDEFINED)
                    self.assertEqual(found, getitem(obj, name, UNDEFINED) is not UNDEFINED)


class TestConcatAndEscape(unittest.TestCase):
    def test_concat(self) -> None:
        rows: list[tuple[tuple[Any, ...], str]] = [
            ((), ""),
            (("a",), "a"),
            (("a", 1, 2.5), "a12.5"),
            ((None, True), "NoneTrue"),
            (("x", UNDEFINED, [1]), "x[1]"),
            ((Attrs({"id": "a"}),), 'id="a"'),
        ]
        for operands, expected in rows:
            with self.subTest(operands):
                self.assertEqual(expected, concat(*operands))

    def test_escape(self) -> None:
        rows: list[tuple[Any, str]] = [
            ("plain text", "plain text"),
            ("", ""),
            ("<a href=\"x\">Tom & Jerry's</a>", "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"),
            ("&amp;", "&amp;amp;"),
            # Each character alone, since plain texts are returned unchanged.
            ("a > b", "a &gt; b"),
            ('say "hi"', "say &quot;hi&quot;"),
            ("it's", "it&#39;s"),
            (42, "42"),
            (None, "None"),
            (UNDEFINED, ""),
            (Markup("<b>kept</b>"), "<b>kept</b>"),
            (Attrs({"title": "<x>"}), 'title="&lt;x&gt;"'),
        ]
        for value, expected in rows:
            with self.subTest(value):
                self.assertEqual(expected, escape(value))
                self.assertIs(str, type(escape(value)))


def walk(loop: Loop, *names: str) -> list[tuple[Any, ...]]:
    """Iterates `loop`, recording each item and the named loop members."""
    return [(item, *(getattr(loop, name) for name in names)) for item in loop]


class Recorder:
    """An iterable that records how many items were taken from it."""

    def __init__(self, items: list[Any]) -> None:
        self.items = items
        self.taken = 0

    def __iter__(self) -> Any:
        for item in self.items:
            self.taken += 1
            yield item


class TestLoop(unittest.TestCase):
    MEMBERS = ("index", "index0", "revindex", "revindex0", "first", "last", "length", "previtem", "nextitem")

    def test_members_over_list_and_generator(self) -> None:
        expected = [
            ("a", 1, 0, 3, 2, True, False, 3, UNDEFINED, "b"),
            ("b", 2, 1, 2, 1, False, False, 3, "a", "c"),
            ("c", 3, 2, 1, 0, False, True, 3, "b", UNDEFINED),
        ]
        sources: list[tuple[str, Any]] = [
            ("list", ["a", "b", "c"]),
            ("generator", (c for c in "abc")),
            ("string", "abc"),
            ("dict keys", {"a": 1, "b": 2, "c": 3}),
        ]
        for label, source in sources:
            with self.subTest(label):
                self.assertEqual(expected, walk(Loop(source), *self.MEMBERS))

    def test_single_and_empty(self) -> None:
        self.assertEqual([("x", 1, 1, True, True, UNDEFINED, UNDEFINED)],
                         walk(Loop(["x"]), "index", "length", "first", "last", "previtem", "nextitem"))
        for label, source in [("list", []), ("generator", iter(())), ("UNDEFINED", UNDEFINED)]:
            with self.subTest(label):
                loop = Loop(source)
                self.assertEqual([], list(loop))
                self.assertEqual(0, loop.length)

    def test_members_read_no_further_than_they_must(self) -> None:
        # How many items the source has given by the end of each pass of a body
        # that reads the members named.
        rows: list[tuple[tuple[str, ...], list[int]]] = [
            (("index", "index0", "first", "depth", "previtem"), [1, 2, 3, 4]),
            (("last",), [2, 3, 4, 4]),
            (("nextitem",), [2, 3, 4, 4]),
            (("length",), [4, 4, 4, 4]),
        ]
        for members, expected in rows:
            with self.subTest(members):
                source = Recorder([1, 2, 3, 4])
                loop = Loop(source)
                taken = []
                for _ in loop:
                    for name in members:
                        getattr(loop, name)
                    taken.append(source.taken)
                self.assertEqual(expected, taken)

    def test_length_reads_the_rest_only_when_asked(self) -> None:
        source = Recorder([1, 2, 3, 4])
        loop = Loop(source)
        seen = []
        for item in loop:
            if item == 2:
                self.assertEqual(2, source.taken)
                self.assertEqual((4, 3), (loop.length, loop.revindex))
                self.assertEqual(4, source.taken)
            seen.append(item)
        self.assertEqual([1, 2, 3, 4], seen)

    def test_length_after_looking_ahead(self) -> None:
        loop = Loop(iter([1, 2, 3]))
        next(loop)
        self.assertEqual(2, loop.nextitem)
        self.assertEqual((3, 2), (loop.length, loop.revindex0))
        self.assertEqual([2, 3], list(loop))

    def test_length_of_a_sized_source_reads_nothing(self) -> None:
        loop = Loop(range(10**12))
        self.assertEqual(0, next(loop))
        self.assertEqual((10**12, 10**12), (loop.length, loop.revindex))
        self.assertEqual(10**12, len(loop))
        self.assertTrue(loop)

    def test_cycle_and_changed(self) -> None:
        loop = Loop([1, 1, 2, 2, 1])
        seen = [(loop.cycle("odd", "even"), loop.changed(item)) for item in loop]
        self.assertEqual(
            [("odd", True), ("even", False), ("odd", True), ("even", False), ("odd", True)], seen)
        with self.assertRaisesRegex(TypeError, r"^loop\.cycle\(\) needs at least one value$"):
            loop.cycle()

    def test_changed_compares_all_values(self) -> None:
        loop = Loop(range(4))
        seen = [loop.changed(item // 2, "x") for item in loop]
        self.assertEqual([True, False, True, False], seen)

    def test_recursive_call_renders_one_level_deeper(self) -> None:
        levels: list[tuple[list[Any], int]] = []

        def render_level(items: Any, depth0: int = 0) -> str:
            levels.append((list(items), depth0))
            return f"<{depth0}>"

        loop = Loop(["a"], 2, render_level)
        next(loop)
        self.assertEqual((2, 3), (loop.depth0, loop.depth))
        self.assertEqual("<3>", loop(["x", "y"]))
        self.assertEqual([(["x", "y"], 3)], levels)

    def test_calling_a_plain_loop_fails(self) -> None:
        loop = Loop([1])
        self.assertEqual((0, 1), (loop.depth0, loop.depth))
        with self.assertRaisesRegex(TypeError, r"^loop\(\) can only be called in a loop marked `recursive`$"):
            loop([2])


class TestAttrs(unittest.TestCase):
    def test_render(self) -> None:
        rows: list[tuple[str, dict[str, Any], str]] = [
            ("empty", {}, ""),
            ("string", {"id": "main"}, 'id="main"'),
            ("escaped", {"title": "a \"b\" <c> & 'd'"}, 'title="a &quot;b&quot; &lt;c&gt; &amp; &#39;d&#39;"'),
            ("number", {"tabindex": 0}, 'tabindex="0"'),
            ("empty string", {"alt": ""}, 'alt=""'),
            ("true is bare", {"disabled": True}, "disabled"),
            ("false, none, undefined omitted", {"a": False, "b": None, "c": UNDEFINED, "d": 1}, 'd="1"'),
            ("underscores become dashes", {"data_user_id": 7}, 'data-user-id="7"'),
            ("dash names kept", {"aria-label": "Close"}, 'aria-label="Close"'),
            ("trailing underscore dropped", {"for_": "email"}, 'for="email"'),
            ("class and class_ merged", {"class": "btn big", "class_": "big wide"}, 'class="btn big wide"'),
            ("class list", {"class": ["a", None, "b"]}, 'class="a b"'),
            ("class false", {"class": False}, ""),
            ("class first, then given order", {"type": "button", "class": "x", "id": "y"},
             'class="x" type="button" id="y"'),
            ("colon and at names", {":href": "url", "@click": "go"}, ':href="url" @click="go"'),
        ]
        for label, extra, expected in rows:
            with self.subTest(label):
                attrs = Attrs(extra)
                self.assertEqual(expected, attrs.render())
                self.assertEqual(expected, str(attrs))
                self.assertEqual(expected, f"{attrs}")

    def test_keyword_construction(self) -> None:
        self.assertEqual('class="b c" id="a"', Attrs({"id": "a", "class": "b"}, class_="c").render())

    def test_reads(self) -> None:
        attrs = Attrs({"data_id": 3, "title": "T", "hidden": False})
        rows: list[tuple[str, Any, Any]] = [
            ("attribute", attrs.title, "T"),
            ("underscored attribute", attrs.data_id, 3),
            ("false value", attrs.hidden, False),
            ("missing attribute", attrs.nope, UNDEFINED),
            ("item by dashed name", attrs["data-id"], 3),
            ("get", attrs.get("data-id"), 3),
            ("get missing", attrs.get("nope"), None),
            ("get missing with default", attrs.get("nope", "d"), "d"),
            ("contains", ("data_id" in attrs, "nope" in attrs), (True, False)),
            ("len", len(attrs), 3),
            ("keys", list(attrs), ["data-id", "title", "hidden"]),
            ("as_dict", attrs.as_dict(), {"data-id": 3, "title": "T", "hidden": False}),
            ("getattr_", getattr_(attrs, "title"), "T"),
            ("getattr_ missing", getattr_(attrs, "nope"), UNDEFINED),
            ("has_attr", (has_attr(attrs, "title"), has_attr(attrs, "nope")), (True, False)),
        ]
        for label, actual, expected in rows:
            with self.subTest(label):
                self.assertEqual(expected, actual)
        with self.assertRaises(KeyError):
            attrs["nope"]
        with self.assertRaises(AttributeError):
            attrs.__nope__

    def test_changes(self) -> None:
        rows: list[tuple[str, Any, str]] = [
            ("set one", lambda a: a.set("type", "submit"), 'class="btn" type="submit"'),
            ("set keywords", lambda a: a.set(data_x=1, id="i"), 'class="btn" type="button" data-x="1" id="i"'),
            ("set true", lambda a: a.set("hidden"), 'class="btn" type="button" hidden'),
            ("set false removes", lambda a: a.set("type", False), 'class="btn"'),
            ("set class replaces", lambda a: a.set(class_="other"), 'class="other" type="button"'),
            ("setdefault kept", lambda a: a.setdefault("type", "reset"), 'class="btn" type="button"'),
            ("setdefault new", lambda a: a.setdefault("role", "tab"), 'class="btn" type="button" role="tab"'),
            ("add_class", lambda a: a.add_class("big", "btn wide"), 'class="btn big wide" type="button"'),
            ("remove_class", lambda a: a.remove_class("btn", "nothing"), 'type="button"'),
        ]
        for label, change, expected in rows:
            with self.subTest(label):
                attrs = Attrs({"class": "btn", "type": "button"})
                change(attrs)
                self.assertEqual(expected, attrs.render())

    def test_setdefault_and_add_class_results(self) -> None:
        attrs = Attrs({"type": "button"})
        self.assertEqual("button", attrs.setdefault("type", "reset"))
        self.assertEqual("tab", attrs.setdefault("role", "tab"))
        attrs.add_class("a")
        attrs.add_class("b")
        attrs.remove_class("a")
        self.assertEqual("b", attrs.get("class"))

    def test_render_with_extra_leaves_attrs_unchanged(self) -> None:
        attrs = Attrs({"class": "btn", "type": "button"})
        self.assertEqual('class="btn primary" type="submit" id="go"',
                         attrs.render(class_="primary", type="submit", id="go"))
        self.assertEqual('class="btn"', attrs.render(type=None))
        self.assertEqual('class="btn" type="button"', attrs.render())

    def test_copy_and_equality(self) -> None:
        attrs = Attrs({"id": "a"})
        other = Attrs(attrs)
        other.set("id", "b")
        self.assertEqual('id="a"', attrs.render())
        self.assertEqual(Attrs({"id": "a"}), attrs)
        self.assertNotEqual(other, attrs)
        self.assertEqual(attrs.render(), copy.deepcopy(attrs).render())

    def test_invalid_names_raise(self) -> None:
        # Twice: valid names are remembered, invalid ones never.
        for name in ["", "a b", "x>", "a=b", 'q"', "a/b"] * 2:
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, "^invalid HTML attribute name "):
                    Attrs({name: "v"}).render()

    def test_render_attrs_pairs(self) -> None:
        self.assertEqual('a="1" b', render_attrs([("a", 1), ("b", True), ("c", None)]))


class TestReadme(unittest.TestCase):
    def test_documents_every_loop_member(self) -> None:
        members = {"index", "index0", "revindex", "revindex0", "first", "last", "length", "depth", "depth0",
                   "previtem", "nextitem", "cycle", "changed"}
        self.assertEqual(members | {"loop"}, documented("Loop"))
        for name in members:
            with self.subTest(name):
                self.assertTrue(hasattr(Loop, name))

    def test_documents_every_attrs_member(self) -> None:
        methods = {"render", "get", "set", "setdefault", "add_class", "remove_class", "as_dict"}
        self.assertEqual(methods | {"attrs", "str"}, documented("Attrs"))
        for name in methods:
            with self.subTest(name):
                self.assertTrue(callable(getattr(Attrs, name)))


# A module as the compiler writes it for two templates. card.vt:
#   {# def title, items=[] #}
#   <div {{ attrs.render() }}>{{ title|upper ~ "!" }}{% for x in items if x %}
#   {{- loop.index }}:{{ x }} {% else %}empty{% endfor %}{% slot footer %}none{% endslot %}</div>
# page.vt:
#   {# import "card.vt" as Card #}
#   <Card title={{ page.title|default("Home") }} class="wide" data-id={{ 7 }} items={{ [0, 1, 2] }}>
#   {% fill footer %}by {{ user.name }}{% endfill %}</Card>
#   {% for n in tree recursive %}[{{ loop.depth }}{{ n.name }}{{ loop(n.children|default([])) }}]{% endfor %}
#   {% if user is defined and user.age is divisibleby(3) %}three{% endif %}
GENERATED = '''\
# Generated by vantle from page.vt. Do not edit.
from vantle.runtime import UNDEFINED, Attrs, Loop, concat, escape, getattr_, getitem, has_attr
from vantle.filters import FILTERS as _FILTERS
from vantle.tests import TESTS as _TESTS

_s = str

VANTLE_FORMAT = 5
CSS = ()
JS = ()
SOURCES = ('card.vt', 'page.vt', )


def _c_card(*, title, items=[], content="", _globals=None, _fills=None, **_extra):
    if _globals is None:
        _globals = {}
    if _fills is None:
        _fills = {}
    attrs = _extra["attrs"] if isinstance(_extra.get("attrs"), Attrs) else Attrs(_extra)
    _f = _globals.get("__vantle_filters__", _FILTERS)
    _b = []
    _a = _b.append
    _a(f'<div {(attrs.render())!s}>{(concat(_f['upper'](title), "!"))!s}')
    _e1 = True
    _l1 = Loop((x for x in items if x))
    for x in _l1:
        _e1 = False
        _a(f'{(_l1.index)!s}:{(x)!s} ')
    if _e1:
        _a('empty')
    if 'footer' in _fills:
        _a(_fills['footer']())
    else:
        _a('none')
    _a('</div>')
    return "".join(_b).lstrip()


def _c_page(*, content="", _globals=None, _fills=None, **_extra):
    if _globals is None:
        _globals = {}
    if _fills is None:
        _fills = {}
    _f = _globals.get("__vantle_filters__", _FILTERS)
    _t = _globals.get("__vantle_tests__", _TESTS)
    _b = []
    _a = _b.append
    def _fill3():
        _b3 = []
        _a3 = _b3.append
        _a3(f'by {(getattr_(_globals['user'], 'name'))!s}')
        return "".join(_b3)
    _a(_c_card(title=_f['default'](getattr_(_globals['page'], 'title', UNDEFINED), "Home"), data_id=7, \
items=[0, 1, 2], **{'class': "wide"}, _fills={'footer': _fill3}, _globals=_globals))
    _a('\\n')
    def _r4(_iter, _depth0=0):
        _rb4 = []
        _ra4 = _rb4.append
        _l4 = Loop(_iter, _depth0, _r4)
        for n in _l4:
            _ra4(f'[{(_l4.depth)!s}{(getattr_(n, 'name'))!s}\
{(_l4(_f['default'](getattr_(n, 'children', UNDEFINED), [])))!s}]')
        return "".join(_rb4)
    _a(_r4(_globals['tree']))
    _a('\\n')
    if (('user' in _globals) and _t['divisibleby'](getattr_(_globals['user'], 'age'), 3)):
        _a('three')
    return "".join(_b).lstrip()


render = _c_page
'''

TREE = [
    {"name": "a", "children": [{"name": "b", "children": []}, {"name": "c"}]},
    {"name": "d"},
]


def load_generated() -> dict[str, Any]:
    namespace: dict[str, Any] = {"__name__": "page"}
    exec(compile(GENERATED, "page.py", "exec"), namespace)
    return namespace


class TestGeneratedModule(unittest.TestCase):
    def setUp(self) -> None:
        self.module = load_generated()
        self.globals: dict[str, Any] = {"page": {}, "user": {"name": "Ann", "age": 9}, "tree": TREE}

    def test_renders(self) -> None:
        self.assertEqual(
            '<div class="wide" data-id="7">HOME!1:1 2:2 by Ann</div>\n[1a[2b][2c]][1d]\nthree',
            self.module["render"](_globals=self.globals),
        )

    def test_module_header(self) -> None:
        self.assertEqual((5, (), (), ("card.vt", "page.vt")),
                         tuple(self.module[name] for name in ("VANTLE_FORMAT", "CSS", "JS", "SOURCES")))

    def test_other_globals(self) -> None:
        self.globals["page"] = {"title": "Hi"}
        self.globals["tree"] = []
        self.globals["user"] = {"name": "Bo", "age": 4}
        self.assertEqual('<div class="wide" data-id="7">HI!1:1 2:2 by Bo</div>\n\n',
                         self.module["render"](_globals=self.globals))

    def test_card_alone(self) -> None:
        card = self.module["_c_card"]
        self.assertEqual("<div >T!emptynone</div>", card(title="t", items=[None, 0]))
        passed = Attrs({"id": "x"})
        self.assertEqual('<div id="x">T!1:5 none</div>', card(title="t", items=[5], attrs=passed))

    def test_filter_table_replaced_for_one_call(self) -> None:
        shout = {**FILTERS, "upper": lambda value: str(value).upper() + "?"}
        self.globals["__vantle_filters__"] = shout
        self.assertTrue(self.module["render"](_globals=self.globals).startswith(
            '<div class="wide" data-id="7">HOME?!'))
        del self.globals["__vantle_filters__"]
        self.assertTrue(self.module["render"](_globals=self.globals).startswith(
            '<div class="wide" data-id="7">HOME!'))

    def test_test_table_replaced_for_one_call(self) -> None:
        self.globals["__vantle_tests__"] = {**TESTS, "divisibleby": lambda value, num: False}
        self.assertFalse(self.module["render"](_globals=self.globals).endswith("three"))

    def test_missing_attribute_error_reaches_the_caller(self) -> None:
        self.globals["user"] = {"age": 3}
        with self.assertRaises(UndefinedError) as caught:
            self.module["render"](_globals=self.globals)
        self.assertEqual("'dict' object has no attribute or item 'name'", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
