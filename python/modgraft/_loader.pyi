def load_global(path: str) -> None:
    """Load the shared library at the path with RTLD_NOW | RTLD_GLOBAL."""
