/* The floor of the per-request calls: the least work any implementation of
 * the same behaviour must do, written directly against the system and the
 * CPython API, as a yardstick for the compiled modules.
 *
 * It makes only the system calls the behaviour needs: the scan of the site
 * folder and one read of each site file; per listed site one status query of
 * its profile directory and, where that exists, the read of its config.json
 * or, without one, the one-entry check of the directory. The CPython work is
 * what no implementation can avoid: json.loads of every file read and the
 * result dicts. It keeps nothing between calls but interned key strings and
 * the json.loads function, and does not log, check types or handle the error
 * cases: the fixtures have none, and the benchmark checks that its results
 * equal the modules'.
 *
 *     list_sites(sites_dir, profiles_dir, view, builtin) -> list of listings
 *     first_request(home, builtin) -> list of listings, as a first request
 *     tree_bytes(path) -> int, the sizes of the regular files below path
 *     list_profiles(root) -> list of profile descriptions
 *
 * Built by bench/floor.py with the system compiler.
 */
#define _GNU_SOURCE
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static PyObject *json_loads;
static PyObject *k_name, *k_display_name, *k_category, *k_login_url, *k_home_url, *k_detect_url, *k_is_builtin,
    *k_is_custom, *k_has_profile, *k_initialized, *k_size_mb, *k_has_cookies, *s_custom, *s_empty;

/* ---------------------------------------------------------------- files */

/* The whole content of `name` below `dir` (a descriptor or AT_FDCWD),
 * decoded as UTF-8 and parsed; NULL with ENOENT set in `*missing` when the
 * file is not there. */
static PyObject *load_json_at(int dir, const char *name, int *missing) {
    char stack[16384];
    char *buf = stack;
    size_t cap = sizeof stack, used = 0;
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (missing) {
            *missing = 1;
        } else {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, name);
        }
        return NULL;
    }
    for (;;) {
        if (used == cap) {
            char *bigger = malloc(cap * 2);
            if (!bigger) {
                close(fd);
                if (buf != stack) free(buf);
                return PyErr_NoMemory();
            }
            memcpy(bigger, buf, used);
            if (buf != stack) free(buf);
            buf = bigger;
            cap *= 2;
        }
        ssize_t n = read(fd, buf + used, cap - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += (size_t)n;
    }
    close(fd);
    PyObject *text = PyUnicode_DecodeUTF8(buf, (Py_ssize_t)used, "strict");
    if (buf != stack) free(buf);
    if (!text) return NULL;
    PyObject *value = PyObject_CallOneArg(json_loads, text);
    Py_DECREF(text);
    return value;
}

/* A directory read with getdents64 directly: no stream, so no status
 * query or flag check besides the open. */
typedef struct {
    int fd;
    ssize_t used, at;
    char buf[32768];
} listing_t;

static int open_listing(listing_t *l, int dir, const char *path, int flags) {
    l->used = l->at = 0;
    l->fd = openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    return l->fd < 0 ? -1 : 0;
}

/* The next entry other than "." and "..", or NULL at the end. */
static struct dirent64 *next_entry(listing_t *l) {
    for (;;) {
        if (l->at >= l->used) {
            l->used = getdents64(l->fd, l->buf, sizeof l->buf);
            l->at = 0;
            if (l->used <= 0) return NULL;
        }
        struct dirent64 *e = (struct dirent64 *)(l->buf + l->at);
        l->at += e->d_reclen;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) return e;
    }
}

