"""The active PDK, never-failing calls and the report merge, against plain Python.

Prints times (best of several repeats) and the ratios the project tracks:
- a call through a try_func wrapper / a direct call of a trivial function;
- a plain-Python get_pdk doing the same steps / get_pdk() (a peer figure: both
  are three calls into Python);
- a plain-Python merge of ten reports of 10,000 items / merge_rdb_strings.
"""

import functools
import os.path
import tempfile
import timeit
import xml.etree.ElementTree as ET
from pathlib import Path

import klayout.db as kdb
import klayout.rdb as rdb

from vorlane import settings
from vorlane.core import pdk, shared

REPEAT = 7
DEMO = Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "pdks" / "projects" / "demo"


def best_ns(stmt, namespace, number):
    return min(timeit.repeat(stmt, globals=namespace, number=number, repeat=REPEAT)) / number * 1e9


# ---------------------------------------------------------------------------
# Plain-Python versions of the same work


def python_try_func(func=None, /, *, default=None, default_factory=None):
    if func is None:
        return functools.partial(python_try_func, default=default, default_factory=default_factory)

    @functools.wraps(func)
    def new_func(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except Exception as e:
            shared.log().debug(f"Error executing {func.__name__!r}: {e}")
            return default_factory() if default_factory is not None else default

    return new_func


def python_get_pdk():
    pdk.get_base_pdk()
    active = pdk._get_pdk()
    active.activate()
    pdk.log().debug(f"Activated PDK: {active.name}")
    return active


def python_merge(*xml_strings):
    root = ET.fromstring(xml_strings[0])
    sections = [root.find(path) for path in (".//cells", ".//categories", ".//items")]
    keys = [set(), set()]
    for kind in (0, 1):
        if sections[kind] is not None:
            keys[kind].update(ET.tostring(entry) for entry in sections[kind])
    for text in xml_strings[1:]:
        further = ET.fromstring(text)
        found = [further.find(path) for path in (".//cells", ".//categories", ".//items")]
        entries = [list(section) if section is not None else [] for section in found]
        for kind in (0, 1):
            for entry in entries[kind]:
                key = ET.tostring(entry)
                if key not in keys[kind]:
                    keys[kind].add(key)
                    if sections[kind] is not None:
                        sections[kind].append(entry)
        if sections[2] is not None:
            for entry in entries[2]:
                sections[2].append(entry)
    return ET.tostring(root, encoding="utf-8").decode("utf-8")


def trivial(x):
    return x


def make_reports(directory, count=10, items=10_000):
    texts = []
    for n in range(count):
        db = rdb.ReportDatabase(f"check {n}")
        cells = [db.create_cell(name) for name in ("TOP", f"block_{n % 4}", "mzi")]
        categories = [db.create_category(name) for name in ("width", "space", f"rule_{n}")]
        for i in range(items):
            item = db.create_item(cells[i % 3].rdb_id(), categories[i % 3].rdb_id())
            item.add_value(kdb.DBox(i, n, i + 1, n + 2))
        path = Path(directory) / f"check_{n}.lyrdb"
        db.save(str(path))
        texts.append(path.read_text(encoding="utf-8"))
    return texts


def main():
    figures = {}

    wrapped = shared.try_func(trivial)
    python_wrapped = python_try_func(trivial)
    ns = {"f": trivial, "w": wrapped, "pw": python_wrapped, "join": os.path.join, "wjoin": shared.try_func(os.path.join)}
    figures["direct call f(1)"] = best_ns("f(1)", ns, 1_000_000)
    figures["try_func wrapper call"] = best_ns("w(1)", ns, 1_000_000)
    figures["Python try_func wrapper call"] = best_ns("pw(1)", ns, 1_000_000)
    figures["direct call os.path.join"] = best_ns("join('a', 'b')", ns, 1_000_000)
    figures["try_func wrapper os.path.join"] = best_ns("wjoin('a', 'b')", ns, 1_000_000)

    settings.configure(DEMO)
    assert pdk.get_pdk() is python_get_pdk()
    ns = {"get_pdk": pdk.get_pdk, "python_get_pdk": python_get_pdk}
    figures["get_pdk()"] = best_ns("get_pdk()", ns, 200_000)
    figures["Python get_pdk()"] = best_ns("python_get_pdk()", ns, 200_000)

    with tempfile.TemporaryDirectory() as directory:
        texts = make_reports(directory)
    assert shared.merge_rdb_strings(*texts) == python_merge(*texts)
    ns = {"merge": shared.merge_rdb_strings, "python_merge": python_merge, "texts": texts}
    figures["merge_rdb_strings (10 x 10,000 items)"] = best_ns("merge(*texts)", ns, 1)
    figures["Python merge (10 x 10,000 items)"] = best_ns("python_merge(*texts)", ns, 1)

    for label, value in figures.items():
        unit, scale = ("ms", 1e-6) if value > 1e6 else ("ns", 1.0)
        print(f"{label:40s} {value * scale:10.1f} {unit}")
    print()
    print(f"try_func wrapper / direct call (trivial)   {figures['try_func wrapper call'] / figures['direct call f(1)']:6.2f}x  (goal <= 1.3)")
    print(f"try_func wrapper / direct (os.path.join)   {figures['try_func wrapper os.path.join'] / figures['direct call os.path.join']:6.2f}x")
    print(f"Python wrapper / try_func wrapper          {figures['Python try_func wrapper call'] / figures['try_func wrapper call']:6.2f}x")
    print(f"Python get_pdk / get_pdk                   {figures['Python get_pdk()'] / figures['get_pdk()']:6.2f}x")
    print(f"Python merge / merge_rdb_strings           {figures['Python merge (10 x 10,000 items)'] / figures['merge_rdb_strings (10 x 10,000 items)']:6.2f}x  (goal >= 1)")


if __name__ == "__main__":
    main()
