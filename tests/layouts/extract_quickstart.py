"""Writes the files of the README's quick start into a directory, each whole, as a reader
would copy them: every fenced block that follows a `<!-- quickstart: PATH -->` line
becomes the file PATH. Prints the paths written.

    python extract_quickstart.py README.md DIRECTORY
"""

import pathlib
import re
import sys

readme, directory = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
text = readme.read_text()
markers = re.findall(r"^<!-- quickstart: .* -->$", text, re.M)
files = re.findall(r"^<!-- quickstart: (\S+) -->\n```[^\n]*\n(.*?)^```$", text, re.M | re.S)
if not files or len(files) != len(markers):
    sys.exit(f"{readme}: {len(markers)} quick-start markers, {len(files)} of them directly before a fenced block")
for path, content in files:
    target = directory / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(content)
    print(path)
