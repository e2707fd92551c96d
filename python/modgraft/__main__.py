import argparse
import sys

from . import __version__, cmake_dir, include_dir, library_dir


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m modgraft")
    parser.add_argument("--version", action="version", version=__version__, help="Print the version number.")
    parser.add_argument("--include_dir", action="store_true",
                        help="Print the path to the modgraft C++ header directory.")
    parser.add_argument("--cmake_dir", action="store_true",
                        help="Print the path to the modgraft CMake package directory.")
    parser.add_argument("--library_dir", action="store_true",
                        help="Print the path to the directory that holds the libmodgraft shared library.")
    args = parser.parse_args()
    if not sys.argv[1:]:
        parser.print_help()
    if args.include_dir:
        print(include_dir())
    if args.cmake_dir:
        print(cmake_dir())
    if args.library_dir:
        print(library_dir())


if __name__ == "__main__":
    main()
