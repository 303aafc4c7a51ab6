// Output files of the commands (parse, learn, kelmo): file-name parts that stay one component,
// owner-only creation, files replaced rather than emptied, and the console handler filter.
//
// Header-only: every command module includes it after native.hpp and gets its own copy.
#pragma once

#include <pelorin/native/native.hpp>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace pelorin::cli {

namespace py = pybind11;
namespace pn = pelorin::native;

// Longest file name most file systems take, in bytes.
constexpr Py_ssize_t NAME_MAX_BYTES = 255;

// A text cut to at most `budget` bytes of UTF-8, ending in a short digest of the whole text when
// it had to be cut (so that two long texts keep two files).
inline py::object fit_bytes(const py::object &text, Py_ssize_t budget) {
    // a character takes at most four bytes: most names need no encoding to tell
    if (PyUnicode_GET_LENGTH(text.ptr()) * 4 <= budget) return text;
    py::object encoded = text.attr(PN_STR("encode"))("utf-8", "surrogatepass");
    if (PyBytes_GET_SIZE(encoded.ptr()) <= budget) return text;
    py::object digest = py::module_::import("hashlib").attr("sha1")(encoded).attr(PN_STR("hexdigest"))();
    py::object tag = pn::concat_str({"-", py::object(digest[py::slice(0, 8, 1)])});
    Py_ssize_t keep = budget - 9;
    // cut on a character boundary: drop characters until the UTF-8 form fits
    py::object head = text;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n > keep) n = keep;
    while (n > 0) {
        head = pn::steal(PyUnicode_Substring(text.ptr(), 0, n));
        py::object b = head.attr(PN_STR("encode"))("utf-8", "surrogatepass");
        if (PyBytes_GET_SIZE(b.ptr()) <= keep) break;
        --n;
    }
    if (n <= 0) head = py::str("");
    return pn::concat_str({head, tag});
}

// Separators and control characters become "-": the result is one file-name component.
inline py::object name_safe(py::handle text) {
    py::object s = pn::steal(PyObject_Str(text.ptr()));
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    bool clean = true;
    for (Py_ssize_t i = 0; i < n && clean; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(s.ptr(), i);
        if (ch == '/' || ch < 0x20 || ch == 0x7f) clean = false;
    }
    if (clean) return s;
    std::u32string out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(s.ptr(), i);
        if (ch == '/' || ch < 0x20 || ch == 0x7f) ch = '-';
        out.push_back(ch);
    }
    return pn::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t)out.size()));
}

// One part of a file name: made safe and cut to `budget` bytes.
inline py::object name_part(py::handle text, Py_ssize_t budget) { return fit_bytes(name_safe(text), budget); }

// A file that is written afresh replaces the old one by a new file rather than by emptying it:
// emptying a file the system has not finished writing out makes it wait for that write (a rerun
// into the same directory would pay it for every file), and a link in its place is not followed.
inline void remove_old(const py::object &fs) {
    if (::unlink(PyBytes_AS_STRING(fs.ptr())) == 0 || errno == ENOENT) return;
    // anything else (a directory in the way, no permission) is reported by the open that follows
}

inline py::object fs_path(py::handle path) {
    return py::module_::import("os").attr(PN_STR("fsencode"))(path);
}

// Removes a file left by an earlier run, when there is one.
inline void remove_stale(py::handle path) { remove_old(fs_path(path)); }

// Creates the file (owner-only) when it is missing; `truncate` replaces an existing one.
inline void create_private(py::handle path, bool truncate) {
    py::object fs = fs_path(path);
    if (truncate) remove_old(fs);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    int fd = ::open(PyBytes_AS_STRING(fs.ptr()), flags, 0600);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    ::close(fd);
}

// A new file holding `text` (closed whatever happens).
inline void write_file(py::handle path, py::handle text) {
    remove_old(fs_path(path));
    py::object fh = py::module_::import("builtins").attr("open")(path, "w");
    try {
        fh.attr(PN_STR("write"))(text);
    } catch (py::error_already_set &) {
        fh.attr(PN_STR("close"))();
        throw;
    }
    fh.attr(PN_STR("close"))();
}

// A handler filter that lets each record through once: a console handler that hangs on both a
// device's logger and the root logger sees a propagating device record twice.
inline py::object once_filter(py::handle module, const char *qualname) {
    py::list last;
    last.append(py::none());
    pn::FunctionOptions o;
    o.qualname = qualname;
    o.data = last;
    return pn::make_function(
        module, "once", "(record)",
        [](pn::Call &c) -> py::object {
            py::list last = py::reinterpret_borrow<py::list>(c.data());
            if (last[0].ptr() == c["record"].ptr()) return py::bool_(false);
            last[0] = c["record"];
            return py::bool_(true);
        },
        o);
}

// Setting a logger's level empties the level caches of every logger: done only for a change.
inline void set_level(py::handle logger, py::handle level) {
    if (!pn::equal(logger.attr(PN_STR("level")), level)) logger.attr(PN_STR("setLevel"))(level);
}

// json.dumps(value, sort_keys=True, indent=2); keys that cannot be sorted together (numbers beside
// texts) are written as texts, the way JSON has them anyway.
inline py::object dumps_sorted(py::handle json, py::handle value) {
    py::dict kw;
    kw["indent"] = 2;
    kw["sort_keys"] = true;
    try {
        return pn::call(json.attr(PN_STR("dumps")), py::make_tuple(value), kw);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        py::object copy = json.attr(PN_STR("loads"))(json.attr(PN_STR("dumps"))(value));
        return pn::call(json.attr(PN_STR("dumps")), py::make_tuple(copy), kw);
    }
}

}  // namespace pelorin::cli
