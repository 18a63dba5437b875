"""The result store under hostile conditions: links planted in the store and
processes swapping its directories. What the one writer does for every
output (saves that overlap, crash or are killed, flushes) is tested in
tests/common."""

import subprocess
import sys

import pytest

from vorlane.core import resultvault as rv

from stored_results import save_result


def files_under(directory):
    return {path: path.read_bytes() for path in directory.rglob("*") if path.is_file()}


def entries(directory):
    return sorted(path.name for path in directory.iterdir())


# ---------------------------------------------------------------------------
# Planted links


@pytest.fixture(params=["type directory", "result file"])
def planted(request, root, tmp_path):
    """A store holding one result of its own and, through a link, one result
    whose file lies outside it. Returns (link, outside record)."""
    save_result(component_name="own")
    outside_record = save_result(component_name="elsewhere", simulation_type="femwell")
    outside = tmp_path / "outside"
    if request.param == "type directory":
        link = root / "femwell"
        link.rename(outside)
        link.symlink_to(outside)
    else:
        link = root / "femwell" / f"elsewhere_{outside_record.simulation_id}.json"
        outside.mkdir()
        link.rename(outside / link.name)
        link.symlink_to(outside / link.name)
    return link, outside_record


def test_listing_and_clear_skip_what_a_link_reaches(planted, tmp_path):
    link, _ = planted
    before = files_under(tmp_path / "outside")
    assert [record.component_name for record in rv.list_simulation_results()] == ["own"]
    assert rv.list_simulation_results(simulation_type="femwell") == []
    assert rv.clear_simulation_results() == 1
    assert files_under(tmp_path / "outside") == before and link.is_symlink()


@pytest.mark.parametrize(
    "operation",
    [
        lambda record: rv.load_simulation_result(record.simulation_id),
        lambda record: rv.delete_simulation_result(record.simulation_id),
        lambda record: save_result(component_name="elsewhere", simulation_type="femwell", new=True),
    ],
    ids=["load", "delete", "save"],
)
def test_save_load_and_delete_refuse_a_link_by_name(planted, tmp_path, operation):
    link, outside_record = planted
    before = files_under(tmp_path / "outside")
    with pytest.raises(ValueError, match="symbolic link") as raised:
        operation(outside_record)
    assert str(link) in str(raised.value)
    assert files_under(tmp_path / "outside") == before and link.is_symlink()


@pytest.mark.parametrize("links_first", [True, False], ids=["linked copy listed first", "linked copy listed last"])
def test_a_result_beside_a_linked_copy_is_the_one_found_and_cleared(root, tmp_path, monkeypatch, links_first):
    record = save_result()
    outside = tmp_path / "outside"
    outside.mkdir()
    copy = outside / f"mzi_{record.simulation_id}.json"
    copy.write_bytes((root / "sax" / copy.name).read_bytes())
    (root / "linked").symlink_to(outside)

    class Listed(type(root)):
        """Paths whose directory listings put links first, or last."""

        def iterdir(self):
            return iter(sorted(super().iterdir(), key=lambda path: (path.is_symlink() != links_first, path.name)))

    monkeypatch.setattr(rv, "Path", Listed)
    assert rv._find_simulation_file(record.simulation_id) == root / "sax" / copy.name
    assert rv.load_simulation_result(record.simulation_id).simulation_id == record.simulation_id
    assert rv.clear_simulation_results() == 1
    assert entries(root / "sax") == [] and copy.exists()


def outside_copy(root, tmp_path, record):
    """A directory outside the store holding a file of the record's name, with another record in it."""
    outside = tmp_path / "outside"
    outside.mkdir()
    name = f"mzi_{record.simulation_id}.json"
    data = (root / "sax" / name).read_bytes().replace(b'"factory"', b'"outside"')
    (outside / name).write_bytes(data)
    return outside / name


@pytest.mark.parametrize("operation", ["load", "delete"])
def test_a_type_directory_swapped_for_a_link_after_the_search(root, tmp_path, monkeypatch, operation):
    record = save_result()
    outside = outside_copy(root, tmp_path, record)
    before = outside.read_bytes()
    found = rv._find_simulation_file(record.simulation_id)

    class Swapping(type(root)):
        """The found path; asked whether it exists, another process has just
        swapped its type directory for a link to a directory elsewhere."""

        def exists(self, **options):
            (root / "sax").rename(root / "sax.moved")
            (root / "sax").symlink_to(outside.parent)
            return super().exists(**options)

    monkeypatch.setattr(rv, "_find_simulation_file", lambda simulation_id: Swapping(found))
    try:
        result = getattr(rv, f"{operation}_simulation_result")(record.simulation_id)
    except ValueError as refused:
        assert "symbolic link" in str(refused)
    else:
        assert result == (record if operation == "load" else True)
    assert outside.read_bytes() == before


SWAP_THE_TYPE_DIRECTORY = """
import os, sys, time
root, outside, stop = sys.argv[1:]
real, moved = os.path.join(root, "sax"), os.path.join(root, "sax.moved")
deadline = time.monotonic() + 120
while not os.path.exists(stop) and time.monotonic() < deadline:
    os.rename(real, moved)
    os.symlink(outside, real)
    os.unlink(real)
    os.rename(moved, real)
"""


def test_a_process_swapping_a_type_directory_never_makes_load_or_delete_reach_outside(root, tmp_path):
    record = save_result()
    copy = outside_copy(root, tmp_path, record)
    outside = copy.parent
    data = (root / "sax" / copy.name).read_bytes()
    identifiers = [f"{n:016x}" for n in range(300)]
    for simulation_id in identifiers:
        (root / "sax" / f"mzi_{simulation_id}.json").write_bytes(data)
        (outside / f"mzi_{simulation_id}.json").write_bytes(copy.read_bytes())
    before = files_under(outside)
    stop = tmp_path / "stop"
    racer = subprocess.Popen([sys.executable, "-c", SWAP_THE_TYPE_DIRECTORY, root, outside, stop])
    read = []
    try:
        for operation in [rv.load_simulation_result] * 3 + [rv.delete_simulation_result]:
            for simulation_id in identifiers:
                try:
                    result = operation(simulation_id)
                except (ValueError, OSError):  # refused, or gone in the swap
                    continue
                if result not in (None, False, True):
                    read.append(result.factory_name)
    finally:
        stop.touch()
        racer.wait(60)
    assert set(read) <= {"factory"}
    assert files_under(outside) == before


@pytest.mark.parametrize("operation", [rv.load_simulation_result, rv.delete_simulation_result])
def test_a_found_file_outside_the_root_is_refused(root, tmp_path, monkeypatch, operation):
    record = save_result()
    stray = tmp_path / "elsewhere" / "sax" / f"mzi_{record.simulation_id}.json"
    stray.parent.mkdir(parents=True)
    stray.write_bytes((root / "sax" / stray.name).read_bytes())
    monkeypatch.setattr(rv, "_find_simulation_file", lambda simulation_id: stray)
    with pytest.raises(ValueError, match="outside the store") as raised:
        operation(record.simulation_id)
    assert str(stray) in str(raised.value) and stray.exists()
