"""What compiled templates render: each row is a small folder of templates,
the keyword arguments of one render call and the exact text it returns.

A row's folder is compiled by the binary, its root module is imported with
the support package, and `render(**kwargs)` is compared with the expected
text. Each row becomes its own test method (`-k test_for_recursive_else`).
Rendering never escapes and strips leading white space only; the one line
feed that ends a template is not part of its text.
"""

from __future__ import annotations

import dataclasses
import unittest
from typing import Any

from harness import VantleTestCase


@dataclasses.dataclass(frozen=True)
class Row:
    name: str
    # The templates below the folder; a plain string is the lone page.vt.
    files: dict[str, str] | str
    expected: str
    kwargs: dict[str, Any] = dataclasses.field(default_factory=dict)
    # The module whose render function is called.
    root: str = "page.py"


def g(**names: Any) -> dict[str, Any]:
    """Render keyword arguments that pass only template globals."""
    return {"_globals": names}


# Shows what reaches a component's arguments and content.
SHOW = (
    '{# def title="", n=0, wide=False, data_id="" #}'
    "{{ title }}|{{ n }}|{{ wide }}|{{ data_id }}|{{ content }}"
)
# Two slots around the content.
CARD = "<{% slot header %}default{% endslot %}|{{ content }}|{% slot footer %}{% endslot %}>"
# A content argument with its own default.
BOX = '{# def content="dflt" #}[{{ content }}]'
# The extra keyword arguments as HTML attributes.
ATTRS = "<div {{ attrs }}>"

IMPORTS = (
    '{# import "./show.vt" as Show #}{# import "./card.vt" as Card #}'
    '{# import "./box.vt" as Box #}{# import "./attrs.vt" as Attrs #}'
)


def with_components(page: str) -> dict[str, str]:
    """A page importing Show, Card, Box and Attrs, beside those components."""
    components = {"show.vt": SHOW, "card.vt": CARD, "box.vt": BOX, "attrs.vt": ATTRS}
    return {**components, "page.vt": IMPORTS + page}


TREE = [
    {"name": "a", "children": [{"name": "b", "children": []}]},
    {"name": "c", "children": []},
]

# Two components that import each other and stop after three calls.
CYCLE = {
    "a.vt": (
        '{# def n=0 #}{# import "./b.vt" as B #}'
        "a{{ n }}{% if n < 3 %}<B n={{ n + 1 }} />{% endif %}"
    ),
    "b.vt": (
        '{# def n=0 #}{# import "./a.vt" as A #}'
        "b{{ n }}{% if n < 3 %}<A n={{ n + 1 }} />{% endif %}"
    ),
}

