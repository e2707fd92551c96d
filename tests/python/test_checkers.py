"""The checkers on packages that work only by chance: check_order() on callbacks that work
only in the order they were registered (a class whose base class a later-run callback
would bind, a property bound before the class that it returns), and check_lazy() on an
eager property whose type only a lazy module binds. Runs the package's checker modules,
as built beside the library, in fresh interpreters."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

MODULE_DIR = os.environ["MODGRAFT_TEST_MODULE_DIR"]
PACKAGE_SOURCE = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "python", "modgraft")

INIT = """
import sys
import modgraft_testbed as tb

for suffix, callback, name, after in {registrations!r}:
    tb.register_ordered("{package}" + suffix, callback, name="{package}." + name,
                        after=["{package}." + needed for needed in after])
for suffix in {lazy!r}:
    tb.declare_lazy("{package}" + suffix)
{before}
failed = tb.apply("{package}", sys.modules[__name__])
if failed:
    raise ImportError(failed[1])
{extra}
"""


@pytest.fixture
def checker(tmp_path):
    """A package `modgraft` of the checker's modules and the built _tree, and a function
    that writes a package of the registrations given and runs check_order() on it."""
    with open(os.path.join(MODULE_DIR, "tree_view_dir.txt")) as where:
        built = where.read().strip()
    package = tmp_path / "modgraft"
    package.mkdir()
    (package / "__init__.py").write_text("")
    for name in ["_tree_report.py", "_packages.py", "_check_lazy.py", "_check_order.py", "_signatures.py", "_lazy.py"]:
        (package / name).symlink_to(os.path.abspath(os.path.join(PACKAGE_SOURCE, name)))
    [tree] = [name for name in os.listdir(built) if name.startswith("_tree.")]
    (package / tree).symlink_to(os.path.join(built, tree))

    def check(checker_name, name, registrations, lazy=(), before="", extra=""):
        (tmp_path / name).mkdir()
        (tmp_path / name / "__init__.py").write_text(INIT.format(package=name, registrations=registrations,
                                                                 lazy=list(lazy), before=before, extra=extra))
        script = textwrap.dedent(f"""
            import json
            from modgraft._{checker_name} import {checker_name}
            checked = {checker_name}({name!r}, timeout=60)
            print(json.dumps([checked[1], [f._asdict() for f in checked.failures],
                              [h._asdict() for h in checked.hazards], str(checked),
                              getattr(checked, "eager_failure", None)]))
        """)
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(tmp_path), MODULE_DIR])}
        result = subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path, capture_output=True,
                                text=True, timeout=300)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)

    return check


def test_a_base_class_and_a_return_type_bound_in_time_only_by_chance_are_named(checker):
    callbacks, failures, hazards, text, _ = checker("check_order", "chancepkg", [
        ("", "bind_square_maker", "maker", []), ("", "bind_shape", "shape", []), ("", "bind_square", "square", [])])

    assert callbacks == 3
    [failure] = failures
    assert failure["callback"].startswith("'chancepkg.square' (") and "testbed.cpp:" in failure["callback"]
    assert failure["after"] == ["chancepkg.shape"] and failure["needs"][0].startswith("'chancepkg.shape'")
    [hazard] = hazards
    assert (hazard["where"], hazard["after"]) == (["chancepkg.Factory.square"], ["chancepkg.square"])
    assert hazard["cpp_names"][0].endswith("::Square") and hazard["callback"].startswith("'chancepkg.maker'")
    assert '.after("chancepkg.shape")' in text and '.after("chancepkg.square")' in text


def test_a_package_that_fails_in_its_plain_order_gets_what_each_callback_needs(checker):
    # Registered in the order that fails: the class before its base, the property's
    # class before the class it returns.
    callbacks, failures, hazards, text, _ = checker("check_order", "plainfailpkg", [
        ("", "bind_square", "square", []), ("", "bind_square_maker", "maker", []), ("", "bind_shape", "shape", [])])

    assert callbacks == 3
    [failure] = failures
    assert (failure["trial"], failure["after"]) == ("the plain order", ["plainfailpkg.shape"])
    assert failure["callback"].startswith("'plainfailpkg.square'")
    [hazard] = hazards
    assert (hazard["where"], hazard["after"]) == (["plainfailpkg.Factory.square"], ["plainfailpkg.square"])


def test_declared_order_leaves_nothing_to_report(checker):
    callbacks, failures, hazards, text, _ = checker("check_order", "declaredpkg", [
        ("", "bind_square_maker", "maker", ["square"]), ("", "bind_shape", "shape", []),
        ("", "bind_square", "square", ["shape"])])

    assert (callbacks, failures, hazards) == (3, [], [])
    assert text == "declaredpkg: each of its 3 callbacks works in every order tried"


def test_an_eager_property_whose_type_only_a_lazy_module_binds_is_named_with_that_module(checker):
    modules, failures, hazards, text, _ = checker("check_lazy", "hazardpkg", [
        ("", "bind_square_maker", "maker", []), (".shapes", "bind_shape", "shape", []),
        (".shapes", "bind_square", "square", [])], lazy=[".shapes"])

    assert (modules, failures) == (["hazardpkg.shapes"], [])
    [hazard] = hazards
    assert (hazard["where"], hazard["module"], hazard["owner"]) == ("hazardpkg.Factory.square", "hazardpkg.shapes",
                                                                    None)
    assert hazard["cpp_name"].endswith("::Square")
    assert "only the lazy module hazardpkg.shapes binds" in text and "keep hazardpkg.shapes eager" in text


def test_check_lazy_imports_the_package_with_the_eager_switch_too(checker):
    """A package that binds lazily but fails with MODGRAFT_EAGER=1, as stub generators and
    documentation tools run it, is reported; one whose dependencies are declared passes."""
    # Declared once the package is applied: in time for a first use, too late for the switch.
    modules, failures, hazards, text, eager = checker("check_lazy", "switchpkg", [
        (".a_square", "bind_square", "square", []), (".z_shape", "bind_shape", "shape", [])],
        lazy=[".a_square", ".z_shape"], extra='tb.declare_lazy("switchpkg.a_square", False, ["switchpkg.z_shape"])')
    assert (modules, failures, hazards) == (["switchpkg.a_square", "switchpkg.z_shape"], [], [])
    assert eager.startswith("nanobind aborted: ") and "Square" in eager
    assert text == f"switchpkg cannot be imported with MODGRAFT_EAGER=1: {eager}"

    *_, text, eager = checker("check_lazy", "declaredswitchpkg", [
        (".a_square", "bind_square", "square", []), (".z_shape", "bind_shape", "shape", [])],
        lazy=[".a_square", ".z_shape"],
        before='tb.declare_lazy("declaredswitchpkg.a_square", False, ["declaredswitchpkg.z_shape"])')
    assert eager is None and text == "declaredswitchpkg: each of its 2 lazy modules binds alone"
