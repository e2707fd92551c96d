"""The C++ type names in what nanobind wrote for a package's functions and properties: a
type that is not bound when nanobind renders a signature appears under its C++ name
(`-> gemmi::cif::Document`) rather than its Python one. The order and lazy-module checkers
read them."""

import re
import sys
from collections.abc import Iterable, Iterator

# A qualified C++ name: segments joined by "::", an anonymous namespace among them, and
# template arguments after the last.
CPP_NAME = re.compile(r"\b[A-Za-z_]\w*(?:::(?:\(anonymous namespace\)|[A-Za-z_]\w*))+(?:<[^<>()]*>)?")


def cpp_names(modules: Iterable[str], written: bool) -> Iterator[tuple[str, str, str, str]]:
    """(where, module, top-level name, C++ name) for each C++ name in the signatures of the
    functions, methods and properties of the modules named (those in sys.modules). With
    `written`, a property's docstring, which nanobind writes as it binds it; else what its
    accessors' signatures render now, with the types bound by now."""
    for module_name in sorted(modules):
        module = sys.modules.get(module_name)
        if module is None:
            continue
        for top, value in sorted(vars(module).items()):
            members = [(f"{module_name}.{top}", value)]
            if isinstance(value, type):
                members += [(f"{module_name}.{top}.{name}", member) for name, member in sorted(vars(value).items())]
            for where, member in members:
                for cpp_name in sorted(set(CPP_NAME.findall(" ".join(_signatures(member, written))))):
                    yield where, module_name, top, cpp_name


def _signatures(value: object, written: bool) -> list[str]:
    if isinstance(value, property):
        if written:
            return [value.__doc__ or ""]
        return [text for accessor in (value.fget, value.fset) if accessor is not None
                for text in _signatures(accessor, False)]
    signature = getattr(value, "__nb_signature__", None) if callable(value) else None
    return [overload[0] if isinstance(overload, tuple) else str(overload) for overload in signature or ()]
