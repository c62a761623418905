"""Nesting against the limits of the Python that loads the modules.

CPython 3.12 refuses a function with more than 20 nested `for` statements
and any line indented 100 levels deep. A template that would need either is
a compile error at the construct that crosses the limit; one step short of
it compiles to a module that Python 3.12 loads (the harness byte-compiles
every module a run writes) and renders.
"""

from __future__ import annotations

import unittest

from harness import VantleTestCase, summary_line

TOO_MANY_LOOPS = "Too many nested loops: Python allows at most 20 in one function"
TOO_DEEP = "Too deeply nested: Python allows at most 99 levels of indentation"


def nest(opener: str, closer: str, count: int, inner: str) -> str:
    """`count` openers, one per line from line 2 on (line 1 holds the
    header), around `inner`."""
    return "{# def y #}\n" + (opener + "\n") * count + inner + closer * count


def loops(count: int) -> str:
    return nest("{% for x in y %}", "{% endfor %}", count, "{{ x }}")


def ifs(count: int) -> str:
    return nest("{% if y %}", "{% endif %}", count, "deep")


class NestingLimitTest(VantleTestCase):
    def test_twenty_loops_render(self):
        folder = self.compile_tree({"loops.vt": loops(20)})
        self.assertEqual("1", self.render(folder, "loops.py", y=[1]))

    def test_ninety_eight_ifs_render(self):
        # The render function's body is indented once: the innermost line
        # stands at level 99.
        folder = self.compile_tree({"ifs.vt": ifs(98)})
        self.assertEqual("deep", self.render(folder, "ifs.py", y=True))

    def test_one_step_past_each_limit(self):
        folder = self.tree({"ifs.vt": ifs(99), "loops.vt": loops(21)})
        self.assertRun(
            self.run_vantle(folder),
            1,
            [
                f"{folder}/ifs.vt:100:1: {TOO_DEEP}",
                f"{folder}/loops.vt:22:1: {TOO_MANY_LOOPS}",
                summary_line(0, 2),
            ],
        )

    def test_every_module_that_includes_the_component_fails_alike(self):
        folder = self.tree(
            {
                "a.vt": '{# import "./deep.vt" as Deep #}<Deep />',
                "b.vt": '{# import "./deep.vt" as Deep #}<Deep y={{ 1 }} />',
                "deep.vt": nest("{% for x in y %}", "{% endfor %}", 20, "  {% for z in x %}{% endfor %}"),
            }
        )
        # Generated once for the first module, its error kept for the others.
        line = f"{folder}/deep.vt:22:3: {TOO_MANY_LOOPS}"
        self.assertRun(self.run_vantle(folder), 1, [line, line, line, summary_line(0, 3)])


if __name__ == "__main__":
    unittest.main()
