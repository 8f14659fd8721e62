"""Drive Chromium over the DevTools protocol on a pipe, with the standard library only.

With --remote-debugging-pipe Chromium reads commands from file descriptor 3
and writes replies and events to descriptor 4, each message one JSON text
ended by a NUL byte. No port is opened, so nothing else on the machine can
talk to the browser.

    with Chromium(find_chromium(), profile.user_data_dir) as browser:
        browser.call("Target.createTarget", {"url": "https://example.org/"})
        cookies = browser.call("Storage.getCookies")["cookies"]
"""

from __future__ import annotations

import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

# What a browser started for automation needs on a machine with a closed
# network: no update checks, no sync, no first-run pages.
QUIET_FLAGS = [
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--no-default-browser-check",
]

# subprocess keeps inherited descriptors at the numbers they have in the
# parent, so a small exec step moves Chromium's pipe ends to 3 and 4.
_PLACE_PIPES = """\
import os, sys
r, w = int(sys.argv[1]), int(sys.argv[2])
os.dup2(r, 3)
os.dup2(w, 4)
os.close(r)
os.close(w)
os.execv(sys.argv[3], sys.argv[3:])
"""


def find_chromium() -> str | None:
    """The Chromium executable: $CHROMIUM, else `chromium` or `chromium-browser` on PATH."""
    explicit = os.environ.get("CHROMIUM")
    if explicit:
        return explicit if os.access(explicit, os.X_OK) else None
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


class DevToolsError(RuntimeError):
    """The browser answered a command with an error, closed the pipe, or did not answer in time."""


def _high_fd(fd: int) -> int:
    """The descriptor moved to 5 or above, so that placing it at 3 or 4 overwrites nothing of ours."""
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 5)
    os.close(fd)
    return moved


class Chromium:
    """One Chromium process on one user-data directory, spoken to over the pipe."""

    def __init__(self, executable: str, user_data_dir: Path | str, *, headless: bool = True,
                 extra_args: list[str] | None = None, log_path: Path | None = None) -> None:
        args = [f"--user-data-dir={user_data_dir}", "--remote-debugging-pipe", *QUIET_FLAGS]
        if headless:
            args.append("--headless=new")
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start its sandbox as root
        args += extra_args or []
        args.append("about:blank")

        browser_reads, self._to_browser = os.pipe()
        self._from_browser, browser_writes = os.pipe()
        browser_reads, browser_writes = _high_fd(browser_reads), _high_fd(browser_writes)
        log = open(log_path, "ab") if log_path else subprocess.DEVNULL
        # A library preloaded into the caller (the sanitizer runtime of an
        # instrumented test run) is not meant for the browser and breaks it.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-c", _PLACE_PIPES, str(browser_reads), str(browser_writes), executable, *args],
                pass_fds=(browser_reads, browser_writes), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                env=env, start_new_session=True)  # its own process group: the browser's helpers go with it
        finally:
            os.close(browser_reads)
            os.close(browser_writes)
            if log is not subprocess.DEVNULL:
                log.close()
        self._buffer = b""
        self._events: list[dict[str, Any]] = []
        self._next_id = 0

    def __enter__(self) -> Chromium:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---- messages ----

    def _send(self, message: dict[str, Any]) -> None:
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self._to_browser, data):]

    def _receive(self, deadline: float) -> dict[str, Any]:
        while b"\0" not in self._buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise DevToolsError("no message from the browser in time")
            ready, _, _ = select.select([self._from_browser], [], [], remaining)
            if ready:
                chunk = os.read(self._from_browser, 1 << 16)
                if not chunk:
                    raise DevToolsError("the browser closed the pipe")
                self._buffer += chunk
        text, _, self._buffer = self._buffer.partition(b"\0")
        message: dict[str, Any] = json.loads(text)
        return message

    def call(self, method: str, params: dict[str, Any] | None = None, *, session_id: str | None = None,
             timeout: float = 30.0) -> dict[str, Any]:
        """Sends one command and returns its result; events that arrive meanwhile are kept."""
        self._next_id += 1
        message: dict[str, Any] = {"id": self._next_id, "method": method, "params": params or {}}
        if session_id:
            message["sessionId"] = session_id
        self._send(message)
        deadline = time.monotonic() + timeout
        while True:
            reply = self._receive(deadline)
            if reply.get("id") != self._next_id:
                self._events.append(reply)
                continue
            if "error" in reply:
                raise DevToolsError(f"{method}: {reply['error'].get('message')}")
            result: dict[str, Any] = reply.get("result", {})
            return result

    def wait_for_event(self, method: str, *, session_id: str | None = None, timeout: float = 30.0) -> dict[str, Any]:
        """The parameters of the next event `method` (from `session_id`, when given)."""
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self._events):
                if event.get("method") == method and (session_id is None or event.get("sessionId") == session_id):
                    del self._events[i]
                    params: dict[str, Any] = event.get("params", {})
                    return params
            self._events.append(self._receive(deadline))

    def open_page(self, url: str, *, timeout: float = 30.0) -> str:
        """Opens `url` in a new tab, waits for its load event and returns the tab's session."""
        target = self.call("Target.createTarget", {"url": "about:blank"}, timeout=timeout)["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                            timeout=timeout)["sessionId"]
        self.call("Page.enable", session_id=session, timeout=timeout)
        self.call("Page.navigate", {"url": url}, session_id=session, timeout=timeout)
        self.wait_for_event("Page.loadEventFired", session_id=session, timeout=timeout)
        return str(session)

    def cookies(self) -> list[dict[str, Any]]:
        """Every cookie of the browser, as the DevTools protocol describes them."""
        found: list[dict[str, Any]] = self.call("Storage.getCookies")["cookies"]
        return found

    # ---- shutdown ----

    def _exited(self, timeout: float) -> bool:
        """Waits for the browser to end without reaping it: while it is unreaped, its
        process id (and so its group id) cannot be reused by anything else."""
        deadline = time.monotonic() + timeout
        while self.process.returncode is None:
            if os.waitid(os.P_PID, self.process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)
        return True

    def close(self, timeout: float = 15.0) -> None:
        """Closes the browser the way a user would (so it writes its cookie store); kills it if it hangs."""
        if self._to_browser < 0:
            return
        try:
            self._next_id += 1
            self._send({"id": self._next_id, "method": "Browser.close", "params": {}})
        except OSError:
            pass  # already gone
        if not self._exited(timeout):
            self.process.kill()
            self._exited(10)
        if self.process.returncode is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)  # helpers the browser left behind
            except ProcessLookupError:
                pass
        self.process.wait(10)
        for fd in (self._to_browser, self._from_browser):
            os.close(fd)
        self._to_browser = self._from_browser = -1
