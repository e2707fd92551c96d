VERSION: str
LIBRARY_NAME: str


def load_global(path: str) -> None:
    """Load the shared library at the path with RTLD_LAZY | RTLD_GLOBAL."""
