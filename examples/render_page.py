"""Renders the example home page to standard output.

Run after `vantle examples` (as `make run` does), with the support package on
the path: PYTHONPATH=python tools/python examples/render_page.py
"""
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def load(relative):
    path = os.path.join(HERE, relative)
    spec = importlib.util.spec_from_file_location("page", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Product:
    def __init__(self, name, tags=(), visible=True):
        self.name, self.tags, self.visible = name, list(tags), visible


home = load("pages/home.py")
print(home.render(
    site={"name": "Vantle Shop"},
    user={"name": "Ada"},
    products=[Product("tea kettle", ["kitchen", "steel"]), Product("hidden item", visible=False),
              Product("reading lamp"), Product("desk chair", ["office"])],
    menu=[{"label": "Shop", "children": [{"label": "Kitchen", "children": []},
                                         {"label": "Office", "children": []}]},
          {"label": "About", "children": []}],
))
print("CSS:", ", ".join(home.CSS))
print("JS:", ", ".join(home.JS))
