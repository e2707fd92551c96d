"""Where the package's directories are when they are not beside its __init__.py: in an
editable install, which runs __init__.py from the source tree while the build products are
installed, and in a Nuitka standalone build. Imported only then: importlib.metadata costs
more than the rest of `import modgraft`."""

import os

from . import __version__


def installed_dir(folder: str, marker: str, beside: str, nuitka: bool) -> str:
    """The directory `folder` of the package, which holds the file `marker`, found where a
    Nuitka build (`nuitka`: __init__.py was compiled by Nuitka) or the distribution's
    installed files put it; `beside` is where a regular install has it."""
    if nuitka and folder == "lib":
        # A Nuitka standalone build: it copies the libraries that the extension modules
        # link to the root of its dist folder, where the packages lie, and no modgraft/lib.
        root = os.path.dirname(os.path.dirname(beside))
        if os.path.isfile(os.path.join(root, marker)):
            return root
        raise ImportError(
            f"modgraft {__version__}: {marker} is not in this Nuitka build ({root}): Nuitka copies it there with an "
            "extension module that links it, so build with --include-module=modgraft._tree, or include the "
            "package whose extension modules use modgraft")
    import importlib.metadata

    distribution = importlib.metadata.distribution("modgraft")
    wanted = f"modgraft/{folder}/{marker.replace(os.sep, '/')}"
    if any(installed.as_posix() == wanted for installed in distribution.files or ()):
        located = os.path.abspath(str(distribution.locate_file(f"modgraft/{folder}")))
        if os.path.isfile(os.path.join(located, marker)):
            return located
    raise ImportError(
        f"modgraft {__version__}: {marker} is neither in {beside} nor among the installed files of "
        "the modgraft distribution; reinstall modgraft (an editable install needs scikit-build-core's "
        "default editable.mode=redirect)"
    )
