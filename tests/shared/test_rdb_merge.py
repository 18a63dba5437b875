"""Report-database merge, checked against ElementTree doing the same merge step by step."""

import xml.etree.ElementTree as ET

import klayout.db as kdb
import klayout.rdb as rdb
import pytest

from vorlane.core import shared
from vorlane.core.shared import merge_rdb_strings

SECTION_PATHS = (".//cells", ".//categories", ".//items")


def library_merge(*xml_strings):
    """The merge written directly on ElementTree: the expected result."""
    root = ET.fromstring(xml_strings[0])
    sections = [root.find(path) for path in SECTION_PATHS]
    keys = [set(), set()]
    for kind in (0, 1):
        if sections[kind] is not None:
            keys[kind].update(ET.tostring(entry) for entry in sections[kind])
    for text in xml_strings[1:]:
        further = ET.fromstring(text)
        entries = [list(section) if section is not None else [] for section in map(further.find, SECTION_PATHS)]
        for kind in (0, 1):
            for entry in entries[kind]:
                key = ET.tostring(entry)
                if key in keys[kind]:
                    continue
                keys[kind].add(key)
                if sections[kind] is not None:
                    sections[kind].append(entry)
        if sections[2] is not None:
            for entry in entries[2]:
                sections[2].append(entry)
    return ET.tostring(root, encoding="utf-8").decode("utf-8")


def report(tmp_path, name, cells, categories, items):
    """A report database written by KLayout: `items` are (cell, category, box) triples."""
    db = rdb.ReportDatabase(name)
    made_cells = {cell: db.create_cell(cell) for cell in cells}
    made_categories = {}
    for category, description in categories:
        made_categories[category] = db.create_category(category)
        made_categories[category].description = description
    for cell, category, box in items:
        item = db.create_item(made_cells[cell].rdb_id(), made_categories[category].rdb_id())
        item.add_value(kdb.DBox(*box))
    path = tmp_path / f"{name}.lyrdb"
    db.save(str(path))
    return path.read_text(encoding="utf-8")


def counts(text):
    root = ET.fromstring(text)
    return tuple(len(root.find(path)) for path in SECTION_PATHS)


@pytest.fixture
def drc(tmp_path):
    return report(tmp_path, "drc", ["TOP", "mzi"], [("width", "Minimum width"), ("space", "Minimum space")],
                  [("TOP", "width", (0, 0, 1, 1)), ("mzi", "space", (0, 0, 2, 2))])  # fmt: skip


@pytest.fixture
def lvs(tmp_path):
    return report(tmp_path, "lvs", ["mzi", "ring"], [("nets", "Net mismatch ü"), ("width", "Minimum width")],
                  [("ring", "nets", (1, 1, 2, 2)), ("mzi", "width", (0, 0, 3, 3)), ("mzi", "nets", (0, 0, 1, 1))])  # fmt: skip


def test_one_text_is_reserialised(drc):
    merged = merge_rdb_strings(drc)
    assert drc.startswith("<?xml") and merged.startswith("<report-database>")
    assert merged == library_merge(drc) == ET.tostring(ET.fromstring(drc), encoding="utf-8").decode()


def test_two_equal_texts_hold_cells_and_categories_once_and_items_twice(drc):
    merged = merge_rdb_strings(drc, drc)
    assert merged == library_merge(drc, drc)
    assert counts(merged) == (2, 2, 4)


def test_reports_of_different_checks(drc, lvs):
    merged = merge_rdb_strings(drc, lvs, drc)
    assert merged == library_merge(drc, lvs, drc)
    # Keys are whole serialisations: "mzi" and "width" end one report's section but not
    # the other's, so their tails differ and both come again.
    assert counts(merged) == (4, 4, 7)
    assert "Net mismatch ü" in merged


def test_a_cell_differing_only_in_white_space_is_appended():
    base = "<r><cells><cell><name>A</name></cell></cells><items/></r>"
    further = "<r><cells>\n <cell><name>A</name></cell>\n</cells></r>"
    merged = merge_rdb_strings(base, further)
    assert merged == library_merge(base, further)
    assert merged == "<r><cells><cell><name>A</name></cell><cell><name>A</name></cell>\n</cells><items /></r>"


def test_repeated_entries_of_further_texts_are_added_once():
    base = "<r><categories><category>a</category></categories><cells /><items /></r>"
    twice = "<r><categories><category>b</category><category>b</category></categories></r>"
    cells = "<r><cells><cell>c</cell></cells></r>"
    merged = merge_rdb_strings(base, twice, cells, cells)
    assert merged == library_merge(base, twice, cells, cells)
    assert merged == ("<r><categories><category>a</category><category>b</category></categories>"
                      "<cells><cell>c</cell></cells><items /></r>")  # fmt: skip


def test_the_first_text_keeps_its_own_duplicates():
    base = "<r><cells><cell>a</cell><cell>a</cell></cells></r>"
    assert merge_rdb_strings(base, base) == base


