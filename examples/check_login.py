"""Check a login before a task: session_status() decides from the disk, without
a browser, whether the saved login can still work; only when it cannot does
the task log in again (here through Playwright, on the examples' login page
on 127.0.0.1), then check the login page of the site and record the check.

    python examples/check_login.py [--data-root DIR | --real-data-root]

Run it twice with the same --data-root: the first run logs in, the second
finds the login current and starts the task at once.
"""

from __future__ import annotations

import sys
from pathlib import Path

from core.login_vault import LoginVault

sys.path.insert(0, str(Path(__file__).resolve().parent))  # local_site.py sits beside this script
import local_site  # noqa: E402

# A login whose last cookie expires within this many seconds is renewed before the task.
MARGIN = 3600.0


def login_is_usable(profile: LoginVault) -> bool:
    status = profile.session_status(within=MARGIN)
    sources = ", ".join(f"{where} {s['state']} ({s['records']})" for where, s in status["sources"].items())
    print(f"{profile.name}: {status['state']}: {status['persistent']} lasting and {status['session']} session "
          f"cookies of {status['hosts']}, {status['other_cookies']} of other sites; {sources}")
    # "expiring" is renewed too: the login might end in the middle of the task.
    return status["state"] == "current"


def main() -> int:
    args = local_site.parse_args(__doc__)
    chromium = local_site.require("Chromium", local_site.find_chromium(),
                                  "install it (Debian: apt-get install chromium) or set CHROMIUM")
    from playwright_login import PlaywrightClient

    with local_site.profiles_root(args) as manager, local_site.LocalSite() as site:
        # The page's port changes from run to run; the profile follows it.
        profile = manager.create_profile("local_wiki", display_name="Local wiki", login_url=site.url("/login"),
                                         detect_url=site.url("/account"))
        if not login_is_usable(profile):
            client = PlaywrightClient(chromium)
            try:
                client.log_in(profile)
                client.open_page(profile, profile.detect_url)
                logged_in = any(c["name"] == local_site.LASTING for c in client.last_cookies)
            finally:
                client.close()
            profile.record_login_check(logged_in, profile.detect_url)
            if not login_is_usable(profile):
                print("the login did not work; the task does not start")
                return 1
        print(f"starting the task with {len(profile.load_cookies())} saved cookies and {profile.user_data_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
