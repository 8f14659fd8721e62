#include "native/json/writer.hpp"

#include "native/py/errors.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace json {
namespace {

using py::handle;
using py::ref;

// How each ASCII character is written inside a string: 0 as itself, 'u' as
// \u00XX, anything else as a backslash and that letter.
constexpr std::array<char, 128> escapes = [] {
    std::array<char, 128> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

// The longest form of one character: \u00XX.
constexpr std::size_t max_char_bytes = 6;

// Growing UTF-8 text. Writers ask for room for the most they may write and
// then store through the pointer, so small pieces cost no library call.
// The storage is kept for the next text written on the same thread: growing
// fresh memory for every text (page faults, copies) costs more than the
// encoding itself.
class output {
public:
    output() {
        if (!spare_in_use) {
            spare_in_use = borrowed_ = true;
            bytes_.swap(spare);
        }
        if (bytes_.size() < initial_size) bytes_.resize(initial_size);
    }
    output(const output&) = delete;
    output& operator=(const output&) = delete;
    ~output() {
        if (!borrowed_) return;
        if (bytes_.size() <= kept_size) bytes_.swap(spare);
        spare_in_use = false;
    }

    char* room(std::size_t n) {
        if (used_ + n > bytes_.size()) bytes_.resize(std::max(2 * bytes_.size(), used_ + n));
        return bytes_.data() + used_;
    }
    void commit(char* end) { used_ = static_cast<std::size_t>(end - bytes_.data()); }

    void put(char c) { *room(1) = c; ++used_; }
    void put(std::string_view text) {
        char* p = room(text.size());
        std::memcpy(p, text.data(), text.size());
        used_ += text.size();
    }

    std::string_view view() const { return {bytes_.data(), used_}; }

private:
    static constexpr std::size_t initial_size = 64 * 1024;
    static constexpr std::size_t kept_size = 16 * 1024 * 1024;
    // A text written while another is being written on the same thread
    // gets storage of its own.
    static thread_local std::string spare;
    static thread_local bool spare_in_use;

    std::string bytes_;
    std::size_t used_ = 0;
    bool borrowed_ = false;
};

thread_local std::string output::spare;
thread_local bool output::spare_in_use = false;

char* put_escape(char* p, char c) {
    char kind = escapes[static_cast<unsigned char>(c)];
    *p++ = '\\';
    if (kind != 'u') {
        *p++ = kind;
        return p;
    }
    static constexpr char hex[] = "0123456789abcdef";
    *p++ = 'u';
    *p++ = '0';
    *p++ = '0';
    *p++ = hex[(c >> 4) & 0xf];
    *p++ = hex[c & 0xf];
    return p;
}

// One container whose members are still being written. `object` is the
// container as given (what the circular-reference check compares);
// `members` is the list or tuple walked (none for a dict).
struct open_container {
    enum class kind : unsigned char { sequence, dict };
    ref object;
    ref members;
    kind walk;
    Py_ssize_t position = 0;  // next index, or the PyDict_Next position
    bool first = true;
};

// Thrown where the value holds something whose text or failure only the
// interpreter's own encoder can give: the caller then calls it.
struct not_plain {};

// Deeper nesting than this is left to the interpreter: how deep its encoder
// goes before it fails depends on the version (a count on 3.13, the C stack
// on 3.14 and later), and no site file or cookie list comes near it.
constexpr std::size_t max_plain_depth = 32;

// One level of the interpreter's recursion count, given back on the way out
// unless the container's stack entry takes it over.
class depth_level {
public:
    // At the limit, the interpreter's encoder says what happens, with its notes.
    depth_level() {
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
            if (!PyErr_ExceptionMatches(PyExc_RecursionError)) py::throw_error();
            PyErr_Clear();
            throw not_plain{};
        }
    }
    depth_level(const depth_level&) = delete;
    depth_level& operator=(const depth_level&) = delete;
    ~depth_level() {
        if (held_) Py_LeaveRecursiveCall();
    }
    void hand_over() { held_ = false; }

private:
    bool held_ = true;
};

// The encoder of json.dumps(value, ensure_ascii=False, indent=2) for plain
// values, writing UTF-8 as it goes: exact dicts, lists, tuples, strings,
// ints, floats, True, False and None, nested at most max_plain_depth deep,
// with keys json takes. For these the text is fixed on every interpreter
// version and no code of the caller's runs. Anything else (a subclass, an
// object json refuses, a circular reference, an int beyond the digit limit)
// throws not_plain: what json.dumps gives or raises for it, with its notes,
// is the interpreter's to say. Containers are kept on an explicit stack.
class encoder {
public:
    explicit encoder(std::string_view file_line_break) : file_line_break_(file_line_break) {}
    encoder(const encoder&) = delete;
    encoder& operator=(const encoder&) = delete;
    ~encoder() {
        for (std::size_t i = 0; i < open_.size(); ++i) Py_LeaveRecursiveCall();
    }