def test_a_section_the_first_text_lacks_receives_nothing(drc, lvs):
    without_items = "<report-database><categories></categories><cells>\n</cells></report-database>"
    merged = merge_rdb_strings(without_items, drc, lvs)
    assert merged == library_merge(without_items, drc, lvs)
    assert "<items" not in merged
    root = ET.fromstring(merged)
    assert (len(root.find(".//cells")), len(root.find(".//categories"))) == (4, 4)


def test_a_further_text_without_sections_changes_nothing(drc):
    assert merge_rdb_strings(drc, "<other><thing>1</thing></other>") == merge_rdb_strings(drc)


def test_non_ascii_text_comes_back_unescaped(tmp_path):
    text = report(tmp_path, "unicode", ["TOP"], [("größe", "Mindestgröße ✓ 😀")], [("TOP", "größe", (0, 0, 1, 1))])
    merged = merge_rdb_strings(text, text)
    assert "Mindestgröße ✓ 😀" in merged and "&#" not in merged
    assert merged == library_merge(text, text)


def test_a_text_that_does_not_parse_raises_the_library_error(drc):
    broken = "<report-database><cells><cell></cells></report-database>"
    with pytest.raises(ET.ParseError) as expected:
        ET.fromstring(broken)
    for texts in [(broken,), (drc, broken), (drc, drc, broken, drc)]:
        with pytest.raises(ET.ParseError) as raised:
            merge_rdb_strings(*texts)
        assert str(raised.value) == str(expected.value) and raised.value.position == expected.value.position


def test_call_shape():
    with pytest.raises(IndexError, match="tuple index out of range"):
        merge_rdb_strings()
    with pytest.raises(TypeError, match="unexpected keyword argument 'xml_strings'"):
        merge_rdb_strings(xml_strings="<r/>")


# Documents that exercise the corners of reading and writing XML. Each is
# merged with itself and with a plain report both ways, and must give what
# ElementTree gives. The first ones are read by the merge itself, the others
# (namespaces, document types and the like) are handed to ElementTree.
READ_DOCUMENTS = {
    "declaration and comments": '<?xml version="1.0" encoding="utf-8"?>\n<!-- top -->\n<r><!--c--><cells>'
    "<cell>x<!-- in -->y</cell></cells></r>\n<!-- end -->\n",
    "standalone declaration": "<?xml version='1.0' standalone='yes' ?><r><items><item/></items></r>",
    "latin-1 declaration": '<?xml version="1.0" encoding="ISO-8859-1"?><r><cells><cell>é</cell></cells></r>',
    "processing instructions": "<?pi before?><r><?keep this?><cells><?x?><cell>a<?y z?>b</cell></cells></r><?after?>",
    "entities and references": "<r><cells><cell>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#233;&#x1F600;&#13;</cell>"
    "</cells></r>",
    "greater-than and brackets": "<r><items><item>a > b ] ]] c</item></items></r>",
    "cdata": "<r><cells><cell><![CDATA[<tag> & \r\n ]]]]><![CDATA[]]></cell><cell><![CDATA[]]></cell></cells></r>",
    "line ends": "<r>\r\n<cells>\r<cell>a\r\nb\rc</cell>\r\n</cells>\r\n</r>",
    "attributes": "<r a='1' b=\"'\" c='\"' d='x\ty\nz\r\nw' e='&#9;&#10;&#13;&amp;&lt;&gt;' f = \"spaced\">"
    "<cells x='1'><cell n='&quot;q&quot;' m='&#x2603;' /></cells></r>",
    "attribute order kept": '<r><cells><cell z="1" a="2"/><cell a="2" z="1"/></cells></r>',
    "short sections": "<r><cells/><categories></categories><items /></r>",
    "sections with text only": "<r><cells>text</cells><categories>\n  </categories><items>x</items></r>",
    "nested sections": "<r><categories><category><categories><category>sub</category></categories></category>"
    "</categories><cells><cell><items><item>inner</item></items></cell></cells></r>",
    "sections inside an entry": "<r><cells><cell><categories><category>c</category></categories></cell>"
    "<items /></cells></r>",
    "root named like a section": "<cells><cell>not a section</cell><cells><cell>inner</cell></cells></cells>",
    "deep section": "<r><a><b><items><item>1</item></items></b></a><cells><cell/></cells></r>",
    "names": "<r><a.b-c_d _e='1'/><cells><cell-x/></cells></r>",
    "tab and newline in text": "<r><cells>\t<cell>\ta\n</cell>\n</cells></r>",
    "non-characters that are allowed": "<r><cells><cell>\ufdd0\ufffd\U0010ffff</cell></cells></r>",
    "end tag with space": "<r ><cells ><cell >a</cell ></cells\n></r\t>",
}

