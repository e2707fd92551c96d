"""The hierarchy that geometry's extension modules build, reached through every form of
import, and the one module tree that they share."""

import pytest

# Each statement binds `found` to a module of the hierarchy or to a class defined in one.
IMPORT_FORMS = {
    "import submodule": ("import geometry.shapes as found", "geometry.shapes"),
    "from submodule import name": ("from geometry.shapes import Circle as found", "geometry.shapes"),
    "importlib": ("import importlib; found = importlib.import_module('geometry.io')", "geometry.io"),
    "import shared-object child": ("import geometry.mesh as found", "geometry.mesh"),
    "from package import submodule": ("from geometry import shapes as found", "geometry.shapes"),
}


@pytest.mark.parametrize(("statement", "module_name"), IMPORT_FORMS.values(), ids=IMPORT_FORMS.keys())
def test_import_form(run_python, statement, module_name):
    result = run_python(f"""
        {statement}
        import json, sys, types
        module = found if isinstance(found, types.ModuleType) else sys.modules[found.__module__]
        attribute = getattr(sys.modules["geometry"], module.__name__.rpartition(".")[2])
        print(json.dumps([module.__name__, sys.modules[module.__name__] is module, attribute is module]))
    """)
    assert result == [module_name, True, True]


def test_package_contents():
    import geometry
    import geometry.mesh

    assert geometry.distance(0, 0, 3, 4) == 5.0
    # The package's directory, then the entry by which its created submodules are found.
    assert geometry.__path__ == [geometry.__file__.rsplit("/", 1)[0], "<modgraft:geometry>"]
    assert geometry.io.dumps(geometry.shapes.parse("square 3")) == "square 3"
    assert geometry.mesh.grid_triangles(2, 3) == 12
    # The shared-object child is the extension module file, not a module made by modgraft.
    assert geometry.mesh.__file__.endswith(".so")
    assert not hasattr(geometry.shapes, "__file__")


# Sets up the package module without running __init__.py, then loads the two extension
# modules in the order given, as an application importing one of them directly would.
IN_ORDER = """
    import importlib, importlib.util, json, sys
    located = importlib.util.find_spec("geometry")
    sys.modules["geometry"] = importlib.util.module_from_spec(located)
    first, second = {order!r}
    importlib.import_module("geometry." + first)
    import geometry
    shapes_after_first = id(geometry.shapes)
    importlib.import_module("geometry." + second)
    import geometry.mesh
    print(json.dumps({{
        "shapes": sorted(n for n in vars(geometry.shapes) if not n.startswith("_")),
        "same_shapes_module": id(geometry.shapes) == shapes_after_first,
        "round_trip": geometry.io.dumps(geometry.shapes.parse("circle 2")),
        "distance": geometry.distance(0, 0, 0, 2),
        "nodes": [geometry._core._geometry_node, geometry._io._geometry_node, geometry.mesh._geometry_node],
        "libraries": sorted({{line.split()[-1] for line in open("/proc/self/maps") if "libmodgraft" in line}}),
    }}))
"""


@pytest.mark.parametrize("order", [("_core", "_io"), ("_io", "_core")], ids=["core first", "io first"])
def test_extension_modules_in_either_order(run_python, order):
    result = run_python(IN_ORDER.format(order=order))
    assert result["shapes"] == ["Circle", "Square", "parse"]
    assert result["same_shapes_module"], "the second extension module replaced geometry.shapes"
    assert result["round_trip"] == "circle 2"
    assert result["distance"] == 2.0
    assert len(set(result["nodes"])) == 1, f"extension modules see different trees: {result['nodes']}"
    assert len(result["libraries"]) == 1 and "/modgraft/lib/" in result["libraries"][0], result["libraries"]


# Thread 1 runs the first `import geometry` and is held just before it loads the extension
# module whose pass creates geometry.shapes; thread 2 imports from geometry.shapes then.
THREADED_FIRST_IMPORT = """
import json, sys, threading, time

about_to_load = threading.Event()
first_thread = []

def hold_before_core(event, arguments):
    if event == "import" and arguments[0] == "geometry._core" and threading.get_ident() in first_thread:
        about_to_load.set()
        time.sleep(0.3)

sys.addaudithook(hold_before_core)
seen = {}

def first():
    first_thread.append(threading.get_ident())
    import geometry

def second():
    about_to_load.wait(30)
    try:
        from geometry.shapes import Circle
        seen["circle"] = Circle(2.0).area() > 12
    except ImportError as error:
        seen["error"] = f"{type(error).__name__}: {error}"

threads = [threading.Thread(target=first), threading.Thread(target=second)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(60)
print(json.dumps(seen))
"""


def test_a_submodule_imported_while_another_thread_runs_the_first_import_of_the_package(run_python):
    # Thread 2 waits for the package's import, then gets the created submodule.
    assert run_python(THREADED_FIRST_IMPORT) == {"circle": True}
