"""The failure sites of extension/traceback.hpp held to the listing of the module's lines, varnik_standin/baseline.py.

The C++ table is written by hand; the listing names each line's sites in a
comment.  Every site of the table must be named on the line the table gives
it, and that line must be one where its function can fail: the first line of
a statement of the method it names (its def line for the argument binding),
or of a statement at the top level of the module or of the class body (line 1
for the module as a whole).  The check is tried on copies with one fault in
either file too: a check that cannot fail proves nothing.
"""

import ast
import re
from pathlib import Path
from typing import Dict, List, Optional, Set, Tuple

import pytest

from varnik_standin.listing import LINE, PATH, read_sites
from varnik_standin.recording import INIT_NAME, MODULE_NAME

HEADER = (Path(__file__).resolve().parents[2] / "extension" / "traceback.hpp").read_text()
LISTING = Path(PATH).read_text(encoding="utf-8")

#: A site of the table: its name, the function its entries carry (None for
#: the site without an entry) and its line.
TableSite = Tuple[str, Optional[str], int]


def table_sites(header: str) -> List[TableSite]:
    """The sites of the header's PELM_FAILURE_SITES table, in its order."""
    functions = dict(re.findall(r'constexpr const char\* (\w+) = "([^"]*)";', header))
    functions["nullptr"] = None  # type: ignore[assignment]
    return [(name, functions[function], int(line))
            for name, function, line in re.findall(r"\bX\((\w+), (\w+), (\d+)\)", header)]


def statement_lines(body: List[ast.stmt]) -> Set[int]:
    """The first lines of the statements of ``body``, nested ones included."""
    lines = set()
    for statement in body:
        lines.add(statement.lineno)
        for field in ("body", "orelse", "finalbody"):
            lines |= statement_lines(getattr(statement, field, []))
        for handler in getattr(statement, "handlers", []):
            lines |= statement_lines(handler.body)
    return lines


def failing_lines(listing: str) -> Dict[str, Set[int]]:
    """For each function of the module's entries, the lines of the listing where it can fail."""
    tree = ast.parse(listing)
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Pelm"]
    top = {1} | {statement.lineno for statement in tree.body} | {statement.lineno for statement in cls.body}
    places = {INIT_NAME: top}
    for method in cls.body:
        if isinstance(method, ast.FunctionDef):
            places["%s.Pelm.%s" % (MODULE_NAME, method.name)] = {method.lineno} | statement_lines(method.body)
    return places


def disagreements(header: str, listing_path: str) -> List[str]:
    """Where the header's table and the listing at ``listing_path`` disagree."""
    listing = Path(listing_path).read_text(encoding="utf-8")
    named = read_sites(listing_path)
    places = failing_lines(listing)
    table = table_sites(header)
    out = []
    for name, function, line in table:
        if function is None:
            if name in named:
                out.append("%s has no entry, yet the listing names it on line %d" % (name, named[name]))
            continue
        if name not in named:
            out.append("%s (line %d) is named nowhere in the listing" % (name, line))
        elif named[name] != line:
            out.append("%s is at line %d in the table, at line %d in the listing" % (name, line, named[name]))
        if function not in places:
            out.append("%s: the listing has no function %s" % (name, function))
        elif line not in places[function]:
            out.append("%s: %s cannot fail at line %d: %r" % (name, function, line, listing.splitlines()[line - 1]))
    out += ["%s is named in the listing (line %d) but not in the table" % (name, named[name])
            for name in sorted(set(named) - {site[0] for site in table})]
    seen = {}  # type: Dict[Tuple[Optional[str], int], str]
    for name, function, line in table:
        if (function, line) in seen:
            out.append("%s and %s share function and line %d" % (seen[function, line], name, line))
        seen[function, line] = name
    return out


def test_the_table_is_the_listings() -> None:
    table = table_sites(HEADER)
    assert len(table) > 30 and table[0] == ("none", None, 0)
    assert {function for _, function, _ in table} == {None, INIT_NAME, MODULE_NAME + ".Pelm.run_wrapper_method",
                                                      MODULE_NAME + ".Pelm._raspi_cmd_method"}
    assert disagreements(HEADER, PATH) == []


def header_with(site: str, line: int) -> str:
    changed, count = re.subn(r"\bX\(%s, (\w+), \d+\)" % site, r"X(%s, \g<1>, %d)" % (site, line), HEADER)
    assert count == 1, site
    return changed


