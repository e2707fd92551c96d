"""The module tree of this process as plain data and as text: what `python -m modgraft tree`
prints and modgraft.tree() returns. Reads the tree through modgraft._tree, which only
looks, and the interpreter's module table; changes neither."""

import os
import sys
import types

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any


# The real dict of a module, whatever its class or its module-level __getattr__ says.
_module_dict: "Callable[[object], dict[str, object]]" = vars(types.ModuleType)["__dict__"].__get__


_ABSENT = object()


def _is_module(value: object) -> bool:
    # By the type's own MRO: isinstance() would ask the object's __class__.
    return types.ModuleType in type(value).__mro__


def _own_name(module: object) -> str | None:
    name = _module_dict(module).get("__name__") if _is_module(module) else None
    return name if type(name) is str else None


def _holds(value: object) -> str:
    """What an attribute holds, told without running any of its code."""
    if _is_module(value):
        name = _own_name(value)
        return f"the module {name!r}" if name is not None else "a module without a name"
    return f"an object of type {type(value).__qualname__!r}"


def _live_module(name: str, parent: str | None, attribute: str) -> "dict[str, Any]":
    """The module the node stands for: its sys.modules entry, and the parent module's
    attribute of the node's name: "same" (the entry itself), "other" (another object than
    the entry), "present" (there is no entry), "absent", or None without a parent module.
    "foreign" describes an attribute that is not the submodule (no module of the name the
    submodule has), or is None. Only module dicts are read: no attribute hook runs."""
    entry = sys.modules.get(name)
    live: "dict[str, Any]" = {"in_sys_modules": entry is not None, "parent_attribute": None, "foreign": None}
    parent_module = sys.modules.get(parent) if parent is not None else None
    if _is_module(parent_module):
        value = _module_dict(parent_module).get(attribute, _ABSENT)
        if value is _ABSENT:
            live["parent_attribute"] = "absent"
        elif entry is None:
            live["parent_attribute"] = "present"
        else:
            live["parent_attribute"] = "same" if value is entry else "other"
        parent_name = _own_name(parent_module)
        expected = f"{parent_name}.{attribute}" if parent_name else attribute
        if value is not _ABSENT and _own_name(value) != expected:
            live["foreign"] = _holds(value)
    return live


def _flags(node: "dict[str, Any]") -> list[str]:
    flags = []
    name = node["name"]
    live = node["module"]["in_sys_modules"] or node["module"]["parent_attribute"] not in (None, "absent")
    if node["shared_object"] == "yes":
        if not live:
            flags.append(f"shared-object child never imported: its own module loads it; run `import {name}`")
    elif not node["applied"] and not live and node["failure"] is None and not any(
            callback["invoked"] for callback in node["callbacks"]):
        if node["parent"] is None:
            flags.append("registered but never applied: no extension module's init has applied it")
        else:
            flags.append(f"registered but never applied: no pass over {node['parent']} has reached it; import the "
                         f"module that registers it before {node['parent']}, or apply {node['parent']} again")
    foreign = node["module"]["foreign"]
    if foreign is not None and node["shared_object"] != "yes":
        flags.append(f"{node['parent']}.{node['segment']} holds {foreign}, not this submodule: a pass over "
                     f"{node['parent']} fails rather than bind into it; rename the child or the attribute")
    failure = node["failure"]
    if failure is not None:
        lost = ", ".join(_callback_label(node, position) for position in failure["lost"]) or "none"
        flags.append(f"{_callback_label(node, failure['thrown'])} threw in pass {failure['pass']} of this node; "
                     f"callbacks lost with it: {lost}")
    return flags


def _callback_label(node: "dict[str, Any]", position: int) -> str:
    """A callback as a reader finds it in the source: its registration's name and where it
    was made, or its position and the file that holds its code."""
    # The callbacks were read just before the failure record: one registered in between
    # may be missing from them.
    callback = node["callbacks"][position] if position < len(node["callbacks"]) else {}
    registration = callback.get("registration")
    if registration is not None:
        where = f"{registration['file']}:{registration['line']}"
        if registration["function"] and registration["function"] != registration["name"]:
            where += f" in {registration['function']}"
        return f"callback '{registration['name']}' ({where})" if registration["name"] else f"callback at {where}"
    file = callback.get("file")
    origin = f" (from {os.path.basename(file)})" if file else ""
    return f"callback #{position + 1}{origin}"


