"""Checks that every error message the library throws is listed in docs/reference.md.

A message is read from each `std::runtime_error(...)` of src/: its string literals, as
the throw site joins them with the names it fills in. Each literal of eight characters
and more must appear in the reference's Errors section, which is the one list of them;
shorter pieces ("'", "' of module '") say nothing on their own.
Run from anywhere: python3 tests/check_error_messages.py
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
THROW = re.compile(r"std::runtime_error\((.*?)\);", re.S)
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def errors_section(reference):
    start = reference.index("\n## Errors")
    end = reference.find("\n## ", start + 1)
    return reference[start:end if end != -1 else len(reference)]


def normalised(text):
    return re.sub(r"\s+", " ", text.replace("`", "").replace("\\'", "'").replace('\\"', '"'))


def main():
    listed = normalised(errors_section((ROOT / "docs" / "reference.md").read_text()))
    missing = []
    for source in sorted((ROOT / "src").glob("*.cpp")):
        text = source.read_text()
        for throw in THROW.finditer(text):
            line = text.count("\n", 0, throw.start()) + 1
            for piece in LITERAL.findall(throw.group(1)):
                piece = normalised(piece).strip()
                if len(piece) >= 8 and piece not in listed:
                    missing.append(f"{source.relative_to(ROOT)}:{line}: {piece!r}")
    for entry in missing:
        print(f"not in docs/reference.md's Errors: {entry}", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