ROWS = [
    # --- Output: text and expressions merged into one call -----------------
    Row("text_and_expression", "{# def name #}Hello, {{ name }}!", "Hello, Ann!", {"name": "Ann"}),
    Row("adjacent_expressions", "{{ a }}{{ b }}", "1x", g(a=1, b="x")),
    Row("braces_in_text_alone", "{a} }}{b}", "{a} }}{b}"),
    Row("braces_in_text_with_expression", "{a} {{ x }} }}{b}", "{a} 1 }}{b}", g(x=1)),
    Row(
        "special_bytes_in_text_with_expression",
        "it's \\ \t|\n\x1b\x7f é {{ x }}",
        "it's \\ \t|\n\x1b\x7f é 1",
        g(x=1),
    ),
    Row("text_line_breaks_are_normalised", "a\r\nb\rc{{ x }}\r\n", "a\nb\nc1", g(x=1)),
    Row("comment_joins_text", "a{# note #}b{{ x }}c", "ab1c", g(x=1)),
    Row("raw_block_is_text", "{% raw %}{{ x }}{% if %}{% endraw %}{{ 1 }}", "{{ x }}{% if %}1"),
    Row(
        "output_is_never_escaped",
        '{{ "<b>&" }}{{ none }}|{{ 1.5 }}|{{ [1] }}',
        "<b>&None|1.5|[1]",
    ),
    Row("leading_white_space_is_stripped", "\n  \n  hi  \n\n", "hi  \n"),
    Row("leading_white_space_of_output_is_stripped", "{{ x }}!", "x!", g(x=" \n x")),
    Row("whitespace_control", "a {{- x -}} b\n{%- if x %} c {% endif -%}\n d", "a1b c d", g(x=1)),
    Row(
        "globals_and_builtins",
        "{{ site }}:{{ len(items) }}:{{ range(3)|list }}",
        "S:2:[0, 1, 2]",
        g(site="S", items="ab"),
    ),
    Row("string_literals", "{{ 'it\\'s' }}|{{ \"a\" 'b' }}|{{ \"}}\" }}", "it's|ab|}}"),
    Row("line_feed_in_string_literal", '{{ "a\nb" }}', "a\nb"),
    Row("line_breaks_in_merged_string_literal", '[{{ "a\r\nb" ~ \'\rc\' }}]', "[a\r\nb\rc]"),
    Row(
        "line_feeds_in_string_literals_of_statement_heads",
        '{% set a = "x\ny" %}{% for c in ["p\nq"] if c != "\n" %}{{ a ~ c }}{% endfor %}'
        '{% filter replace("\n", "|") %}{{ a }}{% endfilter %}'
        '{% call f("\n") %}{% endcall %}{% do f("\n") %}',
        "x\nyp\nqx|y[\n]",
        g(f=lambda *parts: "[" + "".join(parts) + "]"),
    ),
    Row("backslash_continues_string_literal", '[{{ "a\\\nb" }}]{{ "c\\\r\nd" }}', "[ab]cd"),
    # --- if / elif / else ----------------------------------------------------
    *(
        Row(
            f"if_elif_else_{n}",
            "{# def n #}{% if n > 1 %}many{% elif n == 1 %}one{% else %}none{% endif %}",
            expected,
            {"n": n},
        )
        for n, expected in [(2, "many"), (1, "one"), (0, "none")]
    ),
    Row("if_without_else", "[{% if x %}yes{% endif %}]", "[]", g(x=0)),
    Row(
        "if_empty_branches",
        "[{% if x %}{% elif y %}{# nothing #}{% else %}no{% endif %}]",
        "[]",
        g(x=0, y=1),
    ),
    Row("if_conditional_expression", "{{ 'a' if x }}|{{ 'a' if x else 'b' }}", "|b", g(x=0)),
    # --- for -------------------------------------------------------------------
    Row("for_plain", "{% for x in items %}[{{ x }}]{% endfor %}", "[1][2][3]", g(items=[1, 2, 3])),
    Row(
        "for_loop_used",
        "{% for x in items %}{{ loop.index }}/{{ loop.length }}"
        "{% if not loop.last %},{% endif %}{% endfor %}",
        "1/2,2/2",
        g(items="ab"),
    ),
    Row(
        "for_loop_state",
        "{% for x in items %}{{ loop.index0 }}{{ loop.first }}{{ loop.revindex }}"
        "{{ loop.cycle('a', 'b') }}{{ loop.previtem }};{% endfor %}",
        "0True2a;1False1b7;",
        g(items=[7, 8]),
    ),
    Row(
        "for_if_filter",
        "{% for x in items if x > 1 %}{{ x }}{% endfor %}",
        "23",
        g(items=[1, 2, 3]),
    ),
    Row(
        "for_if_filter_with_loop",
        "{% for x in items if x is odd %}{{ loop.index }}:{{ x }}/{{ loop.length }} {% endfor %}",
        "1:1/2 2:3/2 ",
        g(items=[1, 2, 3]),
    ),
    Row(
        "for_else_when_empty",
        "{% for x in items %}{{ x }}{% else %}empty{% endfor %}",
        "empty",
        g(items=[]),
    ),
    Row(
        "for_else_when_filtered_out",
        "{% for x in items if x %}{{ x }}{% else %}none{% endfor %}",
        "none",
        g(items=[0]),
    ),
    Row(
        "for_else_skipped",
        "{% for x in items %}{{ x }}{% else %}empty{% endfor %}",
        "0",
        g(items=[0]),
    ),
    Row(
        "for_recursive",
        "{% for n in tree recursive %}"
        "<{{ n.name }}@{{ loop.depth }}{{ loop(n.children) }}>{% endfor %}",
        "<a@1<b@2>><c@1>",
        g(tree=TREE),
    ),
    Row(
        "for_recursive_with_filter",
        "{% for n in tree if n.name != 'b' recursive %}"
        "{{ n.name }}({{ loop(n.children) }}){% endfor %}",
        "a()c()",
        g(tree=TREE),
    ),
    Row(
        "for_recursive_else_at_every_level",
        "{% for n in tree recursive %}({{ n.name }}{{ loop(n.children) }}){% else %}-{% endfor %}",
        "(a(b-))(c-)",
        g(tree=TREE),
    ),
    Row(
        "for_recursive_else_at_top",
        "{% for n in tree recursive %}{{ n }}{% else %}-{% endfor %}",
        "-",
        g(tree=[]),
    ),
    Row(
        "for_two_names",
        "{% for k, v in pairs %}{{ k }}={{ v }};{% endfor %}",
        "a=1;b=2;",
        g(pairs=[("a", 1), ("b", 2)]),
    ),
    Row(
        "for_two_names_with_filter_and_loop",
        "{% for (k, v) in d.items() if v %}{{ loop.index }}{{ k }}{% endfor %}",
        "1a2c",
        g(d={"a": 1, "b": 0, "c": 2}),
    ),
    Row(
        "for_two_names_recursive",
        "{% for k, v in d.items() recursive %}{{ k }}[{{ loop(v.items()) if v }}]{% endfor %}",
        "a[b[]]c[]",
        g(d={"a": {"b": {}}, "c": {}}),
    ),
    Row(
        "for_nested_loop_objects",
        "{% for a in xs %}{% for b in ys %}{{ loop.index }}"
        "{% else %}{{ loop.index }}!{% endfor %}{% endfor %}",
        "1!2!",
        g(xs="ab", ys=[]),
    ),
    Row("for_empty_body", "{% for x in items %}{% endfor %}done", "done", g(items=[1])),
    Row(
        "for_targets_are_local_only_in_the_body",
        "{% for x in items %}{{ x }}{% endfor %}{{ x }}",
        "1G",
        g(items=[1], x="G"),
    ),
    # --- set and do -----------------------------------------------------------
    Row("set", "{% set a = 1 + 2 %}{{ a }}", "3"),
    Row(
        "set_reads_the_global_first",
        "{% set n = n + 1 %}{{ n }}{% set n = n + 1 %}{{ n }}",
        "23",
        g(n=1),
    ),
    Row(
        "set_in_if_stays_local",
        "{% if true %}{% set a = 'in' %}{% endif %}{{ a }}",
        "in",
        g(a="G"),
    ),
    Row(
        "set_in_for_is_local_to_the_body",
        "{% for x in [1, 2] %}{% set a = x * 10 %}{{ a }},{% endfor %}{{ a }}",
        "10,20,G",
        g(a="G"),
    ),
    Row(
        "set_in_fill_is_local_to_the_fill",
        with_components(
            "{% set a = 'page' %}"
            "<Card>{% fill header %}{% set a = 'fill' %}{{ a }}{% endfill %}</Card>{{ a }}"
        ),
        "<fill||>page",
    ),
    # A fill or a recursive loop is a def of its own: what it sets stays
    # inside, and what it reads before that is the caller's value.
    Row(
        "set_in_fill_reads_the_callers_value_first",
        with_components(
            "{% set a = 1 %}"
            "<Card>{% fill header %}{{ a }}{% set a = a + 1 %}{{ a }}"
            "{% for b in [1] %}{% set a = a * 10 %}{% endfor %}{{ a }}{% endfill %}</Card>{{ a }}"
        ),
        "<1220||>1",
    ),
    Row(
        "set_in_fill_of_a_name_maybe_unset_around",
        with_components(
            "{% if false %}{% set a = 1 %}{% endif %}"
            "<Card>{% fill header %}{% set a = 2 %}{{ a }}{% endfill %}</Card>"
        ),
        "<2||>",
    ),
    Row(
        "set_in_recursive_loop_reads_the_callers_value_first",
        "{# def n=1 #}{% for x in [1, 2] if n recursive %}{% set n = n + x %}{{ n }},{% endfor %}"
        "{% for n in [] recursive %}{% else %}{{ n }}{% set later = 1 %}{% endfor %}{{ later }}",
        "2,4,1G",
        g(later="G"),
    ),
    Row("do", "{% do items.append(3) %}{{ items|join(',') }}", "1,2,3", g(items=[1, 2])),
    # --- filter and call blocks ---------------------------------------------
    Row(
        "filter_block",
        "{# def name #}{% filter upper %}Hi {{ name }}{% endfilter %}",
        "HI ANN",
        {"name": "Ann"},
    ),
    Row(
        "filter_block_chain",
        "{% filter trim|replace('a', 'o') %}  banana  {% endfilter %}!",
        "bonono!",
    ),
    Row("filter_block_empty", "[{% filter upper %}{% endfilter %}]", "[]"),
    Row(
        "filter_block_nested",
        "{% filter upper %}a{% filter lower %}B{{ x }}{% endfilter %}c{% endfilter %}",
        "ABXC",
        g(x="X"),
    ),
    Row(
        "call_block",
        "{% call wrap %}body {{ x }}{% endcall %}",
        "[body 1]",
        g(x=1, wrap=lambda c: f"[{c}]"),
    ),
    Row(
        "call_block_with_arguments",
        '{% call tag("p", cls="x") %}hi{% endcall %}',
        "<p class=x>hi</p>",
        g(tag=lambda c, name, cls: f"<{name} class={cls}>{c}</{name}>"),
    ),
    Row("call_block_of_a_method", "{% call s.join %}ab{% endcall %}", "a-b", g(s="-")),
    # --- slots, fills and component bodies ----------------------------------
    Row(
        "slots_filled",
        with_components(
            "<Card>{% fill header %}H{% endfill %}{% fill footer %}F{% endfill %}body</Card>"
        ),
        "<H|body|F>",
    ),
    Row("slots_without_fills", with_components("<Card>body</Card>"), "<default|body|>"),
    Row("slot_without_body_and_fill", "[{% slot s %}{% endslot %}]", "[]"),
    Row(
        "slot_of_the_page_itself",
        "{% slot s %}own{% endslot %}",
        "X",
        {"_fills": {"s": lambda: "X"}},
    ),
    Row(
        "later_fill_overrides",
        with_components(
            "<Card>{% fill header %}1{% endfill %}{% fill header %}2{% endfill %}</Card>"
        ),
        "<2||>",
    ),
    Row(
        "fill_sees_the_loop",
        with_components(
            "{% for x in ['a', 'b'] %}"
            "<Card>{% fill header %}{{ x }}{{ loop.index }}{% endfill %}</Card>{% endfor %}"
        ),
        "<a1||><b2||>",
    ),
    Row(
        "body_is_trimmed",
        with_components("<Card>\n   Hello {{ 1 }}\n\n</Card>"),
        "<default|Hello 1|>",
    ),
    Row(
        "blank_body_passes_no_content",
        with_components("<Box>  \n </Box><Box /><Show />"),
        "[dflt][dflt]|0|False||",
    ),
    Row("comment_body_passes_empty_content", with_components("<Box>{# c #}</Box>"), "[]"),
    Row(
        "nested_components",
        with_components("<Card><Card>x</Card></Card>"),
        "<default|<default|x|>|>",
    ),
    Row(
        "component_in_loop_reads_locals",
        with_components(
            "{% for i in [1, 2] %}<Show n={{ i }}>{{ loop.index }}</Show>;{% endfor %}"
        ),
        "|1|False||1;|2|False||2;",
    ),
    Row(
        "components_pass_globals",
        {"inner.vt": "{{ site }}", "page.vt": '{# import "./inner.vt" as Inner #}<Inner />'},
        "S",
        g(site="S"),
    ),
    # --- attributes -----------------------------------------------------------
    Row(
        "attribute_kinds",
        with_components("<Show title=\"Hi\" n={{ 1 + 2 }} wide data-id='7' />"),
        "Hi|3|True|7|",
    ),
    Row(
        "attribute_string_escapes",
        with_components('<Show title="say \\"hi\\"\\t" /> <Show title=\'it\\\'s\' />'),
        'say "hi"\t|0|False|| it\'s|0|False||',
    ),
    Row(
        "attribute_expression_with_line_break",
        with_components('<Show title={{ "a\nb" }} />'),
        "a\nb|0|False||",
    ),
    Row(
        "attribute_string_with_line_break",
        with_components('<Show title="a\nb" />'),
        "a\nb|0|False||",
    ),
    Row(
        "attribute_named_content_moves_all_to_a_mapping",
        with_components('<Show title="t" content="c" data-id={{ 2 }} />'),
        "t|0|False|2|c",
    ),
    Row(
        "reserved_and_dashed_attributes",
        with_components('<Attrs class="x" data-id="1" @click="go" :bind="y" for="f" checked />'),
        # Keyword arguments come first, then the mapping; Attrs puts the class first.
        '<div class="x" data-id="1" checked @click="go" :bind="y" for="f">',
    ),
    Row(
        "attrs_methods",
        {
            "link.vt": '<a {{ attrs.render(class="btn") }}>{{ attrs.href }}{{ attrs.missing }}</a>',
            "page.vt": '{# import "./link.vt" as Link #}<Link class="big" href="/x" />',
        },
        '<a class="big btn" href="/x">/x</a>',
    ),
    Row(
        "attrs_read_under_a_keyword",
        {
            "link.vt": "{% for x in [1] %}{{ attrs.class }}|{{ attrs.for }}|{{ loop.if is defined }}{% endfor %}",
            "page.vt": '{# import "./link.vt" as Link #}<Link class="big" for="f" />',
        },
        "big|f|False",
    ),
    Row(
        "attrs_passed_on",
        {
            "inner.vt": "<i {{ attrs }}>",
            "outer.vt": '{# import "./inner.vt" as Inner #}<Inner attrs={{ attrs }} />',
            "page.vt": '{# import "./outer.vt" as Outer #}<Outer id="o" />',
        },
        '<i id="o">',
    ),
    Row("attrs_as_argument", "{# def attrs=none #}{{ attrs }}", "None"),
    # Raw defaults keep their backslashes and their line breaks.
    Row(
        "raw_defaults_keep_their_value",
        "{# def s=r'''a\\d\nb''', t=r\"\\d\" #}[{{ s }}|{{ t }}]",
        "[a\\d\nb|\\d]",
    ),
    Row(
        "attrs_of_a_page",
        "<p {{ attrs }}>",
        '<p data-x="1" hidden>',
        {"data_x": 1, "hidden": True},
    ),
    # --- imports ----------------------------------------------------------------
    Row(
        "imports_across_folders",
        {
            "lib/ui/button.vt": "{# def label #}[{{ label }}]",
            "lib/ui/icon.vt": '{# import "./button.vt" as Button #}<Button label="i" />',
            "pages/home.vt": '{# import "lib/ui/button.vt" as Button #}'
            '{# import "../lib/ui/icon.vt" as Icon #}'
            '<Button label="a" /><Icon />',
        },
        "[a][i]",
        root="pages/home.py",
    ),
    Row("import_cycle_from_a", CYCLE, "a0b1a2b3", root="a.py"),
    Row("import_cycle_from_b", CYCLE, "b0a1b2a3", root="b.py"),
    Row(
        "self_import",
        {
            "count.vt": '{# def n=3 #}{# import "./count.vt" as Count #}'
            "{{ n }}{% if n %}<Count n={{ n - 1 }} />{% endif %}"
        },
        "3210",
        root="count.py",
    ),
    # --- filters and tests -----------------------------------------------------
    Row(
        "filter_default",
        '{{ missing|default("d") }}|{{ user.nick|d("anon") }}|{{ user.name|default("x") }}'
        '|{{ ""|default("e", true) }}|{{ missing|default }}.',
        "d|anon|Ann|e|.",
        g(user={"name": "Ann"}),
    ),
    Row(
        "filters_join_length_upper",
        '{{ items|join(", ") }}|{{ items|length }}|{{ "ab"|upper }}|{{ x|trim|upper }}',
        "x, y|2|AB|Z",
        g(items=["x", "y"], x=" z "),
    ),
    Row("filter_e", "{{ \"<a href='x'>&</a>\"|e }}", "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;"),
    Row(
        "filter_map",
        '{{ users|map(attribute="name")|join(",") }}|{{ ["a", "b"]|map("upper")|join }}',
        "Ann,Bob|AB",
        g(users=[{"name": "Ann"}, {"name": "Bob"}]),
    ),
    Row(
        "filter_select",
        '{{ [1, 2, 3, 4]|select("odd")|join }}|{{ [1, 2, 3]|select("gt", 1)|join }}',
        "13|23",
    ),
    Row(
        "test_divisibleby",
        "{% for n in range(1, 7) %}{% if n is divisibleby 3 %}{{ n }}"
        "{% elif n is not divisibleby(2) %}o{% endif %}{% endfor %}",
        "o3o6",
    ),
    Row(
        "test_defined",
        "{{ x is defined }}|{{ y is defined }}|{{ u.a is defined }}"
        "|{{ u.b is undefined }}|{{ u['a'] is defined }}",
        "True|False|True|True|True",
        g(x=1, u={"a": 1}),
    ),
    Row(
        "test_none",
        "{{ x is none }}|{{ y is none }}|{{ x is not none }}",
        "True|False|False",
        g(x=None, y=0),
    ),
    Row(
        "test_in",
        '{{ 2 is in [1, 2] }}|{{ "z" in "abc" }}|{{ 3 not in [3] }}',
        "True|False|False",
    ),
    Row("test_odd_in_condition_only", "{% if 3 is odd %}odd{% endif %}", "odd"),
    Row(
        "filter_table_replaced_per_call",
        "{{ x|upper }}|{{ 3 is odd }}",
        "U!|custom",
        g(
            x="a",
            __vantle_filters__={"upper": lambda v: "U!"},
            __vantle_tests__={"odd": lambda v: "custom"},
        ),
    ),
    Row(
        "concat_and_arithmetic",
        '{{ "a" ~ 1 ~ none }}|{{ 7 // 2 }}|{{ 2 ** 3 ** 2 }}|{{ -2 ** 2 }}',
        "a1None|3|64|4",
    ),
]


class RenderTest(VantleTestCase):
    """One test method per entry of ROWS."""

    def check_row(self, row: Row) -> None:
        files = {"page.vt": row.files} if isinstance(row.files, str) else row.files
        folder = self.compile_tree(files)
        self.assertEqual(row.expected, self.render(folder, row.root, **row.kwargs))


def _add_row_tests() -> None:
    names = set()
    for row in ROWS:
        assert row.name not in names, f"two rows named {row.name}"
        names.add(row.name)
        method = lambda self, row=row: self.check_row(row)
        method.__name__ = f"test_{row.name}"
        setattr(RenderTest, method.__name__, method)


_add_row_tests()


if __name__ == "__main__":
    unittest.main()
