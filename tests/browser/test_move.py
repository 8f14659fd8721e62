"""A login moved to another data root with export_profile and
import_profile, on a real Chromium driven as the Playwright example drives
it: the browser on the imported profile sends the login's cookie, from the
browser's own store where it decrypts there, and from cookies.json through
add_cookies in any case."""

import local_site  # the examples' shared module, loaded by conftest
import pytest

import core.login_vault

pytestmark = [pytest.mark.posix("drives the Linux system's Chromium, which the Windows run under Wine cannot start"),
              pytest.mark.parametrize("client", ["playwright"], indirect=True)]


def visit(client, profile, url, cookies=None):
    context = client.playwright.chromium.launch_persistent_context(
        profile.user_data_dir, executable_path=client.chromium, headless=True, args=local_site.browser_flags(),
        timeout=60_000)
    try:
        if cookies:
            context.add_cookies(cookies)
        page = context.pages[0] if context.pages else context.new_page()
        page.goto(url)
    finally:
        context.close()


def test_a_login_exported_and_imported_into_another_data_root_is_sent(client, profile, site, tmp_path):
    client.log_in(profile)
    archive = core.login_vault.get_login_vault_manager().export_profile(profile.name, tmp_path)

    elsewhere = core.login_vault.LoginVaultManager(str(tmp_path / "elsewhere" / "login_vaults"))
    moved = elsewhere.import_profile(archive, "moved_wiki")
    assert moved.login_url == profile.login_url and moved.detect_url == profile.detect_url
    account = moved.detect_url
    visit(client, moved, account)
    visit(client, moved, account, cookies=moved.load_cookies())
    from_store, from_cookies_json = site.cookies_sent_to("/account")
    # Without a keyring, Chromium on Linux encrypts with a fixed key, so its
    # own store decrypts here too; cookies.json carries the login either way.
    assert local_site.LASTING in from_cookies_json
    assert from_store.get(local_site.LASTING) in (None, from_cookies_json[local_site.LASTING])
    assert not moved.is_in_use()
