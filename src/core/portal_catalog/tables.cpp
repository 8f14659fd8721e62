// The built-in site table and the category table, kept as compact rows and
// turned into the module's dicts once, at import.
#include "portal_catalog/catalog.hpp"
#include "portal_catalog/names.hpp"

#include <array>
#include <string>

namespace catalog {
namespace {

namespace n = names;

// A page of a site: the host it lives on, by its letter in the row's host
// list ('A' is the first host), and the path with query and fragment.
struct page {
    // Must lie between 'A' and 'D', and no further than the hosts the row really fills in; url()
    // turns it into an index without a check of its own.
    char host;
    // Starts with a slash, because url() puts nothing between the host and this text.
    const char* path;
};

// One entry of a site's urls dict. Slots that a row leaves out are value-initialized, which makes
// their key null, so a short list ends itself without a written terminator.
struct named_page {
    const char* key;  // nullptr ends the list
    page at;
};

// The rows below are initialized by position, so a field added or moved here has to be added or
// moved in each row too. The fixed array sizes let the table be constexpr, and a row with too many
// items does not compile.
struct site_row {
    const char* key;
    const char* display_name;
    const char* category;
    // Unused slots are nullptr. A fifth host would need a larger array, and with it the letter 'E'
    // in the pages.
    std::array<const char*, 4> hosts;
    page login, detect, home;
    // A full list has no null key at its end: x_com uses all six slots, so a reader must stop at
    // the array's end as well as at a null key.
    std::array<named_page, 6> urls;
    // The same holds here: gmail fills all four slots and leaves no nullptr behind them.
    std::array<const char*, 4> tips;  // nullptr ends the list
};

// Row order becomes the insertion order of the resulting dict. Keys must be unique, since a later
// row with the same key would replace the earlier entry. Each category has to be spelled as a key
// of category_rows, which nothing in this table enforces. Placeholders such as {query}, {username}
// and {mid} are plain text at this stage and reach the dict unfilled.
constexpr site_row builtin_rows[] = {
    {"gmail", "Gmail", "email", {"accounts.google.com", "mail.google.com"},
     {'A', "/signin"}, {'B', "/mail/u/0/"}, {'B', "/mail/u/0/#inbox"},
     {{{"inbox", {'B', "/mail/u/0/#inbox"}},
       {"sent", {'B', "/mail/u/0/#sent"}},
       {"drafts", {'B', "/mail/u/0/#drafts"}},
       {"spam", {'B', "/mail/u/0/#spam"}},
       {"search", {'B', "/mail/u/0/#search/{query}"}}}},
     {"Google login security is strict, first login likely requires verification code/phone verification",
      "Suggest using --no-headless mode for VNC observation",
      "Gmail page has heavy dynamic rendering, navigate back with stealth-wait for loading",
      "Cookie expiry requires re-doing login flow"}},

    {"qq_mail", "QQEmail", "email", {"mail.qq.com"},
     {'A', "/"}, {'A', "/cgi-bin/frame_html"}, {'A', "/cgi-bin/frame_html"},
     {{{"inbox", {'A', "/cgi-bin/frame_html?sid=undefined"}},
       {"compose", {'A', "/cgi-bin/qm_share?t=qm_mailme&email="}},
       {"contacts", {'A', "/cgi-bin/addr_list"}},
       {"search", {'A', "/cgi-bin/search?query={query}"}}}},
     {"Supports QR code login and account/password login",
      "Complex page structure, suggest using stealth-screenshot to confirm status",
      "QQ Mail may have security restrictions, frequent operations may trigger verification"}},

    {"mail139", "139Email", "email", {"mail.10086.cn"},
     {'A', "/"}, {'A', "/"}, {'A', "/"},
     {{{"inbox", {'A', "/"}},
       {"compose", {'A', "/RmC/mobileForm"}},
       {"search", {'A', "/normal/search.action"}}}},
     {"China Mobile email, supports phone number login",
      "First use requires manual login in browser"}},

    {"x_com", "x.com (Twitter)", "social", {"x.com"},
     {'A', "/i/flow/login"}, {'A', "/home"}, {'A', "/home"},
     {{{"home", {'A', "/home"}},
       {"explore", {'A', "/explore"}},
       {"notifications", {'A', "/notifications"}},
       {"messages", {'A', "/messages"}},
       {"search", {'A', "/search?q={query}"}},
       {"profile", {'A', "/{username}"}}}},
     {"x.com is strict about automation detection, DrissionPage anti-detection mode works well",
      "Note character limit when tweeting",
      "May encounter phone verification, use stealth-wait-manual to wait"}},

    {"weibo", "Weibo", "social", {"passport.weibo.com", "weibo.com", "s.weibo.com", "api.weibo.com"},
     {'A', "/sso/signin"}, {'B', "/"}, {'B', "/"},
     {{{"home", {'B', "/"}},
       {"explore", {'C', "/top/summary"}},
       {"search", {'C', "/weibo?q={query}"}},
       {"messages", {'D', "/"}},
       {"profile", {'B', "/{username}"}}}},
     {"Supports Weibo QR code login and account/password login",
      "Weibo anti-scraping is strict, suggest operation interval > 3 seconds"}},

    {"wechat_web", "WeChat Web", "social", {"wx.qq.com"},
     {'A', "/"}, {'A', "/"}, {'A', "/"},
     {{{"home", {'A', "/"}}}},
     {"WeChat web only supports QR code login，no account/password login option",
      "Need to use stealth-wait-manual to wait for QR code scan",
      "Note: WeChat web features are limited，Some accounts are already banned from web login"}},

    {"wechat_mp", "WeChat official account", "social", {"mp.weixin.qq.com"},
     {'A', "/"}, {'A', "/cgi-bin/home?t=home/index"}, {'A', "/cgi-bin/home?t=home/index"},
     {{{"home", {'A', "/cgi-bin/home?t=home/index"}},
       {"articles", {'A', "/cgi-bin/appmsg?t=media/appmsg_edit_v2&action=edit&isNew=1&type=77&lang=zh_CN&token="}},
       {"fans", {'A', "/cgi-bin/contactmanage?t=user/index&lang=zh_CN&token="}}}},
     {"Only supports admin QR code login",
      "Token validity period is relatively long after login，Profile persistence works well"}},

    {"baidu_netdisk", "Baidu Netdisk", "cloud", {"pan.baidu.com"},
     {'A', "/"}, {'A', "/disk/main"}, {'A', "/disk/main"},
     {{{"home", {'A', "/disk/main"}},
       {"share", {'A', "/disk/main#/share"}},
       {"recycle", {'A', "/disk/main#/recycle"}},
       {"search", {'A', "/disk/main#/search?key={query}"}},
       {"apps", {'A', "/disk/main#/apps"}}}},
     {"Baidu Netdisk limits download speed for unauthenticated users",
      "First login requires SMS verification",
      "Large file operations may take a relatively long time，note timeout settings"}},

    {"gemini", "Google Gemini", "ai_chat", {"gemini.google.com"},
     {'A', "/"}, {'A', "/app"}, {'A', "/app"},
     {{{"home", {'A', "/app"}},
       {"history", {'A', "/app/activity"}}}},
     {"needs Google accountLogin",
      "Conversation interface has dynamic rendering，need to wait for load to complete",
      "Can use stealth-fill to fill in questions in the input box"}},

    {"deepseek", "DeepSeek", "ai_chat", {"chat.deepseek.com"},
     {'A', "/"}, {'A', "/"}, {'A', "/"},
     {{{"home", {'A', "/"}},
       {"history", {'A', "/list"}}}},
     {"Supports phone number and third-party account login",
      "Conversation input box is at the bottom of the page"}},

    {"bigmodel_cn", "bigmodel.cn", "ai_chat", {"bigmodel.cn"},
     {'A', "/"}, {'A', "/"}, {'A', "/"},
     {{{"home", {'A', "/"}}}},
     {"bigmodel.cn Zhipu platform"}},

    {"zhipu", "Zhipu Qingyan", "ai_chat", {"chatglm.cn"},
     {'A', "/"}, {'A', "/main/alltoolsdetail"}, {'A', "/main/alltoolsdetail"},
     {{{"home", {'A', "/main/alltoolsdetail"}},
       {"history", {'A', "/main/detail"}}}},
     {"Zhipu AI official conversation platform",
      "Supports phone number and WeChat QR code login"}},

    {"doubao", "Doubao", "ai_chat", {"www.doubao.com"},
     {'A', "/"}, {'A', "/chat/"}, {'A', "/chat/"},
     {{{"home", {'A', "/chat/"}}}},
     {"ByteDance's AI assistant",
      "Supports phone number and Douyin account login"}},

    {"kimi", "Kimi", "ai_chat", {"kimi.moonshot.cn"},
     {'A', "/"}, {'A', "/chat/"}, {'A', "/chat/"},
     {{{"home", {'A', "/chat/"}},
       {"history", {'A', "/history"}}}},
     {"Moonshot AI's AI assistant",
      "Supports phone number login",
      "Supports long text input and file upload"}},

    {"tencent_yuanbao", "Tencent Yuanbao", "ai_chat", {"yuanbao.tencent.com"},
     {'A', "/"}, {'A', "/chat"}, {'A', "/chat"},
     {{{"home", {'A', "/chat"}}}},
     {"Tencent Hunyuan large model conversation platform",
      "Supports WeChat QR code and QQ login"}},

    {"qianwen", "Tongyi Qianwen", "ai_chat", {"tongyi.aliyun.com"},
     {'A', "/qianwen/"}, {'A', "/qianwen/"}, {'A', "/qianwen/"},
     {{{"home", {'A', "/qianwen/"}},
       {"history", {'A', "/qianwen/#/chat-history"}}}},
     {"Alibaba Cloud's AI assistant",
      "Supports Alibaba Cloud account and Alipay login"}},

    {"github", "GitHub", "dev", {"github.com"},
     {'A', "/login"}, {'A', "/"}, {'A', "/"},
     {{{"home", {'A', "/"}},
       {"notifications", {'A', "/notifications"}},
       {"pulls", {'A', "/pulls"}},
       {"issues", {'A', "/issues"}},
       {"search", {'A', "/search?q={query}"}}}},
     {"Supports account password and 2FA login",
      "2FA Scenariouse stealth-wait-manual Wait"}},

    {"douyin", "Douyin", "content", {"www.douyin.com"},
     {'A', "/"}, {'A', "/"}, {'A', "/"},
     {{{"home", {'A', "/"}},
       {"search", {'A', "/search/{query}"}},
       {"favorites", {'A', "/favorite/"}}}},
     {"Supports Douyin app QR code and phone number login",
      "Douyin page has heavy JS rendering，need patience to wait for loading"}},

    {"bilibili", "Bilibili", "content",
     {"passport.bilibili.com", "www.bilibili.com", "search.bilibili.com", "space.bilibili.com"},
     {'A', "/login"}, {'B', "/"}, {'B', "/"},
     {{{"home", {'B', "/"}},
       {"search", {'C', "/all?keyword={query}"}},
       {"favorites", {'D', "/{mid}/favlist"}},
       {"history", {'B', "/account/history"}}}},
     {"Bilibili supports password login and third-party QR code",
      "Video playback page has rich info，stealth-content returns large amount"}},

    {"google", "Google account", "dev", {"accounts.google.com", "myaccount.google.com"},
     {'A', "/"}, {'B', "/"}, {'B', "/"},
     {{{"account", {'B', "/"}},
       {"security", {'B', "/security"}},
       {"privacy", {'B', "/privacy"}}}},
     {"Google account is the unified login entry for Gmail/Gemini etc.",
      "Profile shared with Gmail，No separate login needed"}},
};

// One category: key is what a site row's category field refers to, while name and icon are the
// values stored under it.
struct category_row {
    const char* key;
    const char* name;
    const char* icon;
};

// Each category used by a built-in row needs an entry here; custom is used by none of them. Some
// icons end in U+FE0F, the variation selector that asks for the emoji form of a character that
// also has a plain text form, so it belongs to the icon and should be kept when editing.
constexpr category_row category_rows[] = {
    {"email", "EmailService", "\U0001F4E7"},
    {"social", "Social media", "\U0001F4AC"},
    {"cloud", "Cloud service", "\u2601\uFE0F"},
    {"ai_chat", "AI Conversation", "\U0001F916"},
    {"dev", "DevelopmentTool", "\U0001F6E0\uFE0F"},
    {"content", "ContentPlatform", "\U0001F3AC"},
    {"custom", "Custom", "\u2699\uFE0F"},
};

// Joins scheme, host and path into a Python string. For weibo's explore page the letter is 'C',
// 'C' - 'A' is 2, and so the third host of the row is used, followed by "/top/summary". Nothing is
// escaped, which is why the braces of a placeholder and the '#' of a fragment come through
// unchanged.
py::ref url(const site_row& row, page p) {
    std::string text = "https://";
    // The slot must be a filled one: appending a null pointer to a std::string is undefined
    // behaviour.
    text += row.hosts[static_cast<std::size_t>(p.host - 'A')];
    text += p.path;
    return py::str(text.data(), static_cast<Py_ssize_t>(text.size()));
}

constinit py::name n_icon{"icon"};

// Keys interned, as the keys of a dict written in Python source are.
void set(py::handle dict, const char* key, py::handle value) {
    // PyDict_SetItemString takes its own reference to the value, so callers may pass a temporary
    // and let it go afterwards. It returns -1 on failure, which the check is there to catch.
    py::check(PyDict_SetItemString(dict.get(), key, value.get()));
}

// Creates a new dict, with its own urls dict and tips list, on each call, so changing one site's
// entry in Python does not affect another's.
py::ref build_entry(const site_row& row) {
    py::ref entry = py::new_dict();
    py::dict_set(entry, n::display_name, py::str(row.display_name));
    // Stored as the category's key, such as "ai_chat", not as its display name; the display name
    // is found by looking that key up in the category dict.
    py::dict_set(entry, n::category, py::str(row.category));
    // The three main pages are always present, even where a row gives the same page for all of
    // them, as deepseek does.
    py::dict_set(entry, n::login_url, url(row, row.login));
    py::dict_set(entry, n::detect_url, url(row, row.detect));
    py::dict_set(entry, n::home_url, url(row, row.home));
    py::ref urls = py::new_dict();
    for (const named_page& named : row.urls) {
        // Ends a partly filled list: gemini names two pages, so the third slot has a null key and
        // stops the loop. Going on would pass a null key to set().
        if (named.key == nullptr) break;
        set(urls, named.key, url(row, named.at));
    }
    py::dict_set(entry, n::urls, urls);
    py::ref tips = py::new_list();
    for (const char* tip : row.tips) {
        // bigmodel_cn has a single tip, so the loop stops at the second slot; with four tips it
        // ends by running out of slots instead.
        if (tip == nullptr) break;
        py::list_append(tips, py::str(tip));
    }
    py::dict_set(entry, n::tips, tips);
    return entry;
}

}  // namespace

// Builds a separate set of dicts on each call, so two results share no entries and a change made
// to one is not seen in the other.
py::ref build_builtin_sites() {
    py::ref sites = py::new_dict();
    for (const site_row& row : builtin_rows) set(sites, row.key, build_entry(row));
    return sites;
}

// Maps each category key to a dict with the two entries name and icon, in the order of the rows.
py::ref build_site_categories() {
    py::ref categories = py::new_dict();
    for (const category_row& row : category_rows) {
        // Has to be created inside the loop. A single dict reused for all rows would leave each
        // category key pointing at the same object, holding the last row's name and icon.
        py::ref info = py::new_dict();
        py::dict_set(info, n::name, py::str(row.name));
        py::dict_set(info, n_icon, py::str(row.icon));
        set(categories, row.key, info);
    }
    return categories;
}

}  // namespace catalog
