"""Support package for modules compiled by vantle from .vt component templates.

Generated modules import from `vantle.runtime`, `vantle.filters` and
`vantle.tests`; the runtime names and both tables are re-exported here.
"""

from . import runtime
from .filters import FILTERS, make_filters
from .runtime import (UNDEFINED, Attrs, Loop, Undefined, UndefinedError, concat, escape, getattr_, getitem,
                      has_attr, render_attrs)
from .tests import TESTS

__version__ = "0.1.0rc1"

__all__ = ["FILTERS", "TESTS", "make_filters"]
__all__ += runtime.__all__