def tree() -> "dict[str, Any]":
    """The process's module tree as plain data:

    - "libraries": the files of the copies of libmodgraft loaded into the process (those
      that carry its note), sorted;
    - "flags": what concerns the whole process (two copies of the library);
    - "nodes": every node below the root, depth first in name order, each a dict with
      "name" (the full name), "segment" (its own), "parent" (the parent's full name, or
      None at the top), "depth", "package" and "shared_object" ("yes", "no" or
      "unset"), "applied", "callbacks" (a list of {"invoked", "file", "registration"} in
      registration order, "registration" None or {"name", "after", "file", "line",
      "function"}), "failure" (None, or {"pass", "thrown", "lost"} with callback positions),
      "lazy" ("none", "node" or "subtree", as declared), "materialisation" ("none",
      "deferred", "materialised" or "failed") and "materialisation_failure" (None or
      "<type>: <message>"),
      "module" ({"in_sys_modules", "parent_attribute", "foreign"}, the attribute "same"
      as the sys.modules entry, "other", "present" without an entry, "absent", or None
      without a parent module; "foreign" what the attribute holds when it is not the
      submodule, else None) and "flags".
    """
    from . import _tree

    libraries = sorted(set(_tree.library_copies()))
    flags = []
    if len(libraries) > 1:
        flags.append("libmodgraft is loaded twice: " + ", ".join(libraries) +
                     "; extension modules on different copies build module trees of their own. Keep the copy that "
                     "modgraft's own package loads: import modgraft first in every package's __init__.py, repair "
                     "wheels with auditwheel repair --exclude 'libmodgraft.so.*', and build packages for PyPI with "
                     "find_package(modgraft) against the modgraft wheel rather than add_subdirectory")
    nodes = _tree.nodes()
    # The full names of the current node's ancestors, by depth: segments may hold dots.
    ancestors: list[str] = []
    for node in nodes:
        del ancestors[node["depth"]:]
        node["parent"] = ancestors[-1] if ancestors else None
        node["module"] = _live_module(node["name"], node["parent"], node["segment"])
        node["flags"] = _flags(node)
        ancestors.append(node["name"])
    return {"libraries": libraries, "flags": flags, "nodes": nodes}


def _describe(node: "dict[str, Any]") -> str:
    kind = []
    if node["package"] != "no":
        kind.append("package" if node["package"] == "yes" else "package unset")
    if node["shared_object"] != "no":
        kind.append("shared object" if node["shared_object"] == "yes" else "shared object unset")
    callbacks = node["callbacks"]
    run = sum(callback["invoked"] for callback in callbacks)
    # Each registering file by its module name: geometry/_core.cpython-313-....so as _core.
    files = dict.fromkeys(os.path.basename(callback["file"]).split(".")[0] for callback in callbacks
                          if callback["file"])
    origin = f" from {', '.join(files)}" if files else ""
    state = "applied" if node["applied"] else "pending"
    if node["materialisation"] == "deferred":
        state = "lazy, not materialised"
    elif node["materialisation"] == "materialised":
        state = "lazy, materialised"
    elif node["materialisation"] == "failed":
        state = f"lazy, materialisation failed ({node['materialisation_failure']})"
    parts = [", ".join(kind) or "module", state,
             f"callbacks run {run}/{len(callbacks)}{origin}"]
    module = node["module"]
    if module["in_sys_modules"]:
        live = "live in sys.modules"
        parent = node["parent"]
        if module["parent_attribute"] == "same":
            live += f", attribute of {parent}"
        elif module["parent_attribute"] == "other":
            live += f", but {parent}.{node['segment']} is another object"
        elif module["parent_attribute"] == "absent":
            live += f", not an attribute of {parent}"
        parts.append(live)
    elif module["parent_attribute"] == "present":
        parts.append(f"not in sys.modules, attribute of {node['parent']}")
    else:
        parts.append("no live module")
    return f"{node['name']}: " + "; ".join(parts)


def format_tree(data: "dict[str, Any]") -> str:
    """The text that `python -m modgraft tree` prints for tree()'s data."""
    lines = [f"libmodgraft: {', '.join(data['libraries']) or 'not mapped'}"]
    lines += [f"! {flag}" for flag in data["flags"]]
    if not data["nodes"]:
        lines.append("(no module registered)")
    for node in data["nodes"]:
        indent = "  " * node["depth"]
        lines.append(indent + _describe(node))
        lines += [f"{indent}  ! {flag}" for flag in node["flags"]]
    return "\n".join(lines)
