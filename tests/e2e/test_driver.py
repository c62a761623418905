"""The command line, the folder scan, output paths and per-file failures."""

import os
import resource
import socket
import stat
import subprocess
import unittest

from harness import (
    RUN_TIMEOUT,
    USAGE_LINES,
    Link,
    VantleTestCase,
    read_bytes,
    summary_line,
    vantle_bin,
)

VERSION_LINE = "vantle 0.1.0rc1 (module format 5)\n"
# A template every stage rejects: the "{{" at line 2, column 3 is never closed.
BROKEN = "ab\n  {{ x\n"


def unclosed(path: str) -> str:
    return f"{path}:2:3: Unclosed `{{{{`"


class ArgumentTest(VantleTestCase):
    def test_usage_without_message(self):
        for args in [[], ["-h"], ["--help"], ["-h", "--version"], ["--help", "nosuch"]]:
            with self.subTest(args=args):
                self.assertRun(self.run_vantle(*args), 2, USAGE_LINES)

    def test_version(self):
        for args in [["--version"], ["--version", "nosuch"], ["--version", "-x"]]:
            with self.subTest(args=args):
                self.assertRun(self.run_vantle(*args), 0, [], VERSION_LINE)

    def test_version_that_cannot_be_written_fails(self):
        with open("/dev/full", "wb") as full:
            done = subprocess.run(
                [vantle_bin(), "--version"], stdout=full, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT
            )
        self.assertEqual(
            (1, b"vantle: cannot write to standard output\n"), (done.returncode, done.stderr)
        )

    def test_unknown_options(self):
        for option in ["-", "-x", "--", "-hv", "--Version", "-version", "--help=1"]:
            with self.subTest(option=option):
                self.assertRun(
                    self.run_vantle(option, "--version"),
                    2,
                    ["vantle: unknown option " + option] + USAGE_LINES,
                )

    def test_not_a_folder(self):
        self.tree({"file.vt": "x"})
        for arg in ["nosuch", "w/file.vt", "", "w/file.vt/"]:
            with self.subTest(arg=arg):
                self.assertRun(
                    self.run_vantle(arg, "--version"), 2, ["vantle: not a folder: " + arg]
                )

    def test_arguments_before_the_deciding_one_are_only_examined(self):
        folder = self.tree({"a.vt": "A"})
        self.assertRun(self.run_vantle(folder, "-h"), 2, USAGE_LINES)
        self.assertRun(self.run_vantle(folder, "nosuch"), 2, ["vantle: not a folder: nosuch"])
        self.assertRun(
            self.run_vantle(folder, "-q"), 2, ["vantle: unknown option -q"] + USAGE_LINES
        )
        self.assertRun(self.run_vantle(folder, "--version"), 0, [], VERSION_LINE)
        self.assertFalse(os.path.exists(os.path.join(folder, "a.py")))

    def test_link_to_a_folder_is_a_folder_and_stays_unresolved(self):
        self.tree({"real/bad.vt": BROKEN, "alias": Link("real")})
        self.assertRun(
            self.run_vantle("w/alias"),
            1,
            [unclosed(self.path("w/alias/bad.vt")), summary_line(0, 1)],
        )

    def test_relative_folder_is_made_absolute(self):
        self.tree({"sub/bad.vt": BROKEN})
        self.assertRun(
            self.run_vantle("./w/../w/sub/.", cwd=self.root),
            1,
            [unclosed(self.path("w/sub/bad.vt")), summary_line(0, 1)],
        )


