"""PyInstaller's entry point into modgraft (the `pyinstaller40` group's `hook-dirs`).

The submodules that modgraft creates have no file, so PyInstaller's analysis cannot find
them: `--collect-submodules PACKAGE`, which lists them, and `--hidden-import` of one would
fail with "Hidden import ... not found". PyInstaller runs this entry point in a process of
its own; it imports the installed packages that depend on modgraft, as
`--collect-submodules` does, each in a process of its own, and writes a hook for each created submodule that tells the
analysis the module is made at run time, as the package's import makes it in the frozen
app too. The hooks go to a new directory below the user's cache directory; directories
there older than a day are removed.
"""

import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

_HOOK = """\
def pre_safe_import_module(api):
    # Made at run time by the import of its parent package.
    api.{method}(api.module_name)
"""
_STALE_AFTER_SECONDS = 24 * 3600
_IMPORT_TIMEOUT_SECONDS = 300
# Run with a package's name: imports it and its subpackages, as --collect-submodules does,
# and prints the created submodules then in sys.modules. A package that fails to import
# has nothing to freeze.
_REPORT = """\
import importlib, json, pkgutil, sys
module = importlib.import_module(sys.argv[1])
for _ in pkgutil.walk_packages(getattr(module, "__path__", []), sys.argv[1] + ".", onerror=lambda name: None):
    pass
created = {}
for name, module in list(sys.modules.items()):
    spec_type = type(getattr(module, "__spec__", None))
    if spec_type.__name__ == "SubmoduleSpec" and spec_type.__module__ == "modgraft._import_system":
        created[name] = hasattr(module, "__path__")
print(json.dumps(created))
"""


def _dependent_packages() -> list[str]:
    """The top-level packages of the installed distributions that require modgraft."""
    packages = set()
    for distribution in importlib.metadata.distributions():
        requirements = distribution.requires or []
        names = {re.split(r"[^A-Za-z0-9._-]", requirement, maxsplit=1)[0] for requirement in requirements}
        if "modgraft" not in {re.sub(r"[-_.]+", "-", name).lower() for name in names}:
            continue
        for file in distribution.files or []:
            parts = file.parts
            if len(parts) == 2 and parts[1] == "__init__.py" and parts[0].isidentifier():
                packages.add(parts[0])
    return sorted(packages)


def _created_submodules(package: str) -> dict[str, bool]:
    """Each created submodule that importing `package` and its subpackages makes, by
    name, with whether it is a package. Each package is imported in a process of its own:
    what a package creates can depend on what was imported before it (a package that
    registers into another one's tree must come first), and each alone comes first."""
    completed = subprocess.run([sys.executable, "-c", _REPORT, package], capture_output=True, text=True,
                               timeout=_IMPORT_TIMEOUT_SECONDS)
    if completed.returncode != 0:
        return {}
    found: dict[str, bool] = json.loads(completed.stdout.splitlines()[-1])
    return found


def _new_hook_directory() -> str:
    base = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "modgraft",
                        "pyinstaller-hooks")
    os.makedirs(base, exist_ok=True)
    for entry in os.scandir(base):
        if entry.is_dir(follow_symlinks=False) and entry.stat().st_mtime < time.time() - _STALE_AFTER_SECONDS:
            shutil.rmtree(entry.path, ignore_errors=True)
    return tempfile.mkdtemp(dir=base)


def get_hook_dirs() -> list[str]:
    """The directories of modgraft's PyInstaller hooks: its own, and one with a hook for
    each created submodule of the installed packages that depend on modgraft."""
    directories = [os.path.dirname(os.path.abspath(__file__))]
    created: dict[str, bool] = {}
    for package in _dependent_packages():
        created.update(_created_submodules(package))
    if created:
        generated = _new_hook_directory()
        hooks = os.path.join(generated, "pre_safe_import_module")
        os.mkdir(hooks)
        for name, is_package in created.items():
            method = "add_runtime_package" if is_package else "add_runtime_module"
            with open(os.path.join(hooks, f"hook-{name}.py"), "w", encoding="utf-8") as hook:
                hook.write(_HOOK.format(method=method))
        directories.append(generated)
    return directories
