"""Hostile input: nesting beyond the limits, and file-system faults.

Nesting deeper than the limits is a compile error at the construct that
crosses the limit, never a crash, however deep the text goes. File-system
faults fail one file with one exact line, the run goes on with the next
file, and nothing else in the tree changes.
"""

from __future__ import annotations

import hashlib
import os
import re
import resource
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import RUN_TIMEOUT, SANITIZED, Link, Result, VantleTestCase, read_bytes, summary_line, vantle_bin

# Blocks and component tags nest at most this deep (the parser's limit).
BLOCK_LIMIT = 256
TOO_DEEP_BLOCKS = f"Too deeply nested: blocks and tags may nest at most {BLOCK_LIMIT} levels"
# Expressions nest at most this many levels, the outermost one included.
EXPR_LIMIT = 190
TOO_DEEP_EXPR = "Expression is nested too deeply"


def parens(levels: int) -> str:
    """An expression of `levels` levels: x inside levels - 1 parentheses."""
    return "(" * (levels - 1) + "x" + ")" * (levels - 1)


class BlockNestingTest(VantleTestCase):
    # (name, header line, opener, closer, flat): each opener starts one nesting
    # level. Only the flat kinds (written as output buffers) keep the Python
    # loadable at the limit: Python refuses more than 100 indentation levels.
    KINDS = [
        ("if", "", "{% if x %}", "{% endif %}", False),
        ("for", "", "{% for x in y %}", "{% endfor %}", False),
        ("slot", "", "{% slot s %}", "{% endslot %}", False),
        ("filter", "", "{% filter upper %}", "{% endfilter %}", True),
        ("call", "", "{% call f %}", "{% endcall %}", True),
        ("tag", '{# import "./tag.vt" as A #}', "<A>", "</A>", True),
    ]

    def template(self, header: str, pairs: list[tuple[str, str]]) -> str:
        """The header on line 1, then one opener per line from line 2 on."""
        openers = "".join(opener + "\n" for opener, _ in pairs)
        return header + "\n" + openers + "".join(closer for _, closer in reversed(pairs))

    def assertNestingLimit(self, name: str, header: str, pairs: list[tuple[str, str]], flat: bool) -> None:
        """`pairs` (one more than the limit) fail at the opener that crosses
        the limit; one pair fewer compiles when the kinds are flat."""
        if flat:
            ok = self.tree({name: self.template(header, pairs[:BLOCK_LIMIT])}, folder="ok-" + name)
            self.assertRun(self.run_vantle(ok), 0, [summary_line(1, 0)])
        bad = self.tree({name: self.template(header, pairs)}, folder="bad-" + name)
        # The opener on line 2 + BLOCK_LIMIT crosses the limit.
        self.assertRun(
            self.run_vantle(bad),
            1,
            [f"{bad}/{name}:{2 + BLOCK_LIMIT}:1: {TOO_DEEP_BLOCKS}", summary_line(0, 1)],
        )

    def test_each_kind(self):
        for name, header, opener, closer, flat in self.KINDS:
            with self.subTest(kind=name):
                pairs = [(opener, closer)] * (BLOCK_LIMIT + 1)
                self.assertNestingLimit(name + ".vt", header, pairs, flat)

    def test_kinds_mixed(self):
        # Every kind in turn, a fill directly inside each tag.
        cycle = [
            ("<A>", "</A>"),
            ("{% fill f %}", "{% endfill %}"),
            ("{% if x %}", "{% endif %}"),
            ("{%- for x in y -%}", "{%- endfor -%}"),
            ("{% filter upper %}", "{% endfilter %}"),
            ("{% call f %}", "{% endcall %}"),
            ("{% slot s %}", "{% endslot %}"),
        ]
        pairs = [cycle[i % len(cycle)] for i in range(BLOCK_LIMIT + 1)]
        self.assertNestingLimit("mixed.vt", '{# import "./mixed.vt" as A #}', pairs, False)
        flat_cycle = [cycle[0], cycle[4], cycle[5]]  # tag, filter, call
        flat = [flat_cycle[i % len(flat_cycle)] for i in range(BLOCK_LIMIT + 1)]
        self.assertNestingLimit("flat.vt", '{# import "./flat.vt" as A #}', flat, True)

    def test_far_beyond_the_limit_and_never_closed(self):
        # A hundred thousand openers on one line: the error comes at the one
        # that crosses the limit, before anything notices they are unclosed.
        cases = {
            "if.vt": ("", ["{% if x %}"]),
            "mixed.vt": ("", ["{% for x in y %}", "{% filter f %}", "{% call c %}", "<A>"]),
            "tag.vt": ('{# import "./tag.vt" as A #}', ["<A>"]),
        }
        openers = lambda cycle, count: [cycle[i % len(cycle)] for i in range(count)]
        folder = self.tree(
            {name: header + "\n" + "".join(openers(cycle, 100000)) for name, (header, cycle) in cases.items()}
        )
        # On line 2, the column of the opener that crosses the limit.
        expected = [
            f"{folder}/{name}:2:{1 + len(''.join(openers(cycle, BLOCK_LIMIT)))}: {TOO_DEEP_BLOCKS}"
            for name, (_, cycle) in cases.items()
        ]
        self.assertRun(self.run_vantle(folder), 1, expected + [summary_line(0, 3)])