class RunTest(VantleTestCase):
    def test_empty_folder(self):
        self.assertRun(self.run_vantle(self.tree({})), 0, [summary_line(0, 0)])

    def test_plain_templates_are_written_and_render(self):
        folder = self.compile_tree({"a.vt": "Hello, world!\n", "sub/empty.vt": ""})
        # The one final line feed of a template is not part of its output.
        self.assertEqual("Hello, world!", self.render(folder, "a.py"))
        self.assertEqual("", self.render(folder, "sub/empty.py"))

    def test_compiling_twice_gives_the_same_bytes(self):
        folder = self.compile_tree({"a.vt": "one\n", "b.c.vt": "two"})
        first = [read_bytes(os.path.join(folder, name)) for name in ("a.py", "b_c.py")]
        self.assertRun(self.run_vantle(folder), 0, [summary_line(2, 0)])
        second = [read_bytes(os.path.join(folder, name)) for name in ("a.py", "b_c.py")]
        self.assertEqual(first, second)

    def test_which_entries_are_collected(self):
        folder = self.tree(
            {
                ".hidden.vt": "h",
                ".hidden/x.vt": "x",
                "upper.VT": "no",
                "vt": "no",
                "dangling.vt": Link("nowhere.vt"),
                "linked.vt": Link(".hidden.vt"),
                "empty": None,
            }
        )
        self.assertRun(self.run_vantle(folder), 0, [summary_line(3, 0)])
        written = sorted(name for name in os.listdir(folder) if name.endswith(".py"))
        self.assertEqual(["_hidden.py", "linked.py"], written)
        self.assertTrue(os.path.exists(os.path.join(folder, ".hidden", "x.py")))

    def test_file_order_folds_letter_case(self):
        names = ["zeta/x.vt", "b.vt", "a/c.vt", "Zeta.vt", "A.vt", "a-b.vt", "a.b.vt"]
        folder = self.tree({name: BROKEN for name in names})
        ordered = ["a-b.vt", "a.b.vt", "A.vt", "a/c.vt", "b.vt", "Zeta.vt", "zeta/x.vt"]
        self.assertRun(
            self.run_vantle(folder),
            1,
            [unclosed(os.path.join(folder, name)) for name in ordered] + [summary_line(0, 7)],
        )

    def test_output_mode_follows_the_umask(self):
        folder = self.tree({"a.vt": "A"})
        for umask, mode in [(0o022, 0o644), (0o000, 0o666), (0o077, 0o600)]:
            with self.subTest(umask=oct(umask)):
                output = os.path.join(folder, "a.py")
                if os.path.exists(output):
                    os.remove(output)
                self.assertRun(self.run_vantle(folder, umask=umask), 0, [summary_line(1, 0)])
                self.assertEqual(mode, stat.S_IMODE(os.stat(output).st_mode))

    def test_existing_output_is_truncated(self):
        folder = self.tree({"a.vt": "A", "a.py": "x" * 100000})
        self.assertRun(self.run_vantle(folder), 0, [summary_line(1, 0)])
        self.assertEqual("A", self.render(folder, "a.py"))


class CollisionTest(VantleTestCase):
    def collision(self, source: str, output_name: str, earlier: str) -> str:
        return f"{source}:1:1: Output {output_name} would overwrite the one compiled from {earlier}"

    def test_two_sources_with_one_output(self):
        # (first source, later source, output name): the first in file order
        # is compiled, the later one fails naming it.
        cases = [
            ("a.b.vt", "a_b.vt", "a_b.py"),
            # Equal under folding, so their raw bytes order them: upper case first.
            ("Card.vt", "card.vt", "card.py"),
        ]
        for i, (first, later, output) in enumerate(cases):
            with self.subTest(later=later):
                folder = self.tree({later: "later", first: "first"}, folder=f"case{i}")
                self.assertRun(
                    self.run_vantle(folder),
                    1,
                    [
                        self.collision(f"{folder}/{later}", output, f"{folder}/{first}"),
                        summary_line(1, 1),
                    ],
                )
                written = first[: -len(".vt")].replace(".", "_") + ".py"
                self.assertEqual("first", self.render(folder, written))

    def test_a_failed_file_still_claims_its_output(self):
        folder = self.tree({"a.b.vt": BROKEN, "a_b.vt": "fine", "a_b.py": "old"})
        self.assertRun(
            self.run_vantle(folder),
            1,
            [
                unclosed(f"{folder}/a.b.vt"),
                self.collision(f"{folder}/a_b.vt", "a_b.py", f"{folder}/a.b.vt"),
                summary_line(0, 2),
            ],
        )
        self.assertEqual("old", self.read_output(folder, "a_b.py"))

    def test_a_failure_mended_by_a_module_of_the_run_is_not_kept(self):
        # a.vt imports the module q.vt writes: before it is written a.vt
        # fails, after it z.vt loads a.vt afresh and compiles.
        folder = self.tree(
            {
                "a.vt": '{# import "./q.py" as Q #}<Q />',
                "q.vt": "hello",
                "z.vt": '{# import "./a.vt" as A #}<A />',
            }
        )
        self.assertRun(
            self.run_vantle(folder),
            1,
            [f"{folder}/a.vt:1:1: Cannot find `./q.py` (looked for {folder}/q.py)", summary_line(2, 1)],
        )
        self.assertIn("SOURCES = ('q.py', 'a.vt', 'z.vt', )", self.read_output(folder, "z.py"))

    def test_folder_given_twice(self):
        folder = self.tree({"a.vt": "A", "b/c.vt": "C"})
        self.assertRun(
            self.run_vantle(folder, "w/"),
            1,
            [
                self.collision(f"{folder}/a.vt", "a.py", f"{folder}/a.vt"),
                self.collision(f"{folder}/b/c.vt", "c.py", f"{folder}/b/c.vt"),
                summary_line(2, 2),
            ],
        )

    def test_folder_and_its_subfolder(self):
        folder = self.tree({"a.vt": "A", "b/c.vt": "C"})
        self.assertRun(
            self.run_vantle(folder, f"{folder}/b"),
            1,
            [self.collision(f"{folder}/b/c.vt", "c.py", f"{folder}/b/c.vt"), summary_line(2, 1)],
        )