static int has_suffix(const char *s, const char *suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

static int compare_names(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The site files of `sites_dir`, each parsed, as (key, config) into
 * `into`: a dict (later files in sorted order win) or a set of keys. */
static int scan_sites(const char *sites_dir, PyObject *into, int sorted) {
    listing_t *l = malloc(sizeof *l);
    if (open_listing(l, AT_FDCWD, sites_dir, 0) < 0) {
        free(l);
        return errno == ENOENT ? 0 : (PyErr_SetFromErrnoWithFilename(PyExc_OSError, sites_dir), -1);
    }
    size_t n = 0, cap = 64;
    char **names = malloc(cap * sizeof *names);
    struct dirent64 *e;
    while ((e = next_entry(l)) != NULL) {
        if (!has_suffix(e->d_name, ".json")) continue;
        if (n == cap) names = realloc(names, (cap *= 2) * sizeof *names);
        names[n++] = strdup(e->d_name);
    }
    if (sorted) qsort(names, n, sizeof *names, compare_names);
    int status = 0;
    for (size_t i = 0; i < n && status == 0; i++) {
        PyObject *config = load_json_at(l->fd, names[i], NULL);
        if (!config) {
            status = -1;
            break;
        }
        if (!PyDict_Check(config)) {
            Py_DECREF(config);
            continue;
        }
        PyObject *key = PyDict_GetItemWithError(config, k_name);
        if (key) {
            Py_INCREF(key);
        } else {
            key = PyUnicode_DecodeFSDefaultAndSize(names[i], (Py_ssize_t)strlen(names[i]) - 5);
        }
        status = PySet_Check(into) ? PySet_Add(into, key) : PyDict_SetItem(into, key, config);
        Py_DECREF(key);
        Py_DECREF(config);
    }
    for (size_t i = 0; i < n; i++) free(names[i]);
    free(names);
    close(l->fd);
    free(l);
    return status;
}

/* ---------------------------------------------------------------- profiles */

/* Whether the profile `name` (a plain name) below the open profiles root
 * is initialised, reading its config.json as a profile object does. The
 * stored settings go to `settings` when asked for. */
static int profile_check(int root, PyObject *name, PyObject **settings) {
    const char *text = PyUnicode_AsUTF8(name);
    if (!text) return -1;
    if (!*text || strstr(text, "..") || strchr(text, '/') || strchr(text, '\\') || strcmp(text, ".") == 0) return 0;
    struct stat st;
    if (fstatat(root, text, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return 0;
    char path[4096];
    snprintf(path, sizeof path, "%s/config.json", text);
    int missing = 0;
    PyObject *config = load_json_at(root, path, &missing);
    if (config) {
        if (settings) {
            *settings = config;
        } else {
            Py_DECREF(config);
        }
        return 1; /* the directory holds config.json */
    }
    if (!missing) return -1;
    listing_t *l = malloc(sizeof *l);
    int found = open_listing(l, root, text, 0) == 0 && next_entry(l) != NULL;
    if (l->fd >= 0) close(l->fd);
    free(l);
    return found;
}

static int set_get(PyObject *out, PyObject *key, PyObject *entry, PyObject *fallback) {
    PyObject *value = PyDict_GetItemWithError(entry, key);
    if (!value && PyErr_Occurred()) return -1;
    return PyDict_SetItem(out, key, value ? value : fallback);
}

/* The listing of a loaded view: custom keys from a fresh scan, the entries
 * in key order, one profile check each. */
static PyObject *listing(const char *sites_dir, const char *profiles_dir, PyObject *view, PyObject *builtin) {
    PyObject *custom = PySet_New(NULL), *items = NULL, *result = NULL;
    int root = -1;
    if (!custom || scan_sites(sites_dir, custom, 0) < 0) goto done;
    root = open(profiles_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, profiles_dir);
        goto done;
    }
    items = PyDict_Items(view);
    if (!items || PyList_Sort(items) < 0) goto done;
    Py_ssize_t n = PyList_GET_SIZE(items);
    result = PyList_New(n);
    if (!result) goto done;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyList_GET_ITEM(items, i);
        PyObject *key = PyTuple_GET_ITEM(item, 0), *entry = PyTuple_GET_ITEM(item, 1);
        PyObject *site = PyDict_New();
        PyList_SET_ITEM(result, i, site);
        if (!site) goto fail;
        int is_builtin = PyDict_Contains(builtin, key), is_custom = PySet_Contains(custom, key);
        if (is_builtin < 0 || is_custom < 0) goto fail;
        if (PyDict_SetItem(site, k_name, key) < 0 || set_get(site, k_display_name, entry, key) < 0 ||
            set_get(site, k_category, entry, s_custom) < 0 || set_get(site, k_login_url, entry, s_empty) < 0 ||
            set_get(site, k_home_url, entry, s_empty) < 0 ||
            PyDict_SetItem(site, k_is_builtin, is_builtin ? Py_True : Py_False) < 0 ||
            PyDict_SetItem(site, k_is_custom, is_custom ? Py_True : Py_False) < 0)
            goto fail;
        int has = profile_check(root, key, NULL);
        if (has < 0 || PyDict_SetItem(site, k_has_profile, has ? Py_True : Py_False) < 0) goto fail;
    }
    goto done;
fail:
    Py_CLEAR(result);
done:
    if (root >= 0) close(root);
    Py_XDECREF(items);
    Py_XDECREF(custom);
    return result;
}

static PyObject *floor_list_sites(PyObject *self, PyObject *args) {
    const char *sites_dir, *profiles_dir;
    PyObject *view, *builtin;
    if (!PyArg_ParseTuple(args, "ssO!O!", &sites_dir, &profiles_dir, &PyDict_Type, &view, &PyDict_Type, &builtin))
        return NULL;
    return listing(sites_dir, profiles_dir, view, builtin);
}

static int ensure_dir(const char *path) {
    struct stat st;
    if (mkdir(path, 0777) == 0) return 0;
    if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    return -1;
}

/* The first request of a process: the catalogue is constructed (data root,
 * its sites folder), the view built, the custom keys scanned; the first
 * profile check constructs the manager (data root again, its root folder)
 * and loads the preset table, which is a whole listing of its own with the
 * table still empty; then the outer listing's profile checks. */
static PyObject *floor_first_request(PyObject *self, PyObject *args) {
    const char *home;
    PyObject *builtin;
    if (!PyArg_ParseTuple(args, "sO!", &home, &PyDict_Type, &builtin)) return NULL;
    char config[4096], sites[4096], profiles[4096];
    snprintf(config, sizeof config, "%s/.nolvexa/config.json", home);
    snprintf(sites, sizeof sites, "%s/.nolvexa/sites", home);
    snprintf(profiles, sizeof profiles, "%s/.nolvexa/login_vaults", home);
    struct stat st;
    /* The fixtures have no config.json: the data root is the default. */
    if (stat(config, &st) == 0) return PyErr_Format(PyExc_NotImplementedError, "%s exists", config);
    if (ensure_dir(sites) < 0) return NULL;
    PyObject *view = PyDict_Copy(builtin), *presets = NULL, *result = NULL;
    if (!view || scan_sites(sites, view, 1) < 0) goto done;
    if (stat(config, &st) == 0) {
        PyErr_Format(PyExc_NotImplementedError, "%s exists", config);
        goto done;
    }
    if (ensure_dir(profiles) < 0) goto done;
    PyObject *nested = listing(sites, profiles, view, builtin);
    if (!nested) goto done;
    presets = PyDict_New();
    for (Py_ssize_t i = 0; presets && i < PyList_GET_SIZE(nested); i++) {
        PyObject *site = PyList_GET_ITEM(nested, i), *preset = PyDict_New();
        if (!preset || PyDict_SetItem(preset, k_display_name, PyDict_GetItem(site, k_display_name)) < 0 ||
            set_get(preset, k_login_url, site, s_empty) < 0 ||
            set_get(preset, k_detect_url, site, PyDict_GetItem(site, k_home_url)) < 0 ||
            PyDict_SetItem(presets, PyDict_GetItem(site, k_name), preset) < 0)
            Py_CLEAR(presets);
        Py_XDECREF(preset);
    }
    Py_DECREF(nested);
    if (presets) result = listing(sites, profiles, view, builtin);
done:
    Py_XDECREF(view);
    Py_XDECREF(presets);
    return result;
}

/* ---------------------------------------------------------------- walks */

/* Sizes of the regular files below the open directory `fd` (closed here):
 * a status query per entry that is not known to be a directory, links
 * followed; directories descended into, links to them not. */
static unsigned long long walk(int dir, const char *path, int flags) {
    unsigned long long total = 0;
    listing_t *l = malloc(sizeof *l);
    if (open_listing(l, dir, path, flags) < 0) {
        free(l);
        return 0;
    }
    struct dirent64 *e;
    while ((e = next_entry(l)) != NULL) {
        struct stat st;
        int is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN)
            is_dir = fstatat(l->fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        if (is_dir) {
            total += walk(l->fd, e->d_name, O_NOFOLLOW);
            continue;
        }
        if (fstatat(l->fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) total += (unsigned long long)st.st_size;
    }
    close(l->fd);
    free(l);
    return total;
}

static unsigned long long tree_bytes_at(int dir, const char *path) { return walk(dir, path, 0); }

static PyObject *floor_tree_bytes(PyObject *self, PyObject *args) {
    const char *path;
    if (!PyArg_ParseTuple(args, "s", &path)) return NULL;
    return PyLong_FromUnsignedLongLong(tree_bytes_at(AT_FDCWD, path));
}

static PyObject *round2(double mb) {
    static PyObject *builtin_round;
    if (!builtin_round) builtin_round = PyDict_GetItemString(PyEval_GetBuiltins(), "round");
    PyObject *value = PyFloat_FromDouble(mb), *two = PyLong_FromLong(2);
    PyObject *rounded = value && two ? PyObject_CallFunctionObjArgs(builtin_round, value, two, NULL) : NULL;
    Py_XDECREF(value);
    Py_XDECREF(two);
    return rounded;
}

/* Every initialised profile directory of the root, in name order, with
 * its stored settings, its size and whether it has cookies. */
static PyObject *floor_list_profiles(PyObject *self, PyObject *args) {
    const char *root_path;
    if (!PyArg_ParseTuple(args, "s", &root_path)) return NULL;
    int root = open(root_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return PyList_New(0);
    listing_t *l = malloc(sizeof *l);
    open_listing(l, root, ".", 0);
    size_t n = 0, cap = 64;
    char **names = malloc(cap * sizeof *names);
    struct dirent64 *e;
    while ((e = next_entry(l)) != NULL) {
        if (e->d_name[0] == '.') continue;
        if (n == cap) names = realloc(names, (cap *= 2) * sizeof *names);
        names[n++] = strdup(e->d_name);
    }
    close(l->fd);
    free(l);
    qsort(names, n, sizeof *names, compare_names);
    PyObject *result = PyList_New(0);
    for (size_t i = 0; result && i < n; i++) {
        PyObject *name = PyUnicode_DecodeFSDefault(names[i]), *settings = NULL, *info = NULL;
        int initialized = name ? profile_check(root, name, &settings) : -1;
        if (initialized > 0) {
            char path[4096];
            snprintf(path, sizeof path, "%s/cookies.json", names[i]);
            struct stat st;
            int has_cookies = fstatat(root, path, &st, 0) == 0;
            PyObject *size = round2((double)tree_bytes_at(root, names[i]) / 1048576.0);
            PyObject *fields = settings ? settings : PyDict_New();
            info = size && fields ? PyDict_New() : NULL;
            if (!info || PyDict_SetItem(info, k_name, name) < 0 || set_get(info, k_display_name, fields, name) < 0 ||
                set_get(info, k_login_url, fields, s_empty) < 0 || set_get(info, k_detect_url, fields, s_empty) < 0 ||
                PyDict_SetItem(info, k_initialized, Py_True) < 0 || PyDict_SetItem(info, k_size_mb, size) < 0 ||
                PyDict_SetItem(info, k_has_cookies, has_cookies ? Py_True : Py_False) < 0 ||
                PyList_Append(result, info) < 0)
                Py_CLEAR(result);
            Py_XDECREF(size);
            Py_XDECREF(fields);
            settings = NULL;
        } else if (initialized < 0) {
            Py_CLEAR(result);
        }
        Py_XDECREF(settings);
        Py_XDECREF(info);
        Py_XDECREF(name);
    }
    for (size_t i = 0; i < n; i++) free(names[i]);
    free(names);
    close(root);
    return result;
}

/* ---------------------------------------------------------------- module */

static PyMethodDef methods[] = {
    {"list_sites", floor_list_sites, METH_VARARGS, "The listing of a loaded view."},
    {"first_request", floor_first_request, METH_VARARGS, "The first listing of a process."},
    {"tree_bytes", floor_tree_bytes, METH_VARARGS, "Sizes of the regular files below a directory."},
    {"list_profiles", floor_list_profiles, METH_VARARGS, "Every initialised profile with its size."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "nolvexa_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit_nolvexa_floor(void) {
    PyObject *json = PyImport_ImportModule("json");
    if (!json) return NULL;
    json_loads = PyObject_GetAttrString(json, "loads");
    Py_DECREF(json);
    if (!json_loads) return NULL;
#define KEY(var, text) var = PyUnicode_InternFromString(text)
    KEY(k_name, "name");
    KEY(k_display_name, "display_name");
    KEY(k_category, "category");
    KEY(k_login_url, "login_url");
    KEY(k_home_url, "home_url");
    KEY(k_detect_url, "detect_url");
    KEY(k_is_builtin, "is_builtin");
    KEY(k_is_custom, "is_custom");
    KEY(k_has_profile, "has_profile");
    KEY(k_initialized, "initialized");
    KEY(k_size_mb, "size_mb");
    KEY(k_has_cookies, "has_cookies");
    KEY(s_custom, "custom");
    KEY(s_empty, "");
#undef KEY
    return PyModule_Create(&definition);
}
