"""Checks the built libmodgraft.so: its SONAME, its run-time search path, what it needs,
that it exports exactly the API and binds no nanobind symbol nor one newer than the
wheel's manylinux policy, and the note that tells copies of it apart."""

import pathlib
import re
import subprocess
import sys

# Exported operations, as nm -DC prints them (parameters dropped).
API = {
    "ModuleNode::ModuleNode", "ModuleNode::~ModuleNode", "ModuleNode::mark_dirty",
    "ModuleNode::find_child", "ModuleNode::children", "ModuleNode::init_entries", "ModuleNode::callback_failure",
    "ModuleNode::ensure_child", "ModuleNode::full_name", "ModuleNode::root", "ModuleNode::from",
    "ModuleNode::create", "ModuleNode::extend", "ModuleNode::apply", "set_package_path",
    "apply_init", "built_for_python", "ModuleNode::declare_lazy", "ModuleNode::lazy_dependencies",
    "ModuleNode::materialisation_failure", "ModuleNode::register_callback", "ModuleNode::registration_info",
}
NAMESPACE = "quillforge::modgraft::module::"
NOTE_OWNER = "quillforge.modgraft"
# The newest symbol versions that the wheel's manylinux_2_34 policy admits.
NEWEST_VERSIONS = {"GLIBC": (2, 34), "GLIBCXX": (3, 4, 29), "CXXABI": (1, 3, 13)}


def libstdcxx_is_checked():
    """Whether the compiler is GCC 12 or older (Debian 12's), whose libstdc++ symbol
    versions meet the policy. A newer GCC's libstdc++ gives its own newer versions to any
    C++ program (CXXABI_1.3.15 of GCC 13, ...), and its wheel a newer policy, which
    auditwheel finds; the glibc floor is the code's own and is checked everywhere."""
    try:
        return int(run("c++", "-dumpversion").split(".")[0]) <= 12
    except (OSError, subprocess.CalledProcessError, ValueError):
        return True


def expected_soname():
    """The ABI version alone, as CMakeLists.txt sets it apart from the release version."""
    cmakelists = (pathlib.Path(__file__).resolve().parents[1] / "CMakeLists.txt").read_text()
    return "libmodgraft.so." + re.search(r"set\(MODGRAFT_ABI_VERSION (\d+)\)", cmakelists).group(1)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def main(library):
    failures = []
    dynamic = run("readelf", "-d", library)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    if re.search(r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN\]", dynamic) is None:
        failures.append("RUNPATH is not $ORIGIN")
    soname = re.findall(r"\(SONAME\)\s+Library soname: \[(.+)\]", dynamic)
    if soname != [expected_soname()]:
        failures.append(f"SONAME is {soname}, not {expected_soname()}")
    # The note must lie in a segment, which the loader maps, not in a section alone.
    mapping = run("readelf", "-lW", library).split("Section to Segment mapping:")[-1]
    if f".note.{NOTE_OWNER}" not in mapping or NOTE_OWNER not in run("readelf", "-nW", library):
        failures.append(f"has no {NOTE_OWNER} note in a loaded segment")
    failures += [f"needs {lib}" for lib in needed if "python" in lib or "nanobind" in lib]

    undefined = run("nm", "-DC", "--undefined-only", library)
    failures += [f"binds {line.split()[-1]}" for line in undefined.splitlines() if "nanobind" in line]

    # What auditwheel would refuse for the wheel's policy, found while building the library.
    checked = {"GLIBC", "GLIBCXX", "CXXABI"} if libstdcxx_is_checked() else {"GLIBC"}
    for symbol_version in sorted(set(re.findall(r"\((GLIBC|GLIBCXX|CXXABI)_([0-9.]+)\)", run("objdump", "-T", library)))):
        family, number = symbol_version
        if family in checked and tuple(int(part) for part in number.split(".")) > NEWEST_VERSIONS[family]:
            failures.append(f"binds a symbol of {family}_{number}, newer than the manylinux_2_34 policy")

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
