import argparse
import sys

from . import __version__, cmake_dir, include_dir, library_dir, pkgconfig_dir

# For type checkers only.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._check_lazy import LazyCheck
    from ._check_order import OrderCheck


def tree_command(packages: list[str]) -> int:
    from ._tree_report import format_tree, tree  # the tree view, for this command only
    from ._packages import NothingRegistered, import_package

    # Imported in the order given: a package imported before another one registers into
    # its tree is what leaves nodes unapplied. An import that fails, as one whose callback
    # threw does, is reported and the tree printed all the same: it shows what was lost.
    # A package whose import registers nothing has its extension modules imported too, and
    # one that still registers nothing fails the command.
    failed = []
    for package in packages:
        try:
            import_package(package, every_extension=False)
        except NothingRegistered as error:
            failed.append(f"! {error}")
            break
        except Exception as error:  # noqa: BLE001 - whatever the package's import raised
            failed.append(f"! import {package} failed: {type(error).__name__}: {error}")
            break
    print("\n".join([*failed, format_tree(tree())]))
    return 1 if failed else 0


def check_command(command: str, description: str, attempt: str) -> int:
    """`python -m modgraft check-lazy|check-order PACKAGE [--timeout SECONDS]`: runs the
    checker, prints what it found and exits with 1 when it found anything."""
    parser = argparse.ArgumentParser(prog=f"python -m modgraft {command}", description=description)
    parser.add_argument("package", metavar="PACKAGE", help="the package to import")
    parser.add_argument("--timeout", type=float, default=60.0, metavar="SECONDS",
                        help=f"the time each {attempt} is given (default: 60)")
    arguments = parser.parse_args(sys.argv[2:])
    # Each checker only for its own command.
    try:
        if command == "check-lazy":
            from ._check_lazy import check_lazy

            checked: "LazyCheck | OrderCheck" = check_lazy(arguments.package, arguments.timeout)
        else:
            from ._check_order import check_order

            checked = check_order(arguments.package, arguments.timeout)
    except RuntimeError as error:
        print(error, file=sys.stderr)
        return 1
    print(checked)
    return 1 if checked.failures or checked.hazards or getattr(checked, "eager_failure", None) else 0


def main() -> None:
    if sys.argv[1:2] == ["check-order"]:
        sys.exit(check_command(
            "check-order",
            "Import the package, with the extension modules its distribution lists, in fresh interpreters that run "
            "each node's callbacks in other orders than the plain one (reversed, and each callback as early as its "
            "declarations allow); name each callback that fails only in some order, the callbacks it needs first "
            "and the after() declarations to add, and each property that shows a C++ type name because of the "
            "order. Exits with 1 when it finds any.", "import"))
    if sys.argv[1:2] == ["check-lazy"]:
        sys.exit(check_command(
            "check-lazy",
            "Import the package, with the extension modules its distribution lists, in a fresh interpreter and "
            "materialise each of its lazy modules alone, in a child process of its own; for each one that cannot "
            "be bound alone (nanobind aborts, or its callbacks raise), name the lazy modules after which it binds, "
            "to declare as its dependencies. Exits with 1 when a module fails.", "materialisation"))
    if sys.argv[1:2] == ["tree"]:
        tree_parser = argparse.ArgumentParser(
            prog="python -m modgraft tree",
            description="Import the packages given, in order, then print this process's module tree: each node's "
                        "state, callbacks and live module, and what keeps a submodule from appearing.")
        tree_parser.add_argument("packages", nargs="*", metavar="PACKAGE", help="a package to import first")
        sys.exit(tree_command(tree_parser.parse_args(sys.argv[2:]).packages))
    parser = argparse.ArgumentParser(prog="python -m modgraft", epilog="python -m modgraft tree [PACKAGE ...] "
                                     "prints the module tree after importing the packages; python -m modgraft "
                                     "check-lazy PACKAGE finds the lazy modules that cannot be bound alone; "
                                     "python -m modgraft check-order PACKAGE finds the callbacks that work only in the order they "
                                     "happen to run in.")
    parser.add_argument("--version", action="version", version=__version__, help="Print the version number.")
    parser.add_argument("--include_dir", action="store_true",
                        help="Print the path to the modgraft C++ header directory.")
    parser.add_argument("--cmake_dir", action="store_true",
                        help="Print the path to the modgraft CMake package directory.")
    parser.add_argument("--library_dir", action="store_true",
                        help="Print the path to the directory that holds the libmodgraft shared library.")
    parser.add_argument("--pkgconfig_dir", action="store_true",
                        help="Print the path to the directory that holds pkg-config's modgraft.pc.")
    args = parser.parse_args()
    if not sys.argv[1:]:
        parser.print_help()
    if args.include_dir:
        print(include_dir())
    if args.cmake_dir:
        print(cmake_dir())
    if args.library_dir:
        print(library_dir())
    if args.pkgconfig_dir:
        print(pkgconfig_dir())


if __name__ == "__main__":
    main()
