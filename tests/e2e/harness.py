"""Shared helpers for the end-to-end tests of the vantle binary.

A test builds a throw-away folder tree, runs the binary on it and checks what
the user sees: the exact stderr lines, stdout, the exit status, the written
modules, and what those modules render.

Environment (CTest sets both):
  VANTLE_BIN         the vantle binary to run
  VANTLE_PYTHONPATH  the folder holding the `vantle` support package that
                     generated modules import
Optional:
  VANTLE_PYTHON312   a Python 3.12 interpreter (else python3.12 on PATH, else
                     pyenv's 3.12); every run's written modules are
                     byte-compiled with it, since generated code must load on
                     the oldest Python it supports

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
import glob
import importlib.util
import itertools
import os
import shutil
import stat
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


# The binary under test is built with the sanitizers (CTest says so): it
# needs more address space, and runs on the process's own stack.
SANITIZED = os.environ.get("VANTLE_SANITIZED") == "1"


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
    """Runs the binary with `args`; fails the test on a hang, and when a
    module the run wrote does not compile under Python 3.12."""
    folders = folder_args(args, cwd)
    before = module_states(folders)
    done = subprocess.run(
        [vantle_bin(), *args], cwd=cwd, capture_output=True, timeout=RUN_TIMEOUT, umask=umask
    )
    written = [path for path, state in module_states(folders).items() if before.get(path) != state]
    check_modules_compile(written)
    decode = lambda data: data.decode("utf-8", "surrogateescape")
    return Result(done.returncode, decode(done.stdout), decode(done.stderr).splitlines())


# --- Generated modules must load under Python 3.12 ---------------------------

# The oldest Python that generated modules support.
OLDEST_PYTHON = (3, 12)

_python312: str | None = None


def _is_oldest_python(candidate: str) -> bool:
    probe = f"import sys; sys.exit(sys.version_info[:2] != {OLDEST_PYTHON!r})"
    try:
        done = subprocess.run(
            [candidate, "-I", "-S", "-c", probe], capture_output=True, timeout=RUN_TIMEOUT
        )
    except OSError:
        return False
    return done.returncode == 0


def _pyenv_root() -> str:
    try:
        done = subprocess.run(
            ["pyenv", "root"], capture_output=True, text=True, timeout=RUN_TIMEOUT
        )
        if done.returncode == 0 and done.stdout.strip():
            return done.stdout.strip()
    except OSError:
        pass
    return os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")


def python312() -> str:
    """A Python 3.12 interpreter: $VANTLE_PYTHON312, else python3.12 on PATH,
    else pyenv's installed 3.12. Raises when there is none: the check is
    never skipped."""
    global _python312
    if _python312 is not None:
        return _python312
    pinned = os.environ.get("VANTLE_PYTHON312", "")
    if pinned:
        if not _is_oldest_python(pinned):
            raise RuntimeError(f"VANTLE_PYTHON312={pinned} is not a Python 3.12")
        _python312 = pinned
        return pinned
    candidates = [shutil.which("python3.12") or ""]
    pattern = os.path.join(_pyenv_root(), "versions", "3.12*", "bin", "python3")
    candidates += sorted(glob.glob(pattern))
    for candidate in candidates:
        if candidate and _is_oldest_python(candidate):
            _python312 = candidate
            return candidate
    raise RuntimeError(
        "no Python 3.12 found to check generated modules; set VANTLE_PYTHON312 to one"
    )


def folder_args(args: tuple[str, ...], cwd: str | None) -> list[str]:
    """The arguments of a run that name folders, as absolute paths."""
    base = os.getcwd() if cwd is None else cwd
    folders = [os.path.join(base, arg) for arg in args if arg and not arg.startswith("-")]
    return [folder for folder in folders if os.path.isdir(folder)]


def module_states(folders: list[str]) -> dict[str, tuple[int, int, int, int, int]]:
    """Every regular ".py" file below `folders` (links followed, each real
    folder once), by real path: inode, size, change and modification times
    and a digest of the bytes, so that a rewrite is seen even within one
    tick of the file-system clock."""
    states: dict[str, tuple[int, int, int, int, int]] = {}
    seen: set[str] = set()
    for folder in folders:
        for dirpath, dirnames, filenames in os.walk(folder, followlinks=True):
            real = os.path.realpath(dirpath)
            if real in seen:
                dirnames.clear()
                continue
            seen.add(real)
            for name in filenames:
                if not name.endswith(".py"):
                    continue
                path = os.path.realpath(os.path.join(dirpath, name))
                try:
                    info = os.stat(path)
                    if not stat.S_ISREG(info.st_mode):
                        continue  # never open a FIFO or a device
                    digest = hash(read_bytes(path))
                except OSError:
                    continue
                states[path] = (
                    info.st_ino, info.st_size, info.st_ctime_ns, info.st_mtime_ns, digest
                )
    return states


# Runs in the Python 3.12 interpreter: reads NUL-separated paths from stdin,
# compiles each (no bytecode is written) and prints one line per failure.
_COMPILE_CHECK = """
import os, sys
failed = 0
for path in sys.stdin.buffer.read().split(b"\\0"):
    name = os.fsdecode(path)
    try:
        with open(path, "rb") as f:
            compile(f.read(), name, "exec", dont_inherit=True)
    except Exception as e:
        failed += 1
        print(f"{name}:{getattr(e, 'lineno', '?')}: {type(e).__name__}: {e}")
sys.exit(1 if failed else 0)
"""


def check_modules_compile(paths: list[str]) -> None:
    """Byte-compiles `paths` with one Python 3.12 process; raises
    AssertionError listing every module that does not compile."""
    if not paths:
        return
    done = subprocess.run(
        [python312(), "-I", "-S", "-c", _COMPILE_CHECK],
        input=b"\0".join(os.fsencode(path) for path in sorted(paths)),
        capture_output=True,
        timeout=RUN_TIMEOUT,
    )
    if done.returncode != 0:
        report = (done.stdout + done.stderr).decode("utf-8", "replace")
        raise AssertionError("generated modules do not compile under Python 3.12:\n" + report)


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
