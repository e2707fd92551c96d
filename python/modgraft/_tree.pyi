from typing import Any

def nodes() -> list[dict[str, Any]]:
    """Every node of the tree below the root, depth first in name order."""

def library_copies() -> list[str]:
    """The files of the loaded copies of libmodgraft, in load order."""