    std::optional<std::string> run(handle root) {
        try {
            value(root);
            while (!open_.empty()) {
                if (!write_next_member(open_.back())) close_innermost();
            }
        } catch (const not_plain&) {
            return std::nullopt;
        }
        if (saw_surrogate_) raise_unencodable();
        return std::string(out_.view());
    }

private:
    output out_;
    std::vector<open_container> open_;
    bool saw_surrogate_ = false;
    std::string_view file_line_break_;

    void newline_indent(std::size_t level) {
        char* p = out_.room(1 + 2 * level);
        *p++ = '\n';
        for (std::size_t i = 0; i < 2 * level; ++i) *p++ = ' ';
        out_.commit(p);
    }

    // Values: constants, strings and numbers are written at once; lists,
    // tuples and dicts are opened and their members written by `run`.
    void value(handle v) {
        PyObject* o = v.get();
        if (o == Py_None) {
            out_.put("null");
        } else if (o == Py_True) {
            out_.put("true");
        } else if (o == Py_False) {
            out_.put("false");
        } else if (PyUnicode_CheckExact(o)) {
            string(o);
        } else if (PyLong_CheckExact(o)) {
            integer(o);
        } else if (PyFloat_CheckExact(o)) {
            floating(o);
        } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            open_sequence(v);
        } else if (PyDict_CheckExact(o)) {
            open_dict(v);
        } else {
            throw not_plain{};
        }
    }

