"""Reads the reference lists of python/README.md, so that tests can check
that every filter, test and member is documented."""

import re
from pathlib import Path

import vantle

README = Path(vantle.__file__).parent.parent / "README.md"


def documented(section: str) -> set[str]:
    """The names of the `- \\`name...\\`` entries under the heading `### section`."""
    text = README.read_text(encoding="utf-8")
    match = re.search(rf"(?ms)^### {re.escape(section)}\n(.*?)(?=^#)", text + "\n#")
    if match is None:
        raise AssertionError(f"README.md has no section {section!r}")
    return set(re.findall(r"(?m)^- `(\w+)", match.group(1)))