LIBRARY_DOCUMENTS = {
    "default namespace": '<r xmlns="urn:x"><cells><cell>a</cell></cells><items/></r>',
    "prefixed namespace": '<p:r xmlns:p="urn:p"><p:cells><p:cell p:a="1">a</p:cell></p:cells><cells/></p:r>',
    "document type": "<!DOCTYPE r><r><cells><cell>a</cell></cells></r>",
    "internal entity": '<!DOCTYPE r [<!ENTITY e "expanded">]><r><cells><cell>&e;</cell></cells></r>',
    "byte order mark": "\ufeff<r><items><item>1</item></items></r>",
    "version 1.1": '<?xml version="1.1"?><r><cells><cell/></cells></r>',
    "non-ascii names": "<r><cells><zelle>a</zelle><cell ä='1'/></cells></r>",
    "colon attribute": '<r><cells><cell xml:lang="en">a</cell></cells></r>',
}

PLAIN = "<report-database>\n <categories>\n  <category>c</category>\n </categories>\n <cells>\n  <cell>a</cell>\n" \
        " </cells>\n <items>\n  <item>i</item>\n </items>\n</report-database>\n"  # fmt: skip


ALL_DOCUMENTS = READ_DOCUMENTS | LIBRARY_DOCUMENTS


@pytest.mark.parametrize("document", ALL_DOCUMENTS.values(), ids=ALL_DOCUMENTS.keys())
def test_merges_as_the_library_does(document):
    for texts in [(document,), (document, document), (document, PLAIN, document), (PLAIN, document, document)]:
        assert merge_rdb_strings(*texts) == library_merge(*texts)


def test_report_databases_are_read_without_the_library(monkeypatch, drc, lvs):
    expected = {name: library_merge(PLAIN, text, text) for name, text in READ_DOCUMENTS.items()}
    expected["klayout"] = library_merge(drc, lvs)
    monkeypatch.setattr(shared, "ET", None)
    for name, text in READ_DOCUMENTS.items():
        assert merge_rdb_strings(PLAIN, text, text) == expected[name], name
    assert merge_rdb_strings(drc, lvs) == expected["klayout"]
    with pytest.raises(AttributeError):
        merge_rdb_strings(PLAIN, LIBRARY_DOCUMENTS["default namespace"])


@pytest.mark.parametrize(
    "document",
    [
        "",
        "   ",
        "<r>",
        "<r></s>",
        "<r/><r/>",
        "<r/>junk",
        "text<r/>",
        "<r>]]></r>",
        "<r>\x01</r>",
        "<r>\ufffe</r>",
        "<r>&#0;</r>",
        "<r>&#xD800;</r>",
        "<r>&#x110000;</r>",
        "<r>&#X41;</r>",
        "<r>&#65</r>",
        "<r>&nbsp;</r>",
        "<r>&</r>",
        "<r a='1' a='2'/>",
        "<r a='1'b='2'/>",
        "<r a=1/>",
        "<r a='<'/>",
        "<r a='\x02'/>",
        "<r / >",
        "<1r/>",
        "<r><!-- a -- b --></r>",
        "<r><!-- a ---></r>",
        "<r><?xml x?></r>",
        "<r><?XML x?></r>",
        "<? pi?><r/>",
        " <?xml version='1.0'?><r/>",
        "<?xml version='1.0' standalone='maybe'?><r/>",
        "<?xml encoding='utf-8'?><r/>",
        "<?xml version='1.0' encoding=?><r/>",
        "<?xml version='1.0'?>",
        "<r><![CDATA[x]]</r>",
        "<r><!ELEMENT r ANY></r>",
        "<p:r/>",
    ],
)
def test_malformed_texts_raise_as_the_library_does(document):
    with pytest.raises(ET.ParseError) as expected:
        ET.fromstring(document)
    for texts in [(document,), (PLAIN, document)]:
        with pytest.raises(ET.ParseError) as raised:
            merge_rdb_strings(*texts)
        assert str(raised.value) == str(expected.value)


def test_texts_that_are_not_str_go_to_the_library():
    assert merge_rdb_strings(PLAIN.encode(), PLAIN) == library_merge(PLAIN.encode(), PLAIN)
    with pytest.raises(TypeError):
        merge_rdb_strings(PLAIN, 42)
    lone_surrogate = "<r><cells><cell>\ud800</cell></cells></r>"
    with pytest.raises(UnicodeEncodeError):
        library_merge(lone_surrogate)
    with pytest.raises(UnicodeEncodeError):
        merge_rdb_strings(lone_surrogate)


def test_large_reports(tmp_path):
    texts = [
        report(tmp_path, f"r{n}", [f"C{n % 3}", "TOP"], [(f"cat{n % 2}", f"rule {n % 2}"), ("shared", "all")],
               [("TOP", "shared", (i, 0, i + 1, 1 + n)) for i in range(500)])
        for n in range(5)
    ]  # fmt: skip
    merged = merge_rdb_strings(*texts)
    assert merged == library_merge(*texts)
    assert counts(merged) == (4, 3, 2500)