    void integer(PyObject* o) {
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (small == -1 && PyErr_Occurred()) py::throw_error();
            char* p = out_.room(24);
            out_.commit(std::to_chars(p, p + 24, small).ptr);
            return;
        }
        // int.__repr__ itself; past the digit limit it raises, and that
        // error is json.dumps's to raise, with its notes.
        ref text = ref::steal_or_null(PyLong_Type.tp_repr(o));
        if (!text) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) py::throw_error();
            PyErr_Clear();
            throw not_plain{};
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (data == nullptr) py::throw_error();
        out_.put(std::string_view(data, static_cast<std::size_t>(size)));
    }

    void floating(PyObject* o) {
        double x = PyFloat_AS_DOUBLE(o);
        if (!std::isfinite(x)) {
            out_.put(x > 0 ? "Infinity" : x < 0 ? "-Infinity" : "NaN");
            return;
        }
        float_repr(x);
    }

    // float.__repr__: the shortest digits
    // that read back to the same double, in fixed notation when the decimal
    // point falls at most 16 places after the first digit and at most 4
    // zeros before it, otherwise as d.ddde+XX with at least two exponent
    // digits; a whole number gets ".0".
    void float_repr(double x) {
        std::array<char, 32> sci;
        char* sci_end = std::to_chars(sci.data(), sci.data() + sci.size(), x, std::chars_format::scientific).ptr;
        const char* s = sci.data();
        char* p = out_.room(32);
        if (*s == '-') *p++ = *s++;
        std::array<char, 17> digits;
        std::size_t count = 0;
        for (; *s != 'e'; ++s) {
            if (*s != '.') digits[count++] = *s;
        }
        ++s;
        if (*s == '+') ++s;
        int exponent = 0;
        std::from_chars(s, sci_end, exponent);
        int point = exponent + 1;  // digits before the decimal point
        if (point > -4 && point <= 16) {
            if (point <= 0) {
                *p++ = '0';
                *p++ = '.';
                for (int i = point; i < 0; ++i) *p++ = '0';
                p = std::copy_n(digits.data(), count, p);
            } else if (static_cast<std::size_t>(point) < count) {
                p = std::copy_n(digits.data(), point, p);
                *p++ = '.';
                p = std::copy_n(digits.data() + point, count - static_cast<std::size_t>(point), p);
            } else {
                p = std::copy_n(digits.data(), count, p);
                for (std::size_t i = count; i < static_cast<std::size_t>(point); ++i) *p++ = '0';
                *p++ = '.';
                *p++ = '0';
            }
        } else {
            *p++ = digits[0];
            if (count > 1) {
                *p++ = '.';
                p = std::copy_n(digits.data() + 1, count - 1, p);
            }
            *p++ = 'e';
            *p++ = exponent < 0 ? '-' : '+';
            int magnitude = exponent < 0 ? -exponent : exponent;
            if (magnitude < 10) *p++ = '0';
            p = std::to_chars(p, p + 4, magnitude).ptr;
        }
        out_.commit(p);
    }

    // Keys: strings as they are; floats, the three constants and ints as
    // the text json gives them, quoted.
    void key(handle k) {
        PyObject* o = k.get();
        if (PyUnicode_CheckExact(o)) {
            string(o);
            return;
        }
        if (!PyFloat_CheckExact(o) && !PyLong_CheckExact(o) && o != Py_None && o != Py_True && o != Py_False) {
            throw not_plain{};
        }
        out_.put('"');
        if (PyFloat_CheckExact(o)) {
            floating(o);
        } else if (o == Py_True || o == Py_False || o == Py_None) {
            out_.put(o == Py_True ? "true" : o == Py_False ? "false" : "null");
        } else {
            integer(o);
        }
        out_.put('"');
    }

    // Strings: only '"', '\\' and U+0000..U+001F are escaped; everything
    // else is written as UTF-8. A surrogate is written in its three-byte
    // form and remembered, so that the complete text can be rebuilt for the
    // UnicodeEncodeError that encoding it would raise.
    void string(PyObject* s) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(s);
        const void* data = PyUnicode_DATA(s);
        out_.put('"');
        switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            chars(static_cast<const Py_UCS1*>(data), length);
            break;
        case PyUnicode_2BYTE_KIND:
            chars(static_cast<const Py_UCS2*>(data), length);
            break;
        default:
            chars(static_cast<const Py_UCS4*>(data), length);
            break;
        }
        out_.put('"');
    }

    template <class Char>
    void chars(const Char* text, Py_ssize_t length) {
        constexpr Py_ssize_t chunk = 4096;
        for (Py_ssize_t start = 0; start < length; start += chunk) {
            Py_ssize_t stop = std::min(length, start + chunk);
            char* p = out_.room(max_char_bytes * static_cast<std::size_t>(stop - start));
            for (Py_ssize_t i = start; i < stop; ++i) {
                Py_UCS4 c = text[i];
                if (c < 0x80) {
                    if (escapes[c] == 0) {
                        *p++ = static_cast<char>(c);
                    } else {
                        p = put_escape(p, static_cast<char>(c));
                    }
                } else if (c < 0x800) {
                    *p++ = static_cast<char>(0xc0 | (c >> 6));
                    *p++ = static_cast<char>(0x80 | (c & 0x3f));
                } else if (c < 0x10000) {
                    if (c >= 0xd800 && c <= 0xdfff) saw_surrogate_ = true;
                    *p++ = static_cast<char>(0xe0 | (c >> 12));
                    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
                    *p++ = static_cast<char>(0x80 | (c & 0x3f));
                } else {
                    *p++ = static_cast<char>(0xf0 | (c >> 18));
                    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
                    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
                    *p++ = static_cast<char>(0x80 | (c & 0x3f));
                }
            }
            out_.commit(p);
        }
    }

    // Containers, in the interpreter encoder's order: count the depth, take
    // the members, write an empty one as []/{}, refuse one that is already
    // open, then write the bracket and the first line break.
    bool is_open(handle container) const {
        return std::any_of(open_.begin(), open_.end(), [&](const open_container& c) { return c.object.is(container); });
    }

    void push(handle container, ref members, open_container::kind walk, depth_level& depth) {
        if (is_open(container) || open_.size() >= max_plain_depth) throw not_plain{};
        open_.push_back({ref::borrow(container), std::move(members), walk});
        depth.hand_over();
        out_.put(walk == open_container::kind::sequence ? '[' : '{');
        newline_indent(open_.size());
    }

    void open_sequence(handle seq) {
        depth_level depth;
        // An exact list or tuple is walked as it is.
        ref members = ref::borrow(seq);
        if (PySequence_Fast_GET_SIZE(members.get()) == 0) {
            out_.put("[]");
            return;
        }
        push(seq, std::move(members), open_container::kind::sequence, depth);
    }

    void open_dict(handle dict) {
        depth_level depth;
        if (PyDict_GET_SIZE(dict.get()) == 0) {
            out_.put("{}");
            return;
        }
        push(dict, ref{}, open_container::kind::dict, depth);
    }

    void close_innermost() {
        char bracket = open_.back().walk == open_container::kind::sequence ? ']' : '}';
        open_.pop_back();
        Py_LeaveRecursiveCall();
        newline_indent(open_.size());
        out_.put(bracket);
    }

    void separator(open_container& c) {
        if (c.first) {
            c.first = false;
            return;
        }
        out_.put(',');
        newline_indent(open_.size());
    }

    // Writes the container's next member (opening it, if it is a container
    // itself); false once every member has been written.
    bool write_next_member(open_container& c) {
        switch (c.walk) {
        case open_container::kind::sequence: {
            if (c.position >= PySequence_Fast_GET_SIZE(c.members.get())) return false;
            ref item = ref::borrow(PySequence_Fast_GET_ITEM(c.members.get(), c.position));
            ++c.position;
            separator(c);
            value(item);
            return true;
        }
        case open_container::kind::dict: {
            PyObject* k = nullptr;
            PyObject* v = nullptr;
            if (!PyDict_Next(c.object.get(), &c.position, &k, &v)) return false;
            ref held_key = ref::borrow(k), held_value = ref::borrow(v);
            separator(c);
            member(held_key, held_value);
            return true;
        }
        }
        return false;
    }

    void member(handle k, handle v) {
        key(k);
        out_.put(": ");
        value(v);
    }

    // The text json.dumps would return, rebuilt from the three-byte forms and
    // encoded as str.encode("utf-8") does: that raises the error with its
    // position counted in the whole text.
    [[noreturn]] void raise_unencodable() {
        std::string_view bytes = out_.view();
        std::string as_in_file;
        if (file_line_break_ != "\n") {
            for (char c : bytes) {
                if (c == '\n') {
                    as_in_file += file_line_break_;
                } else {
                    as_in_file += c;
                }
            }
            bytes = as_in_file;
        }
        ref text = ref::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass"));
        ref encoded = ref::steal(PyUnicode_AsUTF8String(text.get()));
        py::raise(PyExc_SystemError, "text with a surrogate was encoded");
    }
};

}  // namespace

std::optional<std::string> plain_dumps(py::handle value, std::string_view file_line_break) {
    return encoder(file_line_break).run(value);
}

}  // namespace json