class FileFailureTest(VantleTestCase):
    def test_compile_error_leaves_existing_output_untouched(self):
        folder = self.tree({"bad.vt": BROKEN, "bad.py": "keep me", "good.vt": "ok"})
        self.assertRun(
            self.run_vantle(folder), 1, [unclosed(f"{folder}/bad.vt"), summary_line(1, 1)]
        )
        self.assertEqual("keep me", self.read_output(folder, "bad.py"))
        self.assertEqual("ok", self.render(folder, "good.py"))

    def test_source_that_cannot_be_opened(self):
        folder = self.tree({"b.vt": "B"})
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(os.path.join(folder, "a.vt"))
            result = self.run_vantle(folder)
        self.assertRun(
            result,
            1,
            [
                f'{folder}/a.vt: EFOpenError: Unable to open file "{folder}/a.vt": '
                "No such device or address",
                summary_line(1, 1),
            ],
        )

    def test_fifo_source_never_blocks(self):
        folder = self.tree({"x.py": "keep me"})
        os.mkfifo(os.path.join(folder, "x.vt"))
        self.assertRun(
            self.run_vantle(folder),
            1,
            [
                f'{folder}/x.vt: EFOpenError: Unable to open file "{folder}/x.vt": '
                "Not a regular file",
                summary_line(0, 1),
            ],
        )
        self.assertEqual("keep me", self.read_output(folder, "x.py"))

    def test_fifo_output_never_blocks(self):
        folder = self.tree({"x.vt": "X"})
        os.mkfifo(os.path.join(folder, "x.py"))
        self.assertRun(
            self.run_vantle(folder),
            1,
            [
                f'{folder}/x.vt: EFCreateError: Unable to create file "{folder}/x.py": '
                "No such device or address",
                summary_line(0, 1),
            ],
        )

    def test_a_closed_error_pipe_does_not_end_the_run(self):
        # `vantle src | head -1`: once the reader has gone, the error lines
        # are lost, but every file is still compiled.
        folder = self.tree({"a.vt": "{{", "b.vt": "B"})
        reader, writer = os.pipe()
        os.close(reader)
        try:
            done = subprocess.run([vantle_bin(), folder], stderr=writer, timeout=RUN_TIMEOUT)
        finally:
            os.close(writer)
        self.assertEqual(1, done.returncode)
        self.assertIn("render = ", self.read_output(folder, "b.py"))

    def test_output_that_cannot_be_created(self):
        folder = self.tree({"a.vt": "A", "a.py/inner": "", "b.vt": "B"})
        self.assertRun(
            self.run_vantle(folder),
            1,
            [
                f'{folder}/a.vt: EFCreateError: Unable to create file "{folder}/a.py": '
                "Is a directory",
                summary_line(1, 1),
            ],
        )

    def test_a_file_whose_module_cannot_be_created_is_still_included_rightly(self):
        # a.vt's own function is made for its module, which fails; b.py places
        # it after c.vt's, so with other ids. Same bytes as when a.py is free.
        files = {
            "a.vt": "{# def xs #}{% for x in xs %}{{ loop.index }}{% endfor %}",
            "b.vt": '{# import "c.vt" as C #}{# import "a.vt" as A #}<C /><A xs={{ [5, 6] }} />',
            "c.vt": "{% for y in [1] %}[{{ loop.index }}]{% endfor %}",
        }
        blocked = self.tree({**files, "a.py/inner": ""}, "blocked")
        free = self.tree(files, "free")
        self.assertRun(
            self.run_vantle(blocked),
            1,
            [
                f'{blocked}/a.vt: EFCreateError: Unable to create file "{blocked}/a.py": '
                "Is a directory",
                summary_line(2, 1),
            ],
        )
        self.assertRun(self.run_vantle(free), 0, [summary_line(3, 0)])
        self.assertEqual(self.read_output(free, "b.py"), self.read_output(blocked, "b.py"))
        self.assertEqual("[1]12", self.render(blocked, "b.py"))

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_output_that_cannot_be_written(self):
        folder = self.tree({"a.vt": "A", "a.py": Link("/dev/full")})
        self.assertRun(
            self.run_vantle(folder),
            1,
            [f"{folder}/a.vt: EWriteError: Stream write error", summary_line(0, 1)],
        )

    def test_output_past_the_file_size_limit_fails_alone(self):
        folder = self.tree({"a.vt": "x" * 4096, "b.vt": "B"})
        done = subprocess.run(
            [vantle_bin(), folder],
            capture_output=True,
            timeout=RUN_TIMEOUT,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048)),
        )
        self.assertEqual(
            (1, f"{folder}/a.vt: EWriteError: Stream write error\n{summary_line(1, 1)}\n"),
            (done.returncode, done.stderr.decode()),
        )
        # No module cut short is left behind.
        self.assertEqual(b"", read_bytes(f"{folder}/a.py"))

    def test_output_link_to_a_template_is_refused(self):
        # Writing through a.py -> b.vt would replace a source with a module;
        # through d.py -> e.py -> new.vt it would create a template for the
        # next run. A folder named like a template fails as a folder.
        folder = self.tree(
            {
                "a.vt": "A",
                "b.vt": "B",
                "a.py": Link("b.vt"),
                "c.py": Link("elsewhere.py"),
                "c.vt": "C",
                "d.vt": "D",
                "d.py": Link("e.py"),
                "e.py": Link("new.vt"),
                "f.vt": "F",
                "f.py": Link("g.vt"),
                "g.vt": None,
            }
        )
        self.assertRun(
            self.run_vantle(folder),
            1,
            [
                f'{folder}/a.vt: EFCreateError: Unable to create file "{folder}/a.py": '
                f"Refusing to write through a link to the template {folder}/b.vt",
                f'{folder}/d.vt: EFCreateError: Unable to create file "{folder}/d.py": '
                f"Refusing to write through a link to the template {folder}/new.vt",
                f'{folder}/f.vt: EFCreateError: Unable to create file "{folder}/f.py": Is a directory',
                summary_line(2, 3),
            ],
        )
        with open(os.path.join(folder, "b.vt")) as source:
            self.assertEqual("B", source.read())
        self.assertFalse(os.path.lexists(os.path.join(folder, "new.vt")))
        # A link to anything else is written through, as before.
        self.assertIn("render = ", self.read_output(folder, "elsewhere.py"))

    def test_output_that_is_a_template_under_another_name_is_refused(self):
        # Hard links: a.py is a.vt itself, b.py is a template of a later folder.
        # Links: e.py leads to the file that e.vt leads to.
        first = self.tree(
            {
                "a.vt": "A",
                "b.vt": "B",
                "c.vt": "C",
                "c.py": "old",
                "e.txt": "E",
                "e.vt": Link("e.txt"),
                "e.py": Link("e.txt"),
            },
            "one",
        )
        second = self.tree({"sub/d.vt": "D"}, "two")
        os.link(os.path.join(first, "a.vt"), os.path.join(first, "a.py"))
        os.link(os.path.join(second, "sub/d.vt"), os.path.join(first, "b.py"))
        self.assertRun(
            self.run_vantle(first, second),
            1,
            [
                f'{first}/a.vt: EFCreateError: Unable to create file "{first}/a.py": '
                f"Refusing to write through a link to the template {first}/a.vt",
                f'{first}/b.vt: EFCreateError: Unable to create file "{first}/b.py": '
                f"Refusing to write through a link to the template {second}/sub/d.vt",
                f'{first}/e.vt: EFCreateError: Unable to create file "{first}/e.py": '
                f"Refusing to write through a link to the template {first}/e.vt",
                summary_line(2, 3),
            ],
        )
        for path, text in ((f"{first}/a.vt", "A"), (f"{second}/sub/d.vt", "D"), (f"{first}/e.txt", "E")):
            with open(path) as source:
                self.assertEqual(text, source.read())
        # A module that is a file of its own is replaced as always.
        self.assertIn("render = ", self.read_output(first, "c.py"))


class LinkCycleTest(VantleTestCase):
    def test_links_back_up_are_not_followed(self):
        # Two links to the parent in every folder would make the walk grow
        # exponentially; a link above the folder leads back into it.
        folder = self.tree(
            {
                "a.vt": "A",
                "sub/b.vt": "B",
                "sub/up": Link(".."),
                "sub/up2": Link(".."),
                "sub/top": Link("../.."),
                "sub/deeper/again": Link("../.."),
                "sub/deeper/self": Link("."),
            }
        )
        # Each file is reached once: no collisions, no hang.
        self.assertRun(self.run_vantle(folder), 0, [summary_line(2, 0)])

    def test_the_same_folder_reached_twice_without_a_cycle_is_scanned_twice(self):
        folder = self.tree({"lib/c.vt": "C", "pages/lib": Link("../lib")})
        self.assertRun(self.run_vantle(folder), 0, [summary_line(2, 0)])
        self.assertEqual("C", self.render(folder, "pages/lib/c.py"))


if __name__ == "__main__":
    unittest.main()
