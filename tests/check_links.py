"""Checks every relative link of the project's Markdown files: the file it names exists in
the checkout, and an anchor (#section) names a heading of that file, as GitHub forms the
anchors of headings. External links (a scheme or //) are left alone.

    python tests/check_links.py [ROOT]

Prints each broken link with its file and line, and exits with 1 when there is one.
"""

import os
import re
import sys

# [text](target) and [text](target "title"), but not images' data or code spans.
LINK = re.compile(r"\[(?:[^\]\[]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def markdown_lines(text):
    """The lines of a Markdown text with their numbers, fenced code blocks left out."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchor_of(heading):
    """GitHub's anchor for a heading: lower case, markup and punctuation dropped, spaces
    as hyphens."""
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found, seen = set(), {}
        with open(path, encoding="utf-8") as handle:
            for _, line in markdown_lines(handle.read()):
                match = HEADING.match(line)
                if not match:
                    continue
                anchor = anchor_of(match.group(2))
                # A repeated heading gets -1, -2, ... as GitHub numbers them.
                count = seen.get(anchor, 0)
                seen[anchor] = count + 1
                found.add(anchor if count == 0 else f"{anchor}-{count}")
        cache[path] = found
    return cache[path]


def markdown_files(root):
    """The project's Markdown files: every one under `root` but in hidden directories and in
    build/, where builds and environments put other projects' files. A checkout need not be
    a git repository (an unpacked archive of one)."""
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = sorted(name for name in subdirectories
                                   if not name.startswith(".") and not (directory == root and name == "build"))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.relpath(os.path.join(directory, name), root)


def broken_links(root):
    for relative in markdown_files(root):
        path = os.path.join(root, relative)
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        # Inline code spans are not links.
        for number, line in markdown_lines(text):
            for match in LINK.finditer(re.sub(r"`[^`]*`", "", line)):
                target = match.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("//"):
                    continue
                file_part, _, anchor = target.partition("#")
                linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
                if not os.path.exists(linked):
                    yield f"{relative}:{number}: {target}: no such file"
                elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
                    yield f"{relative}:{number}: {target}: no heading with that anchor"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    broken = list(broken_links(root))
    for line in broken:
        print(line)
    sys.exit(1 if broken else 0)


if __name__ == "__main__":
    main()
