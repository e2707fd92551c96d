"""Imports the geometry example, and the surveying and charting fixtures when asked, the way the
interpreter running this finds them, and checks that all their extension modules work on
one module tree, from the libmodgraft that the modgraft package loaded, read from
/proc/self/maps.

    python check_one_tree.py [--surveying] [--charting] [--mapped N] [--modgraft-in DIR]
    python check_one_tree.py --vendored-first
    python check_one_tree.py --registering-copy

The first checks one tree with N copies of the library mapped (1 unless told), the one
loaded lying under DIR when given; the second, the error of a vendored copy loaded first;
the third, the error of a later copy that only registers, at the first copy's next pass.
"""

import argparse
import importlib.util
import os
import pkgutil
import sys


def mapped_libraries():
    with open("/proc/self/maps") as maps:
        return sorted({line.split()[-1] for line in maps if "libmodgraft" in line})


def preloaded_library():
    import modgraft

    return os.path.realpath(os.path.join(modgraft.library_dir(), modgraft._LIBRARY_NAME))


def check_one_tree(with_surveying, with_charting, mapped_copies, modgraft_in):
    if with_surveying:
        # Registers geometry.units, then imports geometry, whose extension modules apply it.
        import surveying
    if with_charting:
        # Built by meson: registers geometry.charts, applied the same way.
        import charting
    import geometry
    import geometry.mesh

    assert geometry.distance(0, 0, 3, 4) == 5.0
    assert geometry.io.dumps(geometry.shapes.parse("circle 2")) == "circle 2"
    assert geometry.mesh.grid_triangles(2, 3) == 12
    nodes = {geometry._core._geometry_node, geometry._io._geometry_node, geometry.mesh._geometry_node}
    if with_surveying:
        assert abs(geometry.units.feet_to_metres(10.0) - 3.048) < 1e-12
        assert geometry.mesh.plot_area(2.0, 3.0) == 6.0
        nodes.add(surveying._survey._geometry_node)
    if with_charting:
        assert geometry.charts.bar_area(2.0, 4.0) == 8.0
        nodes.add(charting._charts._geometry_node)
    assert len(nodes) == 1, f"extension modules on different trees: {nodes}"
    # Python's own view of the package: the extension module files on its __path__.
    listed = {module.name for module in pkgutil.iter_modules(geometry.__path__)}
    assert {"_core", "_io", "mesh"} <= listed, (geometry.__path__, listed)

    mapped = mapped_libraries()
    library = preloaded_library()
    assert len(mapped) == mapped_copies and library in mapped, mapped
    if modgraft_in is not None:
        assert library.startswith(os.path.realpath(modgraft_in) + os.sep), (library, modgraft_in)
    # modgraft's own account of the process: the same files, and a flag for a second copy.
    import modgraft

    explained = modgraft.tree()
    assert explained["libraries"] == mapped, (explained["libraries"], mapped)
    expected_flags = [f"libmodgraft is loaded twice: {', '.join(mapped)}"] if mapped_copies > 1 else []
    assert [flag.split(";")[0] for flag in explained["flags"]] == expected_flags, explained["flags"]
    # The flag says what to do about it.
    assert all("import modgraft first" in flag and "--exclude" in flag for flag in explained["flags"]), explained

    print(f"one tree; libmodgraft mapped: {' '.join(mapped)}")


def check_vendored_first():
    # As from a package whose __init__.py does not import modgraft first: the package
    # module is set up without running it, and _core loads its vendored copy, the only
    # copy yet. modgraft then loads its own, on which _io, loaded next, runs.
    sys.modules["geometry"] = importlib.util.module_from_spec(importlib.util.find_spec("geometry"))
    import geometry._core  # noqa: F401

    library = preloaded_library()
    try:
        import geometry._io  # noqa: F401
    except Exception as error:  # noqa: BLE001 - whatever nanobind turns the C++ exception into
        message = str(error)
    else:
        raise AssertionError("the second copy applied without an error")
    (vendored,) = [path for path in mapped_libraries() if path != library]
    assert os.path.basename(os.path.dirname(vendored)) == "geometry.libs", vendored
    expected = f"libmodgraft is loaded twice, first from {vendored}, then from {library}: "
    assert message.startswith(expected) and "--exclude 'libmodgraft.so.*'" in message, message
    print(f"second copy refused: {message}")


def check_registering_copy():
    # As from packages that never import modgraft: geometry._core loads modgraft's library
    # by its run-time search path, the first copy, which it applies; surveying._survey then
    # loads its vendored copy and registers geometry.units (with a child) and geometry.mesh there, where no
    # pass ever looks. geometry._io's pass over the first copy reports them.
    for package in ("geometry", "surveying"):
        sys.modules[package] = importlib.util.module_from_spec(importlib.util.find_spec(package))
    import geometry._core  # noqa: F401
    import surveying._survey  # noqa: F401

    try:
        import geometry._io  # noqa: F401
    except Exception as error:  # noqa: BLE001 - whatever nanobind turns the C++ exception into
        message = str(error)
    else:
        raise AssertionError("the registrations of a second copy were lost without an error")
    mapped = mapped_libraries()
    (vendored,) = [path for path in mapped if os.path.basename(os.path.dirname(path)) == "surveying.libs"]
    (first,) = [path for path in mapped if path != vendored]
    expected = (f"libmodgraft is loaded twice, first from {first}, then from {vendored}: extension modules on the "
                "second copy registered geometry.units, geometry.units.imperial, geometry.mesh, which never reach "
                "the first copy's module tree.")
    assert message.startswith(expected) and "--exclude 'libmodgraft.so.*'" in message, message
    print(f"registrations of a second copy reported: {message}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--surveying", action="store_true", help="import the surveying fixture first")
    parser.add_argument("--charting", action="store_true", help="import the meson-built charting fixture first")
    parser.add_argument("--mapped", type=int, default=1, help="copies of libmodgraft expected in the maps")
    parser.add_argument("--modgraft-in", help="the directory that the loaded libmodgraft must lie in")
    parser.add_argument("--vendored-first", action="store_true", help="load a vendored copy before modgraft")
    parser.add_argument("--registering-copy", action="store_true", help="register into a copy loaded second")
    args = parser.parse_args()
    if args.vendored_first:
        check_vendored_first()
    elif args.registering_copy:
        check_registering_copy()
    else:
        check_one_tree(args.surveying, args.charting, args.mapped, args.modgraft_in)


if __name__ == "__main__":
    main()
