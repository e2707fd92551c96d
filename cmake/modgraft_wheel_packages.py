"""Whether a scikit-build-core wheel carries the package that an extension module is
installed into: prints what to set when it does not, nothing when it does.

    python modgraft_wheel_packages.py PROJECT_DIR PROJECT_NAME DESTINATION

scikit-build-core copies the Python packages into the wheel itself, after CMake has run:
those of `wheel.packages` in pyproject.toml, or, when that is not set, the first of
src/<name>, python/<name> and <name> that holds an __init__.py, <name> being the
project's name with dashes and dots as underscores. A module installed into a package
directory that none of them fills lands in a directory without __init__.py, which Python
imports as a namespace package: `import pkg` succeeds and runs nothing of the package.
"""

import os
import sys
import tomllib

project_dir, project_name, destination = sys.argv[1:4]
package = destination.replace("\\", "/").strip("/").split("/")[0]
with open(os.path.join(project_dir, "pyproject.toml"), "rb") as file:
    settings = tomllib.load(file).get("tool", {}).get("scikit-build", {})
wheel = settings.get("wheel", {})
# A wheel that installs below a directory of its own names its packages otherwise.
if package in ("", ".") or wheel.get("install-dir"):
    sys.exit(0)
packages = wheel.get("packages")
if isinstance(packages, dict):
    carried = {name.replace("\\", "/").strip("/").split("/")[0] for name in packages}
elif isinstance(packages, list):
    carried = {os.path.basename(path.replace("\\", "/").rstrip("/")) for path in packages}
else:
    carried = {project_name for folder in ("src", "python", ".")
               if os.path.isfile(os.path.join(project_dir, folder, project_name, "__init__.py"))}
if package in carried:
    sys.exit(0)
sources = [folder for folder in (f"src/{package}", f"python/{package}", package)
           if os.path.isfile(os.path.join(project_dir, folder, "__init__.py"))]
setting = f'wheel.packages = ["{sources[0] if sources else "src/" + package}"]'
if packages is None:
    told = f"it looks for a package named after the project, {project_name}, unless wheel.packages names one"
else:
    told = f"wheel.packages names {', '.join(sorted(carried)) or 'none'}"
print(f"the module is installed into {package}/, but scikit-build-core puts no package {package} into the wheel "
      f"({told}): {package}/__init__.py would be missing, and `import {package}` would give an empty namespace "
      f"package. Set {setting} under [tool.scikit-build] in pyproject.toml")
