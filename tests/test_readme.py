"""The README and the pages of docs/ work as written: every fenced Python
block runs as printed, each in a fresh interpreter with a private home
directory, so on a temporary data root. A block of the README whose first
line names a file of the host's package (`# core/logger.py`) is that file:
such blocks together make a host package outside site-packages, and the
modules must import and log through it."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^( *)```python\n(.*?)^\1```$", re.S | re.M)
HOST_FILE = re.compile(r"# (core/\w+\.py)\n")


def python_blocks(page):
    text = page.read_text(encoding="utf-8")
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        yield f"{page.relative_to(ROOT).as_posix()}:{line}", textwrap.dedent(match.group(2))


BLOCKS = [block for page in PAGES for block in python_blocks(page)]
README_BLOCKS = list(python_blocks(README))
HOST_FILES = {m.group(1): code for _, code in README_BLOCKS if (m := HOST_FILE.match(code))}
SNIPPETS = [(where, code) for where, code in BLOCKS if not HOST_FILE.match(code)]


def test_the_readme_has_snippets_and_host_files():
    assert any(where.startswith("README.md:") for where, _ in SNIPPETS)
    assert set(HOST_FILES) == {"core/__init__.py", "core/logger.py"}
    # A host file belongs in the README, where the install steps show it;
    # one in docs/ would be neither run as a snippet nor built into the host.
    assert all(where.startswith("README.md:") for where, code in BLOCKS if HOST_FILE.match(code))


def run(code, cwd, home, **env):
    return subprocess.run([sys.executable, "-P", "-c", code], cwd=cwd, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, HOME=str(home), **env))


BROWSER_CLIENT = re.compile(r"^from (playwright|selenium)\b", re.M)


@pytest.mark.parametrize("code", [code for _, code in SNIPPETS], ids=[where for where, _ in SNIPPETS])
def test_snippet_runs_as_printed(code, home, tmp_path):
    if sys.platform == "win32" and BROWSER_CLIENT.search(code):
        pytest.skip("the browser clients and the browser are installed for the Linux run only")
    result = run(code, tmp_path, home)
    assert result.returncode == 0, result.stderr


def test_a_host_made_of_the_readme_files_gets_the_modules_and_their_logs(home, tmp_path):
    app = tmp_path / "app"
    for path, code in HOST_FILES.items():
        (app / path).parent.mkdir(parents=True, exist_ok=True)
        (app / path).write_text(code, encoding="utf-8")
    # The host's source tree is found through sys.path, as PYTHONPATH would
    # put it there (the embeddable Windows interpreter ignores PYTHONPATH).
    result = run(f"""if True:
        import sys
        sys.path.insert(0, {str(app)!r})
        import logging
        logging.basicConfig(level=logging.DEBUG, format="%(name)s|%(message)s")
        import core, core.logger, core.portal_catalog, core.login_vault
        print(core.__file__, core.logger.__file__, sep="\\n")
        core.portal_catalog.get_portal_catalog()
        core.login_vault.get_login_vault_manager()
        """, tmp_path, home)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [str(app / "core" / "__init__.py"), str(app / "core" / "logger.py")]
    assert {line.split("|")[0] for line in result.stderr.splitlines()} == {
        "nolvexa.core.portal_catalog", "nolvexa.core.login_vault"}
