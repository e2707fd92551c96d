"""Checks the built libmodgraft.so: its run-time search path, what it needs, and that it
exports exactly the API and binds no nanobind symbol."""

import re
import subprocess
import sys

# Exported operations, as nm -DC prints them (parameters dropped).
API = {
    "ModuleNode::ModuleNode", "ModuleNode::~ModuleNode", "ModuleNode::mark_dirty",
    "ModuleNode::find_child", "ModuleNode::children", "ModuleNode::init_entries",
    "ModuleNode::ensure_child", "ModuleNode::full_name", "ModuleNode::root", "ModuleNode::from",
    "ModuleNode::create", "ModuleNode::extend", "ModuleNode::apply", "set_package_path",
    "apply_init",
}
NAMESPACE = "quillforge::modgraft::module::"


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def main(library):
    failures = []
    dynamic = run("readelf", "-d", library)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    if re.search(r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN\]", dynamic) is None:
        failures.append("RUNPATH is not $ORIGIN")
    failures += [f"needs {lib}" for lib in needed if "python" in lib or "nanobind" in lib]

    undefined = run("nm", "-DC", "--undefined-only", library)
    failures += [f"binds {line.split()[-1]}" for line in undefined.splitlines() if "nanobind" in line]

    exported = set()
    for line in run("nm", "-DC", "--defined-only", library).splitlines():
        symbol = line.split(" ", 2)[2]
        if not symbol.startswith(NAMESPACE):
            failures.append(f"exports {symbol}")
            continue
        name = re.sub(r"\[abi:cxx11\]", "", symbol[len(NAMESPACE):]).split("(", 1)[0]
        exported.add(name)
    failures += [f"exports internal {name}" for name in sorted(exported - API)]
    failures += [f"does not export {name}" for name in sorted(API - exported)]

    for failure in failures:
        print(f"{library}: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
