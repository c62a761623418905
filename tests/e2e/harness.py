"""Shared helpers for the end-to-end tests of the vantle binary.

A test builds a throw-away folder tree, runs the binary on it and checks what
the user sees: the exact stderr lines, stdout, the exit status, the written
modules, and what those modules render.

Environment (CTest sets both):
  VANTLE_BIN         the vantle binary to run
  VANTLE_PYTHONPATH  the folder holding the `vantle` support package that
                     generated modules import

Typical use::

    from harness import VantleTestCase

    class CardTest(VantleTestCase):
        def test_plain_text(self):
            folder = self.compile_tree({"card.vt": "Hi!\\n"})
            self.assertEqual("Hi!\\n", self.render(folder, "card.py"))

Run like CTest does:
    VANTLE_BIN=build/vantle VANTLE_PYTHONPATH=python \\
        tools/python -m unittest discover -s tests/e2e -t tests/e2e
"""

from __future__ import annotations

import dataclasses
import importlib.util
import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# Generated modules import the support package from here.
PYTHONPATH = os.environ.get("VANTLE_PYTHONPATH", "")
if PYTHONPATH and PYTHONPATH not in sys.path:
    sys.path.insert(0, PYTHONPATH)
# Temporary trees are deleted after each test; no caches beside them.
sys.dont_write_bytecode = True

# Seconds before a run counts as hung.
RUN_TIMEOUT = 60

# The three lines every usage text ends with.
USAGE_LINES = [
    "usage: vantle FOLDER [FOLDER ...]",
    "       vantle --version",
    "  Compiles every .vt file under the folders to a sibling .py file.",
]


def summary_line(written: int, failed: int) -> str:
    """The last stderr line of a run."""
    return f"vantle: {written} file(s) written, {failed} failed"


def vantle_bin() -> str:
    """The binary under test, from VANTLE_BIN."""
    path = os.environ.get("VANTLE_BIN", "")
    if not path:
        raise RuntimeError("set VANTLE_BIN to the vantle binary (CTest does)")
    return path


@dataclasses.dataclass
class Result:
    """What one run of the binary produced. Text is decoded as UTF-8 with
    surrogate escapes, so any bytes survive."""

    status: int
    stdout: str
    stderr: list[str]  # the lines of stderr, without their line feeds


@dataclasses.dataclass(frozen=True)
class Link:
    """A tree entry that is a symbolic link to `target` (taken as written)."""

    target: str


def run_vantle(*args: str, cwd: str | None = None, umask: int = -1) -> Result:
    """Runs the binary with `args`; fails the test on a hang."""
    done = subprocess.run(
        [vantle_bin(), *args], cwd=cwd, capture_output=True, timeout=RUN_TIMEOUT, umask=umask
    )
    decode = lambda data: data.decode("utf-8", "surrogateescape")
    return Result(done.returncode, decode(done.stdout), decode(done.stderr).splitlines())


def make_tree(root: str, files: dict[str, bytes | str | Link | None]) -> None:
    """Creates `files` below `root`: {relative path: content}. Content is
    bytes, str (written as UTF-8, no newline conversion), a Link, or None for
    an empty folder. Parent folders are created as needed."""
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if content is None:
            os.makedirs(path, exist_ok=True)
        elif isinstance(content, Link):
            os.symlink(content.target, path)
        else:
            data = content.encode("utf-8") if isinstance(content, str) else content
            with open(path, "wb") as f:
                f.write(data)


def read_bytes(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


_module_ids = itertools.count(1)


def import_module_file(path: str):
    """Imports the generated module at `path` under a fresh name, so two
    modules with the same file name never share a cache entry."""
    name = f"vantle_e2e_module_{next(_module_ids)}"
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class VantleTestCase(unittest.TestCase):
    """A test case with a private temporary folder, removed afterwards.

    `self.root` is that folder's absolute path as the binary will report it
    (links in it resolved, so expected paths can be built with os.path.join).
    """

    maxDiff = None

    def setUp(self) -> None:
        super().setUp()
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="vantle-e2e-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def path(self, *parts: str) -> str:
        """An absolute path below the test's folder."""
        return os.path.join(self.root, *parts)

    def tree(self, files: dict[str, bytes | str | Link | None], folder: str = "w") -> str:
        """Builds `files` below the folder `folder` of the test's folder and
        returns that folder's absolute path (created even when `files` is empty)."""
        base = self.path(folder)
        os.makedirs(base, exist_ok=True)
        make_tree(base, files)
        return base

    def run_vantle(self, *args: str, cwd: str | None = None, umask: int = -1) -> Result:
        """Runs the binary, by default in the test's folder."""
        return run_vantle(*args, cwd=self.root if cwd is None else cwd, umask=umask)

    def assertRun(
        self, result: Result, status: int, stderr: list[str], stdout: str = ""
    ) -> None:
        """Checks a run's exit status, every stderr line and stdout exactly."""
        self.assertEqual(
            (status, stderr, stdout), (result.status, result.stderr, result.stdout)
        )

    def compile_tree(self, files: dict[str, bytes | str | Link | None]) -> str:
        """Builds `files`, compiles the folder and checks that every ".vt"
        file was written without a diagnostic; returns the folder."""
        folder = self.tree(files)
        sources = sum(
            1 for rel, content in files.items() if rel.endswith(".vt") and content is not None
        )
        self.assertRun(self.run_vantle(folder), 0, [summary_line(sources, 0)])
        return folder

    def read_output(self, folder: str, rel: str) -> str:
        """The text of the generated file `rel` below `folder`."""
        return read_bytes(os.path.join(folder, rel)).decode("utf-8", "surrogateescape")

    def render(self, folder: str, rel: str, **kwargs) -> str:
        """Imports the generated module `rel` below `folder` and returns
        render(**kwargs)."""
        return import_module_file(os.path.join(folder, rel)).render(**kwargs)
