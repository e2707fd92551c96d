"""modgraft.tree() over modules that fight back: it reads module dicts only, so no
attribute hook runs and no import happens, whatever an attribute holds; it flags an
attribute that is not its node's submodule; and it names only copies of the library.
Runs the package's view modules, as built beside the library, in a fresh interpreter."""

import glob
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

MODULE_DIR = os.environ["MODGRAFT_TEST_MODULE_DIR"]
SOURCE = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "python", "modgraft", "_tree_report.py")


@pytest.fixture
def view_package(tmp_path):
    """A package `modgraft` of the view's two modules: _tree_report.py and the built _tree."""
    with open(os.path.join(MODULE_DIR, "tree_view_dir.txt")) as where:
        built = where.read().strip()
    package = tmp_path / "modgraft"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "_tree_report.py").symlink_to(os.path.abspath(SOURCE))
    (package / "_packages.py").symlink_to(os.path.join(os.path.dirname(os.path.abspath(SOURCE)), "_packages.py"))
    [tree] = [name for name in os.listdir(built) if name.startswith("_tree.")]
    (package / tree).symlink_to(os.path.join(built, tree))
    return tmp_path


SCRIPT = """
import ctypes, json, sys, types
import modgraft_testbed as tb
import modgraft._tree
from modgraft._tree_report import format_tree, tree

hooks_ran = []

class Hostile:
    def __getattribute__(self, name):
        hooks_ran.append(name)
        raise RuntimeError("no attribute of mine may be read")
    def __eq__(self, other):
        hooks_ran.append("__eq__")
        raise RuntimeError("nor compared")
    __hash__ = None

def lazy_import(name):
    hooks_ran.append(name)
    import decimal
    raise AttributeError(name)

package = types.ModuleType("viewpkg")
package.__getattr__ = lazy_import
package.io = types.ModuleType("io")           # a module-level `import io`
package.hostile = Hostile()
package.good = types.ModuleType("viewpkg.good")
sys.modules["viewpkg"] = package
for child in ["io", "hostile", "good", "lazy"]:
    tb.register(f"viewpkg.{child}")
# A loaded object that has the library's name, but is no copy of it.
ctypes.CDLL(sys.argv[1])

before = set(sys.modules)
data = tree()
text = format_tree(data)
nodes = {node["name"]: node for node in data["nodes"] if node["name"].startswith("viewpkg")}
print(json.dumps({
    "hooks_ran": hooks_ran,
    "imported": sorted(set(sys.modules) - before),
    "libraries": data["libraries"],
    "flags": {name: node["flags"] for name, node in nodes.items()},
    "text_mentions_io": "viewpkg.io holds the module 'io', not this submodule" in text,
}))
"""


def test_the_view_reads_dicts_only_and_flags_attributes_that_are_not_the_submodule(view_package, tmp_path):
    # Any loadable object without initialisers of its own will do: a standard extension
    # module's file under the library's name. Which modules are files varies (Debian's
    # CPython 3.15 has _bisect built in), so it is the first one in the directory.
    impostor = tmp_path / "libmodgraft_impostor.so"
    shutil.copyfile(sorted(glob.glob(os.path.join(sysconfig.get_config_var("DESTSHARED"), "*.so")))[0], impostor)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(view_package), MODULE_DIR])}
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), str(impostor)], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)

    assert seen["hooks_ran"] == [] and seen["imported"] == []
    [library] = seen["libraries"]
    assert os.path.basename(library).startswith("libmodgraft.so") and "impostor" not in library
    flags = seen["flags"]
    assert flags["viewpkg.io"] == [
        "viewpkg.io holds the module 'io', not this submodule: a pass over viewpkg fails rather than bind into it; "
        "rename the child or the attribute"]
    assert flags["viewpkg.hostile"][0].startswith("viewpkg.hostile holds an object of type 'Hostile', not this")
    assert not any("holds" in flag for flag in flags["viewpkg.good"] + flags["viewpkg.lazy"])
    assert seen["text_mentions_io"]


FAILED_INIT_SCRIPT = """
import types
import modgraft_testbed as tb
from modgraft._tree_report import format_tree

tb.register_ordered("failpkg", "record0", name="failpkg.first")
tb.register_ordered("failpkg", "record1", name="failpkg.waits", after=["failpkg.kid"])
tb.register("failpkg", "record2")
tb.register_ordered("failpkg.kid", "throws", name="failpkg.kid")
print(tb.apply("failpkg", types.ModuleType("failpkg"))[:2])
print(format_tree({"libraries": [], "flags": [], "nodes": __import__("modgraft._tree_report").
                   _tree_report.tree()["nodes"]}))
"""


def test_a_failed_init_is_told_by_the_registrations_that_threw_not_as_never_applied(view_package):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(view_package), MODULE_DIR])}
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(FAILED_INIT_SCRIPT)], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    text = result.stdout

    assert "('invalid_argument', 'callback failed')" in text
    assert "never applied" not in text
    # The waiting callback of failpkg, named with where it was registered; the plain one by
    # its position.
    assert ("! callback 'failpkg.waits' (" in text and "testbed.cpp:" in text and
            "threw in pass 1 of this node; callbacks lost with it: callback #3" in text)
    assert "! callback 'failpkg.kid' (" in text


PACKAGES_SCRIPT = """
import json, sys
from modgraft._packages import NothingRegistered, import_package

outcome = {}
for package, every in [("twinpkg", False), ("emptypkg", False)]:
    try:
        outcome[package] = import_package(package, every)
    except NothingRegistered as error:
        outcome[package] = str(error)
print(json.dumps(outcome))
"""


def installed(site, package, source, files):
    """`package` as an installed distribution in `site`: its directory (a link to
    `source`) and a record listing `files`."""
    (site / package).symlink_to(source)
    info = site / f"{package}-1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {package}\nVersion: 1.0\n")
    (info / "RECORD").write_text("".join(f"{package}/{name},,\n" for name in files))


def test_a_package_whose_init_imports_no_extension_is_checked_through_its_distribution(view_package, tmp_path):
    # twinpkg's __init__.py imports neither of its two extension modules; emptypkg has none.
    site = tmp_path / "site"
    site.mkdir()
    twinpkg = os.path.join(MODULE_DIR, "twinpkg_root", "twinpkg")
    installed(site, "twinpkg", twinpkg, ["__init__.py", *sorted(n for n in os.listdir(twinpkg) if n.endswith(".so"))])
    (tmp_path / "emptypkg").mkdir()
    (tmp_path / "emptypkg" / "__init__.py").write_text("")
    installed(site, "emptypkg", tmp_path / "emptypkg", ["__init__.py"])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(view_package), str(site), MODULE_DIR])}
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(PACKAGES_SCRIPT)], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)

    assert outcome["twinpkg"] == ["twinpkg", "twinpkg._first", "twinpkg._second"]
    assert outcome["emptypkg"].startswith("nothing is registered below emptypkg: imported emptypkg; no installed")
