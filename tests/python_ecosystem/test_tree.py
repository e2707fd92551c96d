"""`python -m modgraft tree` and modgraft.tree() on the installed example and the surveying
fixture: what they say of each node, and the flags a user reads when a submodule is
missing. Each run is a fresh interpreter, outside the source tree."""

import os
import subprocess
import sys

import modgraft

LIBRARY = os.path.realpath(os.path.join(modgraft.library_dir(), modgraft._LIBRARY_NAME))


def tree_command(tmp_path, *packages):
    completed = subprocess.run([sys.executable, "-m", "modgraft", "tree", *packages], cwd=tmp_path,
                               capture_output=True, text=True)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


def test_tree_of_the_example_shows_each_node_applied_and_live(tmp_path):
    assert tree_command(tmp_path, "geometry") == f"""\
libmodgraft: {LIBRARY}
geometry: package; applied; callbacks run 1/1 from _core; live in sys.modules
  geometry.io: module; applied; callbacks run 1/1 from _io; live in sys.modules, attribute of geometry
  geometry.shapes: module; applied; callbacks run 3/3 from _core, _io; live in sys.modules, attribute of geometry
"""


def test_tree_flags_an_unapplied_node_and_a_shared_object_child_never_imported(tmp_path):
    # surveying, imported after geometry, registers geometry.units (and its child) when no pass over
    # geometry is left to apply it, and a callback for geometry.mesh, which is never imported.
    assert tree_command(tmp_path, "geometry", "surveying") == f"""\
libmodgraft: {LIBRARY}
geometry: package; pending; callbacks run 1/1 from _core; live in sys.modules
  geometry.io: module; applied; callbacks run 1/1 from _io; live in sys.modules, attribute of geometry
  geometry.mesh: shared object; pending; callbacks run 0/1 from _survey; no live module
    ! shared-object child never imported: its own module loads it; run `import geometry.mesh`
  geometry.shapes: module; applied; callbacks run 3/3 from _core, _io; live in sys.modules, attribute of geometry
  geometry.units: module; pending; callbacks run 0/1 from _survey; no live module
    ! registered but never applied: no pass over geometry has reached it; import the module that registers it \
before geometry, or apply geometry again
    geometry.units.imperial: module; pending; callbacks run 0/1 from _survey; no live module
      ! registered but never applied: no pass over geometry.units has reached it; import the module that registers \
it before geometry.units, or apply geometry.units again
"""
    # In the other order, and with geometry.mesh imported, nothing is left to flag.
    assert tree_command(tmp_path, "surveying", "geometry.mesh") == f"""\
libmodgraft: {LIBRARY}
geometry: package; pending; callbacks run 1/1 from _core; live in sys.modules
  geometry.io: module; applied; callbacks run 1/1 from _io; live in sys.modules, attribute of geometry
  geometry.mesh: shared object; applied; callbacks run 2/2 from _survey, mesh; live in sys.modules, attribute of geometry
  geometry.shapes: module; applied; callbacks run 3/3 from _core, _io; live in sys.modules, attribute of geometry
  geometry.units: module; applied; callbacks run 1/1 from _survey; live in sys.modules, attribute of geometry
    geometry.units.imperial: module; applied; callbacks run 1/1 from _survey; live in sys.modules, attribute of \
geometry.units
"""


def test_tree_data_follows_the_live_modules(run_python):
    result = run_python("""
        import json, sys
        import geometry, modgraft

        def summary():
            return {node["name"]: [node["applied"], [c["invoked"] for c in node["callbacks"]], node["module"],
                                   node["flags"]] for node in modgraft.tree()["nodes"]}

        before = summary()
        # Replaced in the package, still in sys.modules: the tree tells the two apart.
        geometry.io = object()
        del sys.modules["geometry.shapes"]
        after = summary()
        data = modgraft.tree()
        files = {c["file"] for node in data["nodes"] for c in node["callbacks"]}
        print(json.dumps([before, after, data["flags"], sorted(f.rsplit("/", 1)[-1].split(".")[0] for f in files)]))
    """)
    before, after, process_flags, files = result
    live = {"in_sys_modules": True, "parent_attribute": "same", "foreign": None}
    assert before == {
        "geometry": [True, [True], {"in_sys_modules": True, "parent_attribute": None, "foreign": None}, []],
        "geometry.io": [True, [True], live, []],
        "geometry.shapes": [True, [True, True, True], live, []],
    }
    assert after["geometry.io"][2] == {
        "in_sys_modules": True, "parent_attribute": "other", "foreign": "an object of type 'object'"}
    # The next pass over geometry would fail on it, and the tree says so.
    assert after["geometry.io"][3] == [
        "geometry.io holds an object of type 'object', not this submodule: a pass over geometry fails rather than "
        "bind into it; rename the child or the attribute"]
    assert after["geometry.shapes"][2] == {"in_sys_modules": False, "parent_attribute": "present", "foreign": None}
    # Applied once, so not flagged as never applied.
    assert after["geometry.shapes"][3] == []
    assert process_flags == [] and files == ["_core", "_io"]


def test_a_failed_import_is_reported_and_the_tree_printed_all_the_same(tmp_path):
    completed = subprocess.run([sys.executable, "-m", "modgraft", "tree", "geometry", "no_such_package", "surveying"],
                               cwd=tmp_path, capture_output=True, text=True)
    assert completed.returncode == 1, completed.stderr
    lines = completed.stdout.splitlines()
    # Stopped at the failure: surveying, after it, was not imported.
    assert lines[:2] == ["! import no_such_package failed: ModuleNotFoundError: No module named 'no_such_package'",
                         f"libmodgraft: {LIBRARY}"]
    assert [line.split(":")[0] for line in lines[2:]] == ["geometry", "  geometry.io", "  geometry.shapes"]
