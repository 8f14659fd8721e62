"""The built-in site table and the category table."""

from urllib.parse import urlsplit

import pytest

import core.portal_catalog as pc

# key, category, number of hosts, urls keys, number of tips
OVERVIEW = [
    ("gmail", "email", 2, ["inbox", "sent", "drafts", "spam", "search"], 4),
    ("qq_mail", "email", 1, ["inbox", "compose", "contacts", "search"], 3),
    ("mail139", "email", 1, ["inbox", "compose", "search"], 2),
    ("x_com", "social", 1, ["home", "explore", "notifications", "messages", "search", "profile"], 3),
    ("weibo", "social", 4, ["home", "explore", "search", "messages", "profile"], 2),
    ("wechat_web", "social", 1, ["home"], 3),
    ("wechat_mp", "social", 1, ["home", "articles", "fans"], 2),
    ("baidu_netdisk", "cloud", 1, ["home", "share", "recycle", "search", "apps"], 3),
    ("gemini", "ai_chat", 1, ["home", "history"], 3),
    ("deepseek", "ai_chat", 1, ["home", "history"], 2),
    ("bigmodel_cn", "ai_chat", 1, ["home"], 1),
    ("zhipu", "ai_chat", 1, ["home", "history"], 2),
    ("doubao", "ai_chat", 1, ["home"], 2),
    ("kimi", "ai_chat", 1, ["home", "history"], 3),
    ("tencent_yuanbao", "ai_chat", 1, ["home"], 2),
    ("qianwen", "ai_chat", 1, ["home", "history"], 2),
    ("github", "dev", 1, ["home", "notifications", "pulls", "issues", "search"], 2),
    ("douyin", "content", 1, ["home", "search", "favorites"], 2),
    ("bilibili", "content", 4, ["home", "search", "favorites", "history"], 2),
    ("google", "dev", 2, ["account", "security", "privacy"], 2),
]

DISPLAY_NAMES = {
    "gmail": "Gmail", "qq_mail": "QQEmail", "mail139": "139Email", "x_com": "x.com (Twitter)",
    "weibo": "Weibo", "wechat_web": "WeChat Web", "wechat_mp": "WeChat official account",
    "baidu_netdisk": "Baidu Netdisk", "gemini": "Google Gemini", "deepseek": "DeepSeek",
    "bigmodel_cn": "bigmodel.cn", "zhipu": "Zhipu Qingyan", "doubao": "Doubao", "kimi": "Kimi",
    "tencent_yuanbao": "Tencent Yuanbao", "qianwen": "Tongyi Qianwen", "github": "GitHub",
    "douyin": "Douyin", "bilibili": "Bilibili", "google": "Google account",
}

ENTRY_KEYS = ["display_name", "category", "login_url", "detect_url", "home_url", "urls", "tips"]
KEYS = [row[0] for row in OVERVIEW]


def host(url):
    return urlsplit(url).netloc


def all_urls(entry):
    return [entry["login_url"], entry["detect_url"], entry["home_url"], *entry["urls"].values()]


def test_table_order_and_entry_shape():
    assert list(pc.BUILTIN_SITES) == KEYS
    for key, entry in pc.BUILTIN_SITES.items():
        assert list(entry) == ENTRY_KEYS, key
        assert all(type(v) is str for v in all_urls(entry) + entry["tips"] + [entry["display_name"]])


@pytest.mark.parametrize("key, category, hosts, url_keys, tips", OVERVIEW)
def test_entry_overview(key, category, hosts, url_keys, tips):
    entry = pc.BUILTIN_SITES[key]
    assert entry["display_name"] == DISPLAY_NAMES[key]
    assert entry["category"] == category
    assert list(entry["urls"]) == url_keys
    assert len(entry["tips"]) == tips
    assert len({host(u) for u in all_urls(entry)}) == hosts
    for u in all_urls(entry):
        parts = urlsplit(u)
        assert parts.scheme == "https" and parts.netloc and u.startswith("https://" + parts.netloc + "/")


def test_shared_page_values():
    sites = pc.BUILTIN_SITES
    for key, entry in sites.items():
        if key != "gmail":
            assert entry["detect_url"] == entry["home_url"], key
        if "home" in entry["urls"]:
            assert entry["urls"]["home"] == entry["home_url"], key
        login_elsewhere = host(entry["login_url"]) != host(entry["home_url"])
        assert login_elsewhere == (key in {"gmail", "weibo", "bilibili", "google"}), key
    for key in ["mail139", "wechat_web", "deepseek", "bigmodel_cn", "qianwen", "douyin"]:
        e = sites[key]
        assert e["login_url"] == e["detect_url"] == e["home_url"], key
    assert sites["gmail"]["home_url"] == sites["gmail"]["detect_url"] + "#inbox"
    assert sites["gmail"]["urls"]["inbox"] == sites["gmail"]["home_url"]
    assert sites["google"]["urls"]["account"] == sites["google"]["home_url"]
    assert sites["mail139"]["urls"]["inbox"] == sites["mail139"]["home_url"]
    assert sites["gmail"]["login_url"] == "https://" + host(sites["google"]["login_url"]) + "/signin"
    assert sites["google"]["login_url"] == "https://" + host(sites["gmail"]["login_url"]) + "/"