def moved(site: str, to: str) -> str:
    """The listing with the name of ``site`` moved onto the comment of site ``to``."""
    text, count = re.subn(r"(# site:[^\n]*) %s\b" % site, r"\g<1>", LISTING)
    text, again = re.subn(r"(# site:[^\n]*\b%s\b)" % to, r"\g<1> %s" % site, text)
    assert count == 1 and again == 1, (site, to)
    return text


DEF = LINE["raspi_cmd_def"]
#: (what is wrong, the header, the listing's text, a part of the disagreement found)
FAULTS = [
    ("a site's line changed", header_with("raspi_cmd_run", LINE["raspi_cmd_run_params"]), LISTING,
     "raspi_cmd_run is at line %d in the table, at line %d in the listing"
     % (LINE["raspi_cmd_run_params"], LINE["raspi_cmd_run"])),
    ("a line added to the listing", HEADER, LISTING.replace("        _command_path =", "\n        _command_path =", 1),
     "raspi_cmd_delete_file is at line %d in the table, at line %d in the listing"
     % (LINE["raspi_cmd_delete_file"], LINE["raspi_cmd_delete_file"] + 1)),
    ("a site at a line of a comment", header_with("raspi_cmd_def", DEF + 1),
     re.sub(r" raspi_cmd_def\n(.*)\n", r"\n\g<1>  # site: raspi_cmd_def\n", LISTING, count=1),
     "_raspi_cmd_method cannot fail at line %d" % (DEF + 1)),
    ("a site in another method", header_with("run_wrapper_can", LINE["raspi_cmd_run"]),
     moved("run_wrapper_can", "raspi_cmd_run"), "run_wrapper_method cannot fail at line %d" % LINE["raspi_cmd_run"]),
    ("a method's site at the top level", header_with("run_wrapper_def", LINE["class_statement"]),
     moved("run_wrapper_def", "class_statement"),
     "run_wrapper_method cannot fail at line %d" % LINE["class_statement"]),
    ("a site named nowhere", HEADER, LISTING.replace("  # site: raspi_cmd_split", "", 1),
     "raspi_cmd_split (line %d) is named nowhere in the listing" % LINE["raspi_cmd_split"]),
    ("a site the table lacks", HEADER,
     LISTING.replace("# site: raspi_cmd_split", "# site: raspi_cmd_split raspi_cmd_extra", 1),
     "raspi_cmd_extra is named in the listing (line %d) but not in the table" % LINE["raspi_cmd_split"]),
    ("a function the listing lacks", HEADER.replace(".Pelm._raspi_cmd_method\"", ".Pelm._raspi_command\"", 1), LISTING,
     "the listing has no function varnik.host.service.pelm.Pelm._raspi_command"),
    ("two sites of one code object", header_with("raspi_cmd_create_file", LINE["raspi_cmd_delete_file"]),
     moved("raspi_cmd_create_file", "raspi_cmd_delete_file"),
     "raspi_cmd_delete_file and raspi_cmd_create_file share function and line %d" % LINE["raspi_cmd_delete_file"]),
    ("a site without entry named", HEADER,
     LISTING.replace("# site: raspi_cmd_split", "# site: raspi_cmd_split none", 1),
     "none has no entry, yet the listing names it on line %d" % LINE["raspi_cmd_split"]),
]


@pytest.mark.parametrize("header, listing, found", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_a_fault_in_either_file_is_found(tmp_path: Path, header: str, listing: str, found: str) -> None:
    assert listing != LISTING or header != HEADER
    path = tmp_path / "baseline.py"
    path.write_text(listing, encoding="utf-8")
    seen = disagreements(header, str(path))
    assert any(found in text for text in seen), seen


def test_a_site_named_twice_is_refused(tmp_path: Path) -> None:
    path = tmp_path / "baseline.py"
    path.write_text(LISTING.replace("# site: raspi_cmd_split", "# site: raspi_cmd_split raspi_cmd_run", 1),
                    encoding="utf-8")
    lines = (LINE["raspi_cmd_run"], LINE["raspi_cmd_split"])
    with pytest.raises(ValueError, match="site raspi_cmd_run is named on lines %d and %d" % lines):
        read_sites(str(path))
