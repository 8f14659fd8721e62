"""Runs first in the Windows interpreter under Wine.

Wine replaces USERPROFILE, TEMP and TMP, as given in the environment, by
the folders of its own prefix when a process starts from Linux. The runner
passes the folders it means under NOLVEXA_WINE_* names, which Wine leaves
alone; they take effect here, before anything reads them, and are then
dropped, so that a child process keeps the values its parent gives it.
"""

import os

for _name in ("USERPROFILE", "TEMP", "TMP"):
    _value = os.environ.pop("NOLVEXA_WINE_" + _name, None)
    if _value:
        os.environ[_name] = _value