@pytest.mark.parametrize("key, which, expected_path", [
    ("gmail", ("urls", "search"), "/mail/u/0/#search/{query}"),
    ("qq_mail", ("urls", "compose"), "/cgi-bin/qm_share?t=qm_mailme&email="),
    ("x_com", ("urls", "profile"), "/{username}"),
    ("x_com", ("login_url",), "/i/flow/login"),
    ("weibo", ("login_url",), "/sso/signin"),
    ("wechat_mp", ("urls", "articles"),
     "/cgi-bin/appmsg?t=media/appmsg_edit_v2&action=edit&isNew=1&type=77&lang=zh_CN&token="),
    ("wechat_mp", ("urls", "fans"), "/cgi-bin/contactmanage?t=user/index&lang=zh_CN&token="),
    ("baidu_netdisk", ("urls", "search"), "/disk/main#/search?key={query}"),
    ("qianwen", ("urls", "history"), "/qianwen/#/chat-history"),
    ("bilibili", ("urls", "favorites"), "/{mid}/favlist"),
    ("bilibili", ("urls", "search"), "/all?keyword={query}"),
])
def test_stored_url_paths_are_kept_verbatim(key, which, expected_path):
    value = pc.BUILTIN_SITES[key]
    for step in which:
        value = value[step]
    assert value == "https://" + host(value) + expected_path


def test_domain_keyed_entries():
    assert pc.BUILTIN_SITES["x_com"]["tips"][0].startswith("x.com is strict")
    assert pc.BUILTIN_SITES["bigmodel_cn"]["tips"] == ["bigmodel.cn Zhipu platform"]
    assert host(pc.BUILTIN_SITES["x_com"]["home_url"]) == "x.com"
    assert host(pc.BUILTIN_SITES["bigmodel_cn"]["home_url"]) == "bigmodel.cn"


def test_full_width_commas_stand_exactly_where_listed():
    where = {(i + 1, t + 1) for i, entry in enumerate(pc.BUILTIN_SITES.values())
             for t, tip in enumerate(entry["tips"]) if "\uff0c" in tip}
    assert where == {(6, 1), (6, 3), (7, 2), (8, 3), (9, 2), (18, 2), (19, 2), (20, 2)}
    for entry_no, tip_no in where:
        tip = list(pc.BUILTIN_SITES.values())[entry_no - 1]["tips"][tip_no - 1]
        assert "\uff0c " not in tip and "," not in tip
    assert pc.BUILTIN_SITES["wechat_web"]["tips"][0] == (
        "WeChat web only supports QR code login\uff0cno account/password login option")


def test_site_categories():
    assert pc.SITE_CATEGORIES == {
        "email": {"name": "EmailService", "icon": "\U0001F4E7"},
        "social": {"name": "Social media", "icon": "\U0001F4AC"},
        "cloud": {"name": "Cloud service", "icon": "\u2601\ufe0f"},
        "ai_chat": {"name": "AI Conversation", "icon": "\U0001F916"},
        "dev": {"name": "DevelopmentTool", "icon": "\U0001F6E0\ufe0f"},
        "content": {"name": "ContentPlatform", "icon": "\U0001F3AC"},
        "custom": {"name": "Custom", "icon": "\u2699\ufe0f"},
    }
    assert list(pc.SITE_CATEGORIES) == ["email", "social", "cloud", "ai_chat", "dev", "content", "custom"]
    assert all(list(info) == ["name", "icon"] for info in pc.SITE_CATEGORIES.values())
    assert len(pc.SITE_CATEGORIES["cloud"]["icon"]) == 2 and len(pc.SITE_CATEGORIES["email"]["icon"]) == 1
    assert not any(e["category"] == "custom" for e in pc.BUILTIN_SITES.values())


def test_catalogues_share_the_entry_dicts(tmp_path, no_login_vault, monkeypatch):
    first, second = pc.PortalCatalog(str(tmp_path / "a")), pc.PortalCatalog(str(tmp_path / "b"))
    monkeypatch.setitem(pc.BUILTIN_SITES["github"], "display_name", "Code host")
    assert first.get_site("github")["display_name"] == "Code host"
    assert second.list_sites(category="dev")[0]["display_name"] == "Code host"
    assert first._cache["github"] is pc.BUILTIN_SITES["github"] is second._cache["github"]
