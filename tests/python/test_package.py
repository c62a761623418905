"""python/pyproject.toml: the metadata agrees with the package it builds."""

import tomllib
import unittest
from pathlib import Path

import vantle

ROOT = Path(vantle.__file__).parent.parent


class TestPackage(unittest.TestCase):
    def setUp(self) -> None:
        with open(ROOT / "pyproject.toml", "rb") as f:
            self.config = tomllib.load(f)

    def test_project_metadata(self) -> None:
        project = self.config["project"]
        self.assertEqual(
            ("vantle", vantle.__version__, "MIT", ">=3.12", []),
            (project["name"], project["version"], project["license"], project["requires-python"],
             project["dependencies"]),
        )

    def test_shipped_files_exist(self) -> None:
        project, setuptools = self.config["project"], self.config["tool"]["setuptools"]
        files = [project["readme"], *project["license-files"]]
        files += [f"vantle/{name}" for name in setuptools["package-data"]["vantle"]]
        for name in files:
            with self.subTest(name):
                self.assertTrue((ROOT / name).is_file())
        self.assertEqual(["vantle"], setuptools["packages"])