class ExpressionNestingTest(VantleTestCase):
    # (file name, template around the expression E on its line 2): every
    # place that holds an expression.
    PLACES = [
        ("output.vt", "a\n{{ E }}\n"),
        ("if.vt", "a\n{% if E %}{% endif %}\n"),
        ("elif.vt", "a\n{% if y %}{% elif E %}{% endif %}\n"),
        ("attr.vt", '{# import "./attr.vt" as A #}\n<A x={{ E }} />\n'),
        ("for.vt", "a\n{% for i in E %}{% endfor %}\n"),
        ("forif.vt", "a\n{% for i in y if E %}{% endfor %}\n"),
        ("set.vt", "a\n{% set v = E %}\n"),
        ("do.vt", "a\n{% do E %}\n"),
        ("filter.vt", "a\n{% filter f(E) %}{% endfilter %}\n"),
        ("call.vt", "a\n{% call f(E) %}{% endcall %}\n"),
    ]

    def test_every_place_at_and_beyond_the_limit(self):
        for name, template in self.PLACES:
            with self.subTest(place=name):
                ok = self.tree({name: template.replace("E", parens(EXPR_LIMIT))}, folder="ok-" + name)
                self.assertRun(self.run_vantle(ok), 0, [summary_line(1, 0)])
                bad = self.tree({name: template.replace("E", parens(EXPR_LIMIT + 1))}, folder="bad-" + name)
                # The error points at the x, the first byte one level too deep.
                col = template.split("\n")[1].index("E") + 1 + EXPR_LIMIT
                self.assertRun(
                    self.run_vantle(bad),
                    1,
                    [f"{bad}/{name}:2:{col}: {TOO_DEEP_EXPR}", summary_line(0, 1)],
                )

    def test_every_form_of_nesting(self):
        # (name, expression far too deep, 0-based index of the byte reported).
        # Levels are counted while parsing (the outermost expression is one;
        # each bracket, argument list, prefix operator and `else` opens one)
        # and in the tree's height (a chain of operators, attributes, items,
        # filters or tests grows one level per link).
        n = 100000
        L = EXPR_LIMIT
        cases = [
            ("parens", "(" * n + "x" + ")" * n, L),  # the (L+1)-th (
            ("brackets", "[" * n + "]" * n, L),  # the (L+1)-th [
            ("dicts", "{'k': " * n + "1" + "}" * n, 6 * (L - 1) + 1),  # the L-th dict's key
            ("calls", "f(" * n + ")" * n, 2 * L),  # the (L+1)-th f
            ("minus", "-" * n + "x", L - 1),  # the L-th -
            ("not", "not " * n + "x", 4 * (L - 1)),  # the L-th not
            ("else", "x" + " if x else x" * n, 12 * L),  # the L-th alternative
            ("attributes", "x" + ".a" * n, 2 * L - 1),  # the L-th .
            ("items", "x" + "[0]" * n, 3 * L - 2),  # the L-th [
            ("filters", "x" + "|f" * n, 2 * L),  # the L-th filter name
            ("tests", "x" + " is f()" * n, 7 * L - 5),  # the L-th is
            ("sums", "x" + "+x" * n, 2 * L - 1),  # the L-th +
            ("powers", "x" + "**x" * n, 3 * L - 2),  # the L-th **
            # 4 levels a unit of 5 bytes: the byte that opens level L + 1.
            ("mixed", "-([f(" * n + "x" + ")])" * n, 5 * (L // 4) + L % 4),
        ]
        folder = self.tree({f"{name}.vt": "{{ " + text + " }}" for name, text, _ in cases})
        expected = sorted(
            f"{folder}/{name}.vt:1:{4 + index}: {TOO_DEEP_EXPR}" for name, _, index in cases
        )
        self.assertRun(self.run_vantle(folder), 1, expected + [summary_line(0, len(cases))])

    def test_long_flat_chains_are_not_nesting(self):
        # Concatenations and comparisons are one node however long.
        n = 20000
        folder = self.compile_tree(
            {
                "concat.vt": "{{ 'a'" + " ~ 'b'" * n + " }}",
                "compare.vt": "{{ 1" + " <= 1" * n + " }}",
                "list.vt": "{{ [" + "1, " * n + "] }}",
            }
        )
        self.assertEqual("a" + "b" * n, self.render(folder, "concat.py"))
        self.assertEqual("True", self.render(folder, "compare.py"))

    def test_deep_blocks_holding_deep_expressions(self):
        depth = BLOCK_LIMIT - 1
        deepest = "{% filter f %}" * depth + "{{ E }}" + "{% endfilter %}" * depth
        ok = self.tree({"a.vt": deepest.replace("E", parens(EXPR_LIMIT))}, folder="ok")
        self.assertRun(self.run_vantle(ok), 0, [summary_line(1, 0)])
        bad = self.tree({"a.vt": deepest.replace("E", parens(EXPR_LIMIT + 1))}, folder="bad")
        col = len("{% filter f %}") * depth + len("{{ ") + 1 + EXPR_LIMIT
        self.assertRun(
            self.run_vantle(bad), 1, [f"{bad}/a.vt:1:{col}: {TOO_DEEP_EXPR}", summary_line(0, 1)]
        )

    @unittest.skipIf(SANITIZED, "a sanitized run stays on the process's own stack")
    def test_deepest_nesting_compiles_under_a_small_stack_limit(self):
        # The run does not depend on the stack size the user's limit sets.
        depth = BLOCK_LIMIT - 1
        text = "{% filter f %}" * depth + "{{ " + parens(EXPR_LIMIT) + " }}" + "{% endfilter %}" * depth
        folder = self.tree({"a.vt": text})
        self.assertRun(self.run_vantle(folder), 0, [summary_line(1, 0)])
        expected = read_bytes(os.path.join(folder, "a.py"))
        os.remove(os.path.join(folder, "a.py"))
        small = 64 * 1024
        done = subprocess.run(
            [vantle_bin(), folder],
            capture_output=True,
            timeout=RUN_TIMEOUT,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (small, small)),
        )
        self.assertEqual((0, summary_line(1, 0) + "\n"), (done.returncode, done.stderr.decode()))
        self.assertEqual(expected, read_bytes(os.path.join(folder, "a.py")))


# ---------------------------------------------------------------------------
# File-system faults


def snapshot(root: str) -> dict[str, tuple]:
    """Every entry below `root` (links not followed) with what identifies its
    content and metadata: a file's hash, mode, inode and modification time, a
    link's target, a folder's mode."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISLNK(info.st_mode):
                entries[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                entries[rel] = ("dir", stat.S_IMODE(info.st_mode))
            elif stat.S_ISREG(info.st_mode):
                digest = hashlib.sha256(read_bytes(path)).hexdigest()
                entries[rel] = ("file", digest, info.st_mode, info.st_ino, info.st_mtime_ns)
            else:
                entries[rel] = ("other", info.st_mode, info.st_ino)
    return entries


def changed(before: dict[str, tuple], after: dict[str, tuple]) -> list[str]:
    """The entries added, removed or changed between two snapshots, sorted."""
    return sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))


# setpriv options that take away root's power to ignore permission bits.
DROP_FILE_PRIVILEGES = [
    "--inh-caps=-dac_override,-dac_read_search",
    "--bounding-set=-dac_override,-dac_read_search",
]


def permission_bits_prefix() -> list[str] | None:
    """A command prefix under which the binary is bound by permission bits:
    none needed when not root; for root, setpriv without the two capabilities
    that bypass them. None when permission bits cannot be made to apply."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    prefix = [setpriv, *DROP_FILE_PRIVILEGES]
    with tempfile.TemporaryDirectory() as probe:
        locked = os.path.join(probe, "locked")
        os.mkdir(locked, 0)
        try:
            done = subprocess.run(prefix + ["ls", locked], capture_output=True, timeout=RUN_TIMEOUT)
        except OSError:
            return None
    return prefix if done.returncode != 0 else None


class FileSystemFaultTest(VantleTestCase):
    """Faults not covered by test_driver.py; each run also compiles a good file after the fault."""

    def assertOnlyChanged(self, before: dict, expected: list[str]) -> None:
        self.assertEqual(sorted(expected), changed(before, snapshot(self.root)))

    def run_bound_by_permissions(self, *args: str) -> Result:
        """Runs the binary so that permission bits apply, even as root."""
        prefix = permission_bits_prefix()
        if prefix is None:
            self.skipTest("running as root without a working setpriv: permission bits cannot apply")
        done = subprocess.run(
            prefix + [vantle_bin(), *args], cwd=self.root, capture_output=True, timeout=RUN_TIMEOUT
        )
        decode = lambda data: data.decode("utf-8", "surrogateescape")
        return Result(done.returncode, decode(done.stdout), decode(done.stderr).splitlines())

    def chmod(self, path: str, mode: int) -> None:
        """Sets `mode`; the original comes back before the folder is removed."""
        original = stat.S_IMODE(os.lstat(path).st_mode)
        os.chmod(path, mode)
        self.addCleanup(os.chmod, path, original)

    def test_folders_that_cannot_be_listed_or_searched(self):
        # Permission bits bind root too here: the binary runs without the
        # capabilities that bypass them (or as the non-root user it is).
        folder = self.tree(
            {
                "a.vt": "A",
                "locked/x.vt": "X",  # neither listed nor searched
                "search-only/y.vt": "Y",  # searched, not listed
                "list-only/z.vt": "Z",  # listed, but no entry's status can be read
                "list-only/deeper/w.vt": "W",
                "zz.vt": "ZZ",
            }
        )
        self.chmod(os.path.join(folder, "locked"), 0)
        self.chmod(os.path.join(folder, "search-only"), 0o111)
        self.chmod(os.path.join(folder, "list-only"), 0o444)
        before = snapshot(self.root)
        # Such folders contribute nothing and are not reported.
        self.assertRun(self.run_bound_by_permissions(folder), 0, [summary_line(2, 0)])
        self.assertOnlyChanged(before, ["w/a.py", "w/zz.py"])

    def test_sources_that_cannot_be_read(self):
        folder = self.tree(
            {
                "a.vt": "A",
                "a.py": "old a",
                "b.vt": '{# import "./a.vt" as A #}<A />',
                "b.py": "old b",
                "c.vt": "C",
            }
        )
        self.chmod(os.path.join(folder, "a.vt"), 0)
        before = snapshot(self.root)
        a, b = (os.path.join(folder, name) for name in ("a.vt", "b.vt"))
        unreadable = f'EFOpenError: Unable to open file "{a}": Permission denied'
        # The importer fails with the import's failure, under its own name.
        self.assertRun(
            self.run_bound_by_permissions(folder),
            1,
            [f"{a}: {unreadable}", f"{b}: {unreadable}", summary_line(1, 2)],
        )
        self.assertOnlyChanged(before, ["w/c.py"])

    def test_links_to_missing_targets(self):
        folder = self.tree(
            {
                "gone-folder": Link("no-such-folder"),
                "a.vt": '{# import "./gone.vt" as G #}<G />',
                "gone.vt": Link("no-such.vt"),  # a source that is a dangling link is skipped
                "b.vt": "B",
                "b.py": Link("no-such-folder/b.py"),
                "c.vt": "C",
            }
        )
        before = snapshot(self.root)
        self.assertRun(self.run_vantle("w/gone-folder"), 2, ["vantle: not a folder: w/gone-folder"])
        self.assertOnlyChanged(before, [])
        self.assertRun(
            self.run_vantle(folder),
            1,
            [
                f"{folder}/a.vt:1:1: Cannot find `./gone.vt` (looked for {folder}/gone.vt)",
                f'{folder}/b.vt: EFCreateError: Unable to create file "{folder}/b.py": '
                "No such file or directory",
                summary_line(1, 2),
            ],
        )
        self.assertOnlyChanged(before, ["w/c.py"])

    def test_a_file_that_fails_leaves_its_existing_output_byte_for_byte(self):
        # Failures at each later stage than the lexer: the existing output,
        # every byte value in it, keeps its bytes, inode and time.
        old = bytes(range(256)) * 4 + b"\r\n# old module\n"
        sources = {
            "def.vt": "{# def 1a #}",
            "imports-broken.vt": '{# import "./lexer.vt" as B #}\n<B />',
            "lexer.vt": "ok\n{{ x",
            "missing-import.vt": '{# import "./nope.vt" as N #}\n<N />',
            "parser.vt": "{% if x %}",
            "translator.vt": "a\n{{ loop.index }}",
            "unknown-tag.vt": "a <Nope />",
            "zz.vt": "written",
        }
        folder = self.tree({**sources, **{name[:-3] + ".py": old for name in sources}})
        before = snapshot(self.root)
        self.assertRun(
            self.run_vantle(folder),
            1,
            [
                f"{folder}/def.vt:1:8: Invalid argument name in `{{# def #}}`",
                f"{folder}/lexer.vt:2:1: Unclosed `{{{{`",
                f"{folder}/lexer.vt:2:1: Unclosed `{{{{`",
                f"{folder}/missing-import.vt:1:1: Cannot find `./nope.vt` (looked for {folder}/nope.vt)",
                f"{folder}/parser.vt:1:1: Unclosed block: expected `{{% endif %}}` before the end of the file",
                f"{folder}/translator.vt:2:4: `loop` used outside of a for loop",
                f"{folder}/unknown-tag.vt:1:3: Component `Nope` is not imported; "
                f'add `{{# import "..." as Nope #}}`',
                summary_line(1, 7),
            ],
        )
        self.assertOnlyChanged(before, ["w/zz.py"])

    def test_no_source_is_ever_modified(self):
        # Sources of every sort, good and bad, some reached twice (as files
        # and as imports, through links); outputs that exist, that are
        # folders, links or unwritable. Only the outputs of good files change.
        folder = self.tree(
            {
                "good.vt": "{# def x=1 #}\r\nHi {{ x }}\r\n",
                "importer.vt": '{# import "./good.vt" as G #}\n{# import "lib/bin.vt" as B #}<G x={{ 2 }} /><B />',
                "lib/bin.vt": b"\xef\xbb\xbf\x00\x1b text \xc3\xa9\r\n",
                "linked.vt": Link("good.vt"),
                "bad.vt": "{% for %}",
                "bad.py": "old",
                "dir-output.vt": "D",
                "dir-output.py/keep": "kept",
                ".hidden/h.vt": "{{ ",
                "cycle-a.vt": '{# import "./cycle-b.vt" as B #}<B />',
                "cycle-b.vt": '{# import "./cycle-a.vt" as A #}{% if false %}<A />{% endif %}',
            }
        )
        before = snapshot(self.root)
        expected_outputs = [
            "w/cycle-a.py", "w/cycle-b.py", "w/good.py", "w/importer.py", "w/lib/bin.py", "w/linked.py",
        ]
        for run in range(2):
            with self.subTest(run=run):
                result = self.run_vantle(folder)
                self.assertEqual((1, summary_line(6, 3)), (result.status, result.stderr[-1]))
                after = snapshot(self.root)
                # The second run rewrites the outputs of the first in place.
                self.assertEqual(sorted(expected_outputs), [k for k in changed(before, after)])
                for rel in expected_outputs:
                    self.assertEqual("file", after[rel][0])


class OutOfMemoryTest(VantleTestCase):
    @unittest.skipIf(SANITIZED, "the sanitizers reserve more address space than the limits tried")
    def test_every_address_space_limit_ends_the_run_cleanly(self):
        # From too little memory to start up to enough for the whole run:
        # every run that gets going ends with a status and a last line; a
        # file short of memory fails alone, and no module is ever written in
        # part or different (each equals an unlimited run's).
        files = {
            f"p{i:03d}.vt": "".join(f"<p class=c{j}>{{{{ v{j}.name|upper }}}} {i}</p>{{% if x{j} %}}y{{% endif %}}\n"
                                    for j in range(40))
            for i in range(200)
        }
        folder = self.tree(files)
        self.assertRun(self.run_vantle(folder), 0, [summary_line(200, 0)])
        modules = {name: read_bytes(os.path.join(folder, name)) for name in os.listdir(folder) if name.endswith(".py")}
        own_line = re.compile(rf"{re.escape(folder)}/p\d{{3}}\.vt: EOutOfMemory: Out of memory")
        files_failed_alone = False
        limit_kib = 1024
        while True:
            limit = limit_kib * 1024
            done = subprocess.run(
                [vantle_bin(), folder],
                capture_output=True,
                timeout=RUN_TIMEOUT,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)),
            )
            err = done.stderr.decode(errors="replace")
            # Below a few MiB the process cannot get going: the loader cannot
            # map the libraries or make the first thread's TLS (127, a status
            # vantle never uses), the kernel cannot finish the exec (SIGSEGV
            # before a line is written), or the C++ runtime cannot make room
            # for a first exception object (it then terminates "without an
            # active exception"). None of that is the compiler's.
            started = not (
                done.returncode == 127
                or (done.returncode < 0 and err == "")
                or "terminate called without an active exception" in err
            )
            if started:
                with self.subTest(limit_kib=limit_kib):
                    self.assertIn(done.returncode, (0, 1), err[-500:])
                    *failures, last = err.splitlines()
                    for line in failures:
                        self.assertRegex(line, own_line)
                    if last != "vantle: out of memory":
                        self.assertEqual(summary_line(200 - len(failures), len(failures)), last)
                        files_failed_alone = files_failed_alone or bool(failures)
                    for name, module in modules.items():
                        self.assertEqual(module, read_bytes(os.path.join(folder, name)), name)
            if done.returncode == 0 or limit_kib >= 64 * 1024:
                break
            limit_kib += 64
        self.assertEqual(0, done.returncode, f"still short of memory at {limit_kib} KiB")
        self.assertTrue(files_failed_alone, "no limit made files fail while the run went on")

if __name__ == "__main__":
    unittest.main()
