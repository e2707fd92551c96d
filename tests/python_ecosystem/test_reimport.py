"""The installed example imported again in one process, as test runners and reloaders
do: every module of the new import is complete, whether the old modules are still
referenced or were collected."""

import sys

import pytest

REIMPORT = """
    import gc, json, sys, warnings
    KEEP_OLD = {keep_old}

    def state():
        import geometry, geometry.mesh
        return geometry, {{
            "distance": geometry.distance(0, 0, 3, 4) == 5.0,
            "io round trip": geometry.io.dumps(geometry.shapes.parse("square 3")) == "square 3",
            "mesh": geometry.mesh.grid_triangles(2, 3) == 12,
            "__path__": geometry.__path__ == [geometry.__file__.rsplit("/", 1)[0], "<modgraft:geometry>"],
            "submodules registered": all(
                sys.modules["geometry." + name] is getattr(geometry, name) for name in ["shapes", "io", "mesh"]),
            "classes": [name for name in ["Circle", "Square"] if hasattr(geometry.shapes, name)],
        }}

    old, _ = state()
    old = [old, old.shapes, old.io, old.mesh] if KEEP_OLD else []
    for name in [name for name in sys.modules if name.split(".")[0] == "geometry"]:
        del sys.modules[name]
    gc.collect()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        new, result = state()
    result["new objects"] = all(module is not gone for module in [new, new.shapes, new.io, new.mesh] for gone in old)
    result["warnings"] = sorted({{f"{{w.category.__name__}}: {{str(w.message).strip()}}" for w in caught}})
    print(json.dumps(result))
"""

COMPLETE = {"distance": True, "io round trip": True, "mesh": True, "__path__": True,
            "submodules registered": True, "new objects": True}


def test_a_reimport_after_the_old_modules_were_collected_is_complete(run_python):
    assert run_python(REIMPORT.format(keep_old=False)) == {
        **COMPLETE, "classes": ["Circle", "Square"], "warnings": []}


def test_a_reimport_beside_the_old_modules_is_complete_but_for_nanobinds_classes(run_python):
    # nanobind registers a C++ class once per process: while the old class is alive,
    # binding it again warns and leaves the new module without it. The same package
    # written with hand-written def_submodule gives exactly this; every function and
    # submodule is there all the same.
    assert run_python(REIMPORT.format(keep_old=True)) == {
        **COMPLETE, "classes": [],
        "warnings": ["RuntimeWarning: nanobind: type 'Circle' was already registered!",
                     "RuntimeWarning: nanobind: type 'Square' was already registered!"]}


def test_two_in_process_pytest_runs_both_pass(pytester):
    # Each run imports the package afresh: pytester removes what a run imported from
    # sys.modules, while the run's records keep the old modules alive.
    for name in [name for name in sys.modules if name.split(".")[0] == "geometry"]:
        del sys.modules[name]
    pytester.makepyfile(test_geometry="""
        import geometry.shapes

        def test_the_package_is_complete():
            import geometry, geometry.mesh
            assert geometry.distance(0, 0, 3, 4) == 5.0
            assert geometry.io.dumps(geometry.shapes.parse("square 3")) == "square 3"
            assert geometry.mesh.grid_triangles(2, 3) == 12
    """)
    for _ in range(2):
        pytester.runpytest_inprocess("-p", "no:cacheprovider", "-W", "ignore::RuntimeWarning").assert_outcomes(passed=1)


# After a first import, whose modules are then dropped and collected, the package module
# is made again without running __init__.py, and the two extension modules are loaded
# in the order given, as an application importing one of them directly would.
REIMPORT_IN_ORDER = """
    import gc, importlib, importlib.util, json, sys
    import geometry
    for name in [name for name in sys.modules if name.split(".")[0] == "geometry"]:
        del sys.modules[name]
    del geometry
    gc.collect()
    sys.modules["geometry"] = importlib.util.module_from_spec(importlib.util.find_spec("geometry"))
    first, second = {order!r}
    importlib.import_module("geometry." + first)
    import geometry
    shapes_after_first = geometry.shapes
    importlib.import_module("geometry." + second)
    print(json.dumps({{
        "shapes": sorted(n for n in vars(geometry.shapes) if not n.startswith("_")),
        "same shapes module": geometry.shapes is shapes_after_first,
        "round trip": geometry.io.dumps(geometry.shapes.parse("circle 2")),
        "distance": geometry.distance(0, 0, 0, 2),
    }}))
"""


@pytest.mark.parametrize("order", [("_core", "_io"), ("_io", "_core")], ids=["core first", "io first"])
def test_a_reimport_is_complete_in_either_order_of_the_extension_modules(run_python, order):
    assert run_python(REIMPORT_IN_ORDER.format(order=order)) == {
        "shapes": ["Circle", "Square", "parse"], "same shapes module": True, "round trip": "circle 2",
        "distance": 2.0}
