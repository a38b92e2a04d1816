"""Writes every ```python block of README.md to its own file,
DIRECTORY/readme_block_N.py, so that scripts/test.sh can type-check the
README's examples with mypy --strict (tests/python/test_readme.py runs them).

    python3 scripts/readme_blocks.py DIRECTORY
"""

import pathlib
import re
import sys

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, re.M | re.S)


def main():
    directory = pathlib.Path(sys.argv[1])
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.glob("readme_block_*.py"):
        old.unlink()
    found = blocks(README.read_text())
    if not found:
        sys.exit("README.md has no python blocks")
    for i, code in enumerate(found):
        (directory / f"readme_block_{i}.py").write_text(code)
    print(f"{len(found)} blocks written to {directory}")


if __name__ == "__main__":
    main()
