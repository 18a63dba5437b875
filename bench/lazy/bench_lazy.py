"""Loaded lazy placeholders against direct use and a plain-Python placeholder.

Prints nanoseconds per operation (best of several repeats) and the ratios
the project tracks:
- attribute access through a loaded LazyModule / direct module access;
- plain-Python placeholder access / LazyModule access (how much faster we are);
- a call through a loaded LazyCallable / a direct call.
"""

import importlib
import json
import os.path
import sys
import timeit

from vorlane.core import lazy

NUMBER = 1_000_000
REPEAT = 7


class PythonLazyModule:
    """The same semantics as LazyModule, written in Python for comparison."""

    def __init__(self, module_name):
        self.module_name = module_name
        self._module = None
        self._delayed_attrs = {}

    def unlazy(self):
        if self._module is not None:
            return self._module
        self._module = importlib.import_module(self.module_name)
        return self._module

    def __getattr__(self, item):
        return getattr(self.unlazy(), item)


def trivial(x):
    return x


def best_ns(stmt, namespace):
    times = timeit.repeat(stmt, globals=namespace, number=NUMBER, repeat=REPEAT)
    return min(times) / NUMBER * 1e9


def main():
    placeholder = lazy.lazy_module("json")
    placeholder.dumps
    python_placeholder = PythonLazyModule("json")
    python_placeholder.dumps
    sys.modules[__name__].trivial = trivial
    lazy_trivial = lazy.lazy_callable(__name__, "trivial")
    lazy_trivial(1)
    lazy_join = lazy.lazy_callable("os.path", "join")
    lazy_join("a", "b")

    ns = {"json": json, "p": placeholder, "q": python_placeholder, "f": trivial, "lf": lazy_trivial,
          "join": os.path.join, "ljoin": lazy_join}
    figures = {
        "direct attribute": best_ns("json.dumps", ns),
        "LazyModule attribute": best_ns("p.dumps", ns),
        "Python placeholder attribute": best_ns("q.dumps", ns),
        "direct call f(1)": best_ns("f(1)", ns),
        "LazyCallable call f(1)": best_ns("lf(1)", ns),
        "direct call os.path.join": best_ns("join('a', 'b')", ns),
        "LazyCallable call os.path.join": best_ns("ljoin('a', 'b')", ns),
    }
    for label, value in figures.items():
        print(f"{label:34s} {value:8.1f} ns")
    print()
    print(f"LazyModule / direct attribute          {figures['LazyModule attribute'] / figures['direct attribute']:6.2f}x")
    print(f"Python placeholder / LazyModule        {figures['Python placeholder attribute'] / figures['LazyModule attribute']:6.2f}x")
    print(f"LazyCallable / direct call (trivial)   {figures['LazyCallable call f(1)'] / figures['direct call f(1)']:6.2f}x")
    print(f"LazyCallable / direct call (join)      {figures['LazyCallable call os.path.join'] / figures['direct call os.path.join']:6.2f}x")


if __name__ == "__main__":
    main()
