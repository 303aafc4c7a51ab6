// Output files of the commands (parse, learn, kelmo): file-name parts that stay one component, and
// the check that no two devices or commands of a run share a file; the one way files are created in
// the output directory (nothing found at a name written through, owner-only files, files replaced
// rather than emptied, text that is not UTF-8 escaped), the log handlers on those files, the console
// file and the loggers put back after it, the exception file of a failure, the connection log's last
// word on a failed connection, and the archive of the output directory.
//
// Header-only: every command module includes it after native.hpp and gets its own copy.
#pragma once

#include <pelorin/native/native.hpp>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::cli::commands {

namespace py = pybind11;
namespace pn = pelorin::native;

// list(o): a list copy of any iterable.
inline py::object list_of(py::handle o) { return pn::steal(PySequence_List(o.ptr())); }

// The UTF-8 bytes of a text (lone surrogates kept, as "surrogatepass" keeps them).
inline py::object utf8_bytes(py::handle text) {
    return pn::steal(
        PyUnicode_AsEncodedString(pn::as_str(text, "a file name").ptr(), "utf-8", "surrogatepass"));
}

// Longest file name most file systems take, in bytes.
constexpr Py_ssize_t NAME_MAX_BYTES = 255;

// A text cut to at most `budget` bytes of UTF-8, ending in a short digest of the whole text when
// it had to be cut (so that two long texts keep two files).
inline py::object fit_bytes(const py::object &text, Py_ssize_t budget) {
    // a character takes at most four bytes: most names need no encoding to tell
    if (PyUnicode_GET_LENGTH(text.ptr()) * 4 <= budget) return text;
    py::object encoded = utf8_bytes(text);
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
        py::object b = utf8_bytes(head);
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

// Every file a command creates in its output directory is opened here, and only here:
// - the file's name within its directory is one component, opened without following a link, so
//   it stays inside the directory the command was given;
// - nothing found at the name is written through unless it is a regular file of the user's own
//   with no other name, which a log that is appended to keeps (its mode made owner-only); anything
//   else (a symbolic link, a FIFO, a device, a hard link, another user's file) is removed, the name
//   only, and a new file takes its place, made with O_EXCL; a name that cannot be freed (a
//   directory, or a file in a shared directory that the user may not remove) is an error;
// - opening never waits: a FIFO or a device is opened without blocking, and only for its type to
//   be seen;
// - the files are readable by their owner only: what they hold is what the devices printed.
// A file written afresh replaces the old one by a new file rather than by emptying it, too:
// emptying a file the system has not finished writing out makes it wait for that write (a rerun
// into the same directory would pay it for every file).

enum class Access { Shared, OwnerOnly };
enum class Mode { Fresh, Append };

inline py::object fs_path(py::handle path) {
    // os.fsencode(path), for a text, bytes or path-like object
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
    return pn::steal(bytes);
}

[[noreturn]] inline void raise_os_error(py::handle path, int err) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// How often a name that keeps being taken again while it is replaced is tried.
constexpr int OPEN_TRIES = 8;

// Whether the open file `fd` may be appended to as it is: a regular file of the user's own with no
// other name. A log's mode is made owner-only.
inline bool appendable(int fd, Access access) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
        return false;
    return access != Access::OwnerOnly || (st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0;
}

// `fd` (opened without blocking) made to block again, as a file written by the program is.
inline int blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The file `name` (relative to the open directory `dir`, or AT_FDCWD; its last component is never
// followed), for writing: its descriptor, or -1 with errno telling why.
inline int open_in(int dir, const char *name, Mode mode, Access access) {
    mode_t permissions = access == Access::OwnerOnly ? 0600 : 0666;
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int tries = 0; tries < OPEN_TRIES; ++tries) {
        // a new file where nothing has the name (a first run)
        int fd = ::openat(dir, name, flags | O_CREAT | O_EXCL, permissions);
        if (fd >= 0) return blocking(fd);
        if (errno != EEXIST) return -1;
        if (mode == Mode::Append) {
            fd = ::openat(dir, name, flags | O_APPEND);
            if (fd >= 0) {
                if (appendable(fd, access)) return blocking(fd);
                ::close(fd);
            } else if (errno == ENOENT) {
                continue;  // gone meanwhile
            } else if (errno != ELOOP && errno != ENXIO && errno != EACCES && errno != EPERM &&
                       errno != ETXTBSY && errno != EWOULDBLOCK) {
                return -1;  // a directory, say: reported as it is
            }
        }
        // whatever has the name goes (the name only: a link's target stays as it is)
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return -1;
    }
    errno = EEXIST;
    return -1;
}

// The open descriptor of the file at `path` ("<directory>/<name>"), for writing.
inline int open_output(py::handle path, Mode mode, Access access) {
    py::object fs = fs_path(path);
    std::string full(PyBytes_AS_STRING(fs.ptr()), (size_t)PyBytes_GET_SIZE(fs.ptr()));
    size_t slash = full.rfind('/');
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        pn::raise(PyExc_ValueError, pn::concat_str({"not a file name: ", py::repr(path)}));
    // the last component is the one opened without following a link; the directory is found by its
    // path each time (a directory made anew during a run takes the later files)
    int fd = open_in(AT_FDCWD, full.c_str(), mode, access);
    if (fd < 0) raise_os_error(path, errno);
    return fd;
}

// The files a run is going to write, by name, each with what writes it. Two different writers of
// one name (the devices "a/b" and "a-b" both give "a-b") would write each other's files: such a
// run is refused before anything is written, naming both and how to keep them apart (a device can
// be renamed in the testbed; a command or a feature cannot, and is run apart instead).
class FileOwners {
public:
    // `owner` (a key) writes the file `name`; `described` tells what it is in the error, and `work`
    // is the command or feature that writes it (null for a device's own file, its connection log).
    void add(py::handle name, py::handle owner, py::handle described, py::handle work = py::handle()) {
        PyObject *had = PyDict_GetItemWithError(owners_.ptr(), name.ptr());
        if (!had) {
            if (PyErr_Occurred()) throw py::error_already_set();
            owners_[name] =
                py::make_tuple(owner, described, work ? pn::borrow(work) : py::object(py::none()));
            return;
        }
        py::tuple first = pn::borrow(had);
        if (pn::equal(first[0], owner)) return;
        py::object first_work = first[2];
        py::object advice;
        if (first_work.is_none() && !work)
            advice = py::str("rename one of them in the testbed");
        else if (first_work.is_none() || !work)
            advice = py::str(
                "rename the device in the testbed, or run them apart, in two runs with different "
                "--output directories");
        else if (pn::equal(first_work, work))  // one command on two devices
            advice = py::str(
                "rename one of the devices in the testbed, or run them apart, in two runs with different "
                "--output directories");
        else
            advice = pn::concat_str({"run ", py::repr(first_work), " and ", py::repr(work),
                                     " apart, in two runs with different --output directories"});
        pn::raise_exc(pn::borrow(PyExc_ValueError)(pn::concat_str(
            {first[1], " and ", described, " would write the same file ", py::repr(name), ": ", advice})));
    }
    // The files "<stem><ending>" of `owner`, one per ending.
    void add_all(py::handle stem, std::initializer_list<const char *> endings, py::handle owner,
                 py::handle described, py::handle work = py::handle()) {
        for (const char *ending : endings) add(pn::concat_str({stem, ending}), owner, described, work);
    }

private:
    py::dict owners_;
};

// What a device's or a device's feature's files are, for FileOwners.
inline py::object described_device(py::handle device_name) {
    return pn::concat_str({"the device ", py::repr(device_name)});
}
inline py::object described_work(const char *kind, py::handle what, py::handle device_name) {
    return pn::concat_str({kind, " ", py::repr(what), " on the device ", py::repr(device_name)});
}

// Refuses a feature command's run (learn, kelmo) whose devices and features would share a file: each
// device of `names` the testbed has writes, for each feature, the files "<stem(device, feature)><ending>",
// and the connection log `connection_log(name)` unless that is null. The error names a feature as
// `shown(feature)` shows it.
template <class Stem, class ConnectionLog, class Shown>
void check_feature_files(py::handle features, py::handle names, py::handle testbed, Stem &&stem,
                         std::initializer_list<const char *> endings, ConnectionLog &&connection_log,
                         Shown &&shown) {
    FileOwners owners;
    py::object devices = testbed.attr(PN_STR("devices"));
    for (py::handle name : names) {
        if (!pn::contains(devices, name)) continue;  // reported in the summary
        py::object device = devices[name];
        py::object device_name = device.attr(PN_STR("name"));
        py::object log = connection_log(name);
        if (log) owners.add(log, device_name, described_device(device_name));
        for (py::handle feature : features) {
            py::object as_shown = shown(feature);
            owners.add_all(stem(device, feature), endings, py::make_tuple(device_name, feature),
                           described_work("the feature", as_shown, device_name), as_shown);
        }
    }
}

template <class Stem, class ConnectionLog>
void check_feature_files(py::handle features, py::handle names, py::handle testbed, Stem &&stem,
                         std::initializer_list<const char *> endings, ConnectionLog &&connection_log) {
    check_feature_files(features, names, testbed, std::forward<Stem>(stem), endings,
                        std::forward<ConnectionLog>(connection_log),
                        [](py::handle feature) { return pn::borrow(feature); });
}

// Removes a file left by an earlier run, when there is one (a link is removed, not followed).
inline void remove_stale(py::handle path) {
    py::object fs = fs_path(path);
    ::unlink(PyBytes_AS_STRING(fs.ptr()));  // missing, or in the way of a later open that reports it
}

// Creates the file (owner-only) when it is missing; `truncate` replaces an existing one.
inline void create_private(py::handle path, bool truncate) {
    ::close(open_output(path, truncate ? Mode::Fresh : Mode::Append, Access::OwnerOnly));
}

// The text stream of a file opened by open_output, the way open(path, "w"/"a") has it.
inline py::object text_stream(int fd, const char *mode, py::handle encoding = py::none(),
                              py::handle errors = py::none()) {
    py::dict kw;
    kw["encoding"] = encoding;
    kw["errors"] = errors;
    py::object open;
    try {
        open = py::module_::import("io").attr("open");
        return pn::call(open, py::make_tuple(fd, mode), kw);
    } catch (py::error_already_set &) {
        ::close(fd);
        throw;
    }
}

// What text written to a file or a log does with a character that UTF-8 cannot hold (a byte of a
// command line that was not UTF-8): written as a backslash escape, the rest of the text kept.
constexpr const char *TEXT_ERRORS = "backslashreplace";

// A new file holding `text` in UTF-8, written as open(path, "w").write(text) writes it (closed
// whatever happens).
// An error in writing names the file (a stream on a descriptor knows no file name).
inline void write_file(py::handle path, py::handle text, Access access = Access::OwnerOnly) {
    py::object fh =
        text_stream(open_output(path, Mode::Fresh, access), "w", py::str("utf-8"), py::str(TEXT_ERRORS));
    try {
        pn::then_close(fh, [&] { fh.attr(PN_STR("write"))(text); });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object number = pn::getattr_or(e.value(), "errno", py::none());
        if (number.is_none() || !pn::getattr_or(e.value(), "filename", py::none()).is_none()) throw;
        py::object named = py::handle(PyExc_OSError)(number, e.value().attr("strerror"), path);
        pn::raise_exc_from_none(named, e.value());
    }
}

// Writes the bytes `data` to the new file `fd` of `path` and closes it.
inline void write_all(int fd, py::handle path, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            raise_os_error(path, err);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) raise_os_error(path, errno);
}

// A new file holding the bytes `data`.
inline void write_bytes(py::handle path, const std::string &data, Access access = Access::OwnerOnly) {
    write_all(open_output(path, Mode::Fresh, access), path, data);
}

// The errors handler of a log handler's file: the handler's own, TEXT_ERRORS when it has none.
inline py::object log_errors(py::handle handler) {
    py::object errors = pn::getattr_or(handler, "errors", py::none());
    return errors.is_none() ? py::str(TEXT_ERRORS) : errors;
}

// A logging handler of `handler_cls` (a logging.FileHandler) writing to the log at `path`, the
// file opened here (owner-only; afresh, or appended to) rather than by the handler.
inline py::object log_handler(py::handle handler_cls, py::handle path, Mode mode) {
    py::dict kw;
    kw["delay"] = true;
    py::object handler = pn::call(handler_cls, py::make_tuple(path, "a"), kw);
    try {
        int fd = open_output(path, mode, Access::OwnerOnly);
        handler.attr(PN_STR("stream")) =
            text_stream(fd, "a", handler.attr(PN_STR("encoding")), log_errors(handler));
    } catch (py::error_already_set &) {
        pn::cleanup([&] { handler.attr(PN_STR("close"))(); });
        throw;
    }
    return handler;
}

// ---------------------------------------------------------------------------------------------
// Write errors of the log files, held for the command

// The first error in writing a file that a log handler writes (a command's console file, the
// connection log). Logging would print it, with the record (a device's output), and go on; the
// command instead ends with it, naming the file, once the command's other files are written, and
// before anything more is sent to the device.
struct FileError {
    py::list slot;  // [the error or None, the path of the file being written]
    FileError() {
        slot.append(py::none());
        slot.append(py::none());
    }
    // The file written from now on.
    void point(py::handle path) { slot[1] = path; }
    // `err` (an errno) in writing the file pointed at: kept when it is the first.
    void note(int err) {
        if (pending()) return;
        slot[0] = py::handle(PyExc_OSError)(err, py::str(::strerror(err)), py::object(slot[1]));
    }
    // The OSError `error` in writing the file pointed at: kept, as the file's, when it is the first.
    void note(py::handle error) {
        if (pending()) return;
        py::object number = pn::getattr_or(error, "errno", py::none());
        py::object strerror = pn::getattr_or(error, "strerror", py::none());
        py::object path = slot[1];
        if (number.is_none() || path.is_none())
            slot[0] = error;
        else
            slot[0] = py::handle(PyExc_OSError)(number, strerror, path);
    }
    bool pending() const { return PyList_GET_ITEM(slot.ptr(), 0) != Py_None; }
    void clear() { slot[0] = py::none(); }
    // Raises the error kept (once), when there is one.
    void raise_pending() {
        if (!pending()) return;
        py::object error = slot[0];
        clear();
        pn::raise_exc(error);
    }
};

// The handler's handleError while its write errors are held: an OSError is kept in the slot (the
// function's data), and the handler's stream is closed and replaced by one that keeps what it is
// given; any other error (a record that cannot be formatted) is the handler class's to report.
inline py::object held_write_error(pn::Call &c) {
    py::handle handler = c.self();
    py::object error = pn::steal(PyErr_GetHandledException());
    if (error && PyObject_IsInstance(error.ptr(), PyExc_OSError) == 1) {
        FileError errors;
        errors.slot = pn::borrow<py::list>(c.data());
        errors.note(error);
        py::object stream = pn::getattr_or(handler, "stream", py::none());
        handler.attr(PN_STR("stream")) = py::module_::import("io").attr("StringIO")();
        if (!stream.is_none()) pn::cleanup([&] { stream.attr(PN_STR("close"))(); });
        return py::none();
    }
    py::object own = pn::steal(PyObject_GetAttrString((PyObject *)Py_TYPE(handler.ptr()), "handleError"));
    return own(handler, c["record"]);
}

// The handler's write errors go to `errors` from now on (its handleError, a function of `module`
// named `qualname`, for an OSError); the handler then writes nowhere, so that neither its later
// records nor its closing meet the error again.
inline void hold_write_errors(py::handle handler, const FileError &errors, py::handle module,
                              const char *qualname) {
    pn::FunctionOptions o;
    o.data = errors.slot;
    o.qualname = qualname;
    py::object function = pn::make_function(module, "handleError", "(self, record)", held_write_error, o);
    handler.attr("handleError") = pn::steal(PyMethod_New(function.ptr(), handler.ptr()));
}

// The handler's handleError is its class's again.
inline void release_write_errors(py::handle handler) {
    handler.attr("__dict__").attr("pop")("handleError", py::none());
}

// A handler filter that lets each record through once: a console handler that hangs on both a
// device's logger and the root logger sees a propagating device record twice.
// `last` ([the last record let through]) is the filter's state, for a caller that shares it.
inline py::object once_filter(py::handle module, const char *qualname, py::list last = py::list()) {
    if (PyList_GET_SIZE(last.ptr()) == 0) last.append(py::none());
    pn::FunctionOptions o;
    o.qualname = qualname;
    o.data = last;
    return pn::make_function(
        module, "once", "(record)",
        [](pn::Call &c) -> py::object {
            py::list last = pn::borrow<py::list>(c.data());
            if (last[0].ptr() == c["record"].ptr()) return py::bool_(false);
            last[0] = c["record"];
            return py::bool_(true);
        },
        o);
}

// Empties one logger's cache of level checks.
inline void clear_level_cache(PyObject *logger) {
    py::object cache = pn::steal(PyObject_GetAttr(logger, PN_STR("_cache").ptr()));
    if (PyDict_CheckExact(cache.ptr()))
        PyDict_Clear(cache.ptr());
    else
        cache.attr(PN_STR("clear"))();
}

// The names of the loggers of the logging manager, sorted, so that the loggers below one logger
// are found without walking every logger (a run holds one logger a device). It follows the
// manager's dictionary of loggers, which in the ordinary run of things only grows: the names added
// since the last look are the last ones of the dictionary, found by walking it backwards to the
// last name seen then. Anything else (a name removed, another dictionary) has the index made anew.
// Used under logging's lock; never destroyed, like every module-lifetime object.
struct LoggerIndex {
    PyObject *loggers = nullptr;  // the dictionary indexed
    PyObject *names = nullptr;    // a list of its text keys, sorted
    PyObject *last = nullptr;     // its last key when it was indexed
    Py_ssize_t size = 0;          // its size then

    // More names than this added at once: the index is made anew rather than added to.
    static constexpr size_t MANY = 64;

    void rebuild(PyObject *dict) {
        py::list found;
        PyObject *key, *value, *final_key = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            final_key = key;
            if (PyUnicode_Check(key) && PyList_Append(found.ptr(), key) != 0) throw py::error_already_set();
        }
        if (PyList_Sort(found.ptr()) != 0) throw py::error_already_set();
        Py_INCREF(dict);
        Py_XSETREF(loggers, dict);
        Py_XSETREF(names, found.release().ptr());
        Py_XINCREF(final_key);
        Py_XSETREF(last, final_key);
        size = PyDict_GET_SIZE(dict);
    }

    // Where `text` goes in the sorted names (before any equal name).
    Py_ssize_t lower_bound(PyObject *text) const {
        Py_ssize_t lo = 0, hi = PyList_GET_SIZE(names);
        while (lo < hi) {
            Py_ssize_t mid = lo + (hi - lo) / 2;
            int order = PyUnicode_Compare(PyList_GET_ITEM(names, mid), text);
            if (order == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (order < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    // The index brought up to date with `dict`.
    void refresh(PyObject *dict) {
        if (loggers != dict || !last) return rebuild(dict);
        Py_ssize_t now = PyDict_GET_SIZE(dict);
        if (now == size) {
            // nothing added (or as many removed as added: the last key tells)
            py::object backwards = pn::steal(PyObject_CallOneArg((PyObject *)&PyReversed_Type, dict));
            py::object newest = pn::steal(PyIter_Next(backwards.ptr()));
            if (!newest && PyErr_Occurred()) throw py::error_already_set();
            if (newest.ptr() != last) rebuild(dict);
            return;
        }
        if (now < size || static_cast<size_t>(now - size) > MANY) return rebuild(dict);
        std::vector<py::object> added;
        py::object backwards = pn::steal(PyObject_CallOneArg((PyObject *)&PyReversed_Type, dict));
        bool met = false;
        while (PyObject *key = PyIter_Next(backwards.ptr())) {
            py::object k = pn::steal(key);
            if (key == last) {
                met = true;
                break;
            }
            added.push_back(std::move(k));
            if (added.size() > static_cast<size_t>(now - size)) break;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        if (!met || static_cast<Py_ssize_t>(added.size()) != now - size) return rebuild(dict);
        for (const py::object &key : added) {
            if (!PyUnicode_Check(key.ptr())) continue;
            if (PyList_Insert(names, lower_bound(key.ptr()), key.ptr()) != 0) throw py::error_already_set();
        }
        Py_INCREF(added.front().ptr());
        Py_XSETREF(last, added.front().ptr());
        size = now;
    }

    // Calls `each(logger)` for every entry of `dict` whose name starts with `prefix`.
    template <class Each>
    void below(PyObject *dict, PyObject *prefix, Each &&each) {
        refresh(dict);
        for (Py_ssize_t i = lower_bound(prefix); i < PyList_GET_SIZE(names); ++i) {
            py::object held = pn::borrow(PyList_GET_ITEM(names, i));
            PyObject *name = held.ptr();
            Py_ssize_t starts = PyUnicode_Tailmatch(name, prefix, 0, PY_SSIZE_T_MAX, -1);
            if (starts < 0) throw py::error_already_set();
            if (!starts) break;
            PyObject *value = PyDict_GetItemWithError(dict, name);
            if (value)
                each(value);
            else if (PyErr_Occurred())
                throw py::error_already_set();
        }
    }
};

inline LoggerIndex &logger_index() {
    static LoggerIndex *index = new LoggerIndex();
    return *index;
}

// logger.setLevel(level), the same in effect, and only for a change: the level checked and set
// and the cached level checks that it can change emptied, under logging's lock. logging empties
// every logger's cache, in a loop of its own, on each change; with thousands of device loggers a
// command that sets levels on each device's turn spent most of its time there. Here a change of
// the root's level empties every cache, in one pass (a command changes it once); a change of
// another logger's level empties the caches of that logger and of the loggers below it, the only
// ones whose levels follow it, found through the sorted index of names (LoggerIndex) rather than
// by walking every logger. A logging module without the parts this relies on gets the plain
// setLevel.
inline void set_level(py::handle logger, py::handle level) {
    if (pn::equal(logger.attr(PN_STR("level")), level)) return;
    py::object logging = py::module_::import("logging");
    py::object acquire = pn::getattr_opt(logging, "_acquireLock"),
               release = pn::getattr_opt(logging, "_releaseLock"),
               check = pn::getattr_opt(logging, "_checkLevel"), manager = pn::getattr_opt(logger, "manager");
    py::object loggers = manager ? pn::getattr_opt(manager, "loggerDict") : py::object();
    py::object Logger = pn::getattr_opt(logging, "Logger");
    if (!acquire || !release || !check || !loggers || !PyDict_CheckExact(loggers.ptr()) || !Logger ||
        !PyType_Check(Logger.ptr())) {
        logger.attr(PN_STR("setLevel"))(level);
        return;
    }
    py::object checked = check(level);
    py::object root = manager.attr(PN_STR("root"));
    bool everyone = logger.is(root);
    // "<name>.": the start of the names of the loggers below this one
    py::object below = everyone ? py::object() : pn::concat_str({logger.attr(PN_STR("name")), "."});
    auto *logger_type = reinterpret_cast<PyTypeObject *>(Logger.ptr());
    acquire();
    pn::finally(
        [&] {
            logger.attr(PN_STR("level")) = checked;
            clear_level_cache(logger.ptr());
            if (!everyone) {
                if (!PyUnicode_Check(below.ptr())) return;
                logger_index().below(loggers.ptr(), below.ptr(), [&](PyObject *value) {
                    if (PyObject_TypeCheck(value, logger_type)) clear_level_cache(value);
                });
                return;
            }
            // the lock keeps loggers from being added while the dictionary is walked
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(loggers.ptr(), &pos, &key, &value))
                if (PyObject_TypeCheck(value, logger_type)) clear_level_cache(value);
            clear_level_cache(root.ptr());
        },
        [&] { release(); });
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

// os.makedirs(path, exist_ok=True)
inline void make_dirs(py::handle os, py::handle path) {
    py::dict kw;
    kw["exist_ok"] = true;
    pn::call(os.attr(PN_STR("makedirs")), py::make_tuple(path), kw);
}

// What in the path of a directory the command is given (`--output`, `--archive-dir`) another user
// may have planted, as the path is written: a symbolic link of another user (who can point it
// anywhere), or a directory of another user that others than its owner may write to (where anyone
// may have put a link or a directory); the user's own and root's are trusted. Null when nothing
// is; else why, naming the part of the path.
inline py::object planted_part(py::handle directory) {
    py::object fs = fs_path(directory);
    std::string full(PyBytes_AS_STRING(fs.ptr()), (size_t)PyBytes_GET_SIZE(fs.ptr()));
    uid_t me = ::geteuid();
    auto trusted = [me](uid_t owner) { return owner == me || owner == 0; };
    auto part = [&](size_t end) {
        return pn::steal(PyUnicode_DecodeFSDefaultAndSize(full.data(), (Py_ssize_t)end));
    };
    auto uid = [](uid_t owner) { return py::str(std::to_string(owner)); };
    for (size_t end = 0; end < full.size();) {
        size_t slash = full.find('/', end + 1);
        end = slash == std::string::npos ? full.size() : slash;
        if (full[end - 1] == '/') continue;  // "/" itself, or "//"
        std::string prefix = full.substr(0, end);
        struct stat st;
        if (::lstat(prefix.c_str(), &st) != 0) return py::object();  // made by the command from here
        if (S_ISLNK(st.st_mode)) {
            if (!trusted(st.st_uid))
                return pn::concat_str({"'", part(end), "' is a symbolic link owned by another user (uid ",
                                       uid(st.st_uid), ")"});
            if (::stat(prefix.c_str(), &st) != 0) return py::object();
        }
        if (S_ISDIR(st.st_mode) && !trusted(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)))
            return pn::concat_str({"'", part(end), "' is a directory owned by another user (uid ",
                                   uid(st.st_uid), ") that others can write to"});
    }
    return py::object();
}

// Refuses the directory `directory` (`what`: "output directory", "archive directory") when
// another user may have planted part of its path (planted_part): PermissionError, saying why.
inline void refuse_planted(py::handle directory, const char *what) {
    py::object why = planted_part(directory);
    if (!why) return;
    pn::raise_exc(py::handle(PyExc_PermissionError)(pn::concat_str(
        {"The ", what, " '", directory, "' is not used: ", why, "; give a directory of your own"})));
}

// os.makedirs(directory, exist_ok=True) for a directory the command is given (`what`: "output
// directory", "archive directory"), refused when another user may have planted part of its path
// (refuse_planted), with an error that says what is in the way when a name in its path is taken:
// a symbolic link to nothing, or a file that is not a directory (FileExistsError, the original
// error its cause).
inline void make_output_dir(py::handle os, py::handle directory, const char *what = "output directory") {
    refuse_planted(directory, what);
    try {
        make_dirs(os, directory);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
        py::object path = os.attr(PN_STR("path"));
        py::object taken = pn::getattr_or(e.value(), "filename", py::none());
        if (taken.is_none()) taken = pn::borrow(directory);
        py::object why;
        if (pn::truthy(path.attr(PN_STR("islink"))(taken)) && !pn::truthy(path.attr(PN_STR("exists"))(taken)))
            why = pn::concat_str({"'", taken, "' is a symbolic link to '", os.attr(PN_STR("readlink"))(taken),
                                  "', which does not exist"});
        else if (!pn::truthy(path.attr(PN_STR("isdir"))(taken)))
            why = pn::concat_str({"'", taken, "' is not a directory"});
        else
            throw;
        py::object error = py::handle(PyExc_FileExistsError)(
            pn::concat_str({"The ", what, " '", directory, "' cannot be made: ", why}));
        pn::raise_exc_from(error, e.value());
    }
}

// ---------------------------------------------------------------------------------------------
// The archive of the output directory: "<archive_dir>/snapshot.zip".
//
// The zip is written through the descriptor of a new file of a name of its own (made with O_EXCL
// in the archive directory, owner-only), which then takes the name snapshot.zip in one rename: the
// name is never opened, so nothing planted there is written through, and a reader never sees half
// an archive. The output directory is walked through descriptors, each entry opened relative to its
// directory without following a link: regular files and directories go in, symbolic links and
// anything else (FIFOs, sockets, devices) are left out. An archive directory inside the output
// directory leaves the archive out of itself. The walk holds a few descriptors, whatever the depth
// of the tree (ArchiveWriter::add_tree). A file or directory that cannot be read (one the user may
// not read, or one met when the process has no descriptor left) is left out, and everything else
// kept: each is named in an error line, and the command ends with an error that says the archive
// is incomplete, once the archive is in place.

// An open descriptor, closed with its holder.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f = -1) : fd(f) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The names in the open directory `dir` (without "." and ".."), sorted; false when it cannot be read.
inline bool names_in(int dir, std::vector<std::string> &names) {
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        errno = err;
        return false;
    }
    while (dirent *e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return true;
}

// Adds the entries of a directory tree to an open zip, as said above.
class ArchiveWriter {
public:
    // `zip` is the open zipfile.ZipFile; `archive` (the file being written) and `home` (the archive
    // directory) are left out of the archive: the one itself, the other's snapshot.zip.
    ArchiveWriter(py::handle zip, py::handle shutil, const struct stat &archive, const struct stat &home)
        : zip_(pn::borrow(zip)),
          zipfile_(py::module_::import("zipfile")),
          copy_(shutil.attr(PN_STR("copyfileobj"))),
          localtime_(py::module_::import("time").attr("localtime")),
          open_(py::module_::import("io").attr("open")),
          archive_(archive),
          home_(home) {}

    // What could not be read, in the order met: its name in the archive ("" for the top
    // directory, a directory's ending in "/") and why (an errno).
    std::vector<std::pair<std::string, int>> missed;

    // The tree below the open directory `top`, every entry's name in the archive relative to it.
    // Each directory is opened when its turn comes, afresh from `top`, name by name without
    // following a link, and is checked to be the directory that was listed (one put in its place
    // meanwhile is left out): the walk holds a few descriptors whatever the depth of the tree, so a
    // deep tree is archived under any limit of open files.
    void add_tree(int top) {
        struct Visit {
            std::vector<std::string> path;  // the names from `top` down to the directory
            struct stat st;                 // the directory as listed
            std::string prefix;             // its name in the archive, ending in "/" ("" for `top`)
        };
        struct stat top_st;
        if (::fstat(top, &top_st) != 0) {
            missed.emplace_back("", errno);
            return;
        }
        std::vector<Visit> stack;
        stack.push_back({{}, top_st, ""});
        while (!stack.empty()) {
            Visit visit = std::move(stack.back());
            stack.pop_back();
            Descriptor dir(reopen(top, visit.path));
            if (dir.fd < 0) {
                if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR)  // else gone, or replaced
                    missed.emplace_back(visit.prefix, errno);
                continue;
            }
            struct stat here;
            if (::fstat(dir.fd, &here) != 0 || !same_file(here, visit.st)) continue;  // replaced meanwhile
            std::vector<std::pair<std::string, struct stat>> dirs = add_entries(dir.fd, visit.prefix, here);
            // the subdirectories in their order: the last pushed is the first visited
            for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
                Visit sub{visit.path, it->second, visit.prefix + text_name(it->first) + "/"};
                sub.path.push_back(it->first);
                stack.push_back(std::move(sub));
            }
        }
    }

private:
    // The directory at `path` below `top`, opened name by name without following a link, with at
    // most two descriptors open at a time; -1 with errno telling why.
    static int reopen(int top, const std::vector<std::string> &path) {
        int at = ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (size_t i = 0; at >= 0 && i < path.size(); ++i) {
            int next = ::openat(at, path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            int err = errno;
            ::close(at);
            errno = err;
            at = next;
        }
        return at;
    }

    // The entries of the open directory `dir` (`here`), their names in the archive starting with
    // `prefix`: its subdirectories and files added, the subdirectories returned for their turn.
    std::vector<std::pair<std::string, struct stat>> add_entries(int dir, const std::string &prefix,
                                                                 const struct stat &here) {
        std::vector<std::pair<std::string, struct stat>> dirs, files;
        std::vector<std::string> names;
        if (!names_in(dir, names)) {
            missed.emplace_back(prefix, errno);
            return dirs;
        }
        bool in_home = same_file(here, home_);
        for (const std::string &name : names) {
            struct stat st;
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) missed.emplace_back(prefix + text_name(name), errno);  // else gone
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                dirs.emplace_back(name, st);
            } else if (S_ISREG(st.st_mode) && !same_file(st, archive_) &&
                       !(in_home && name == "snapshot.zip")) {
                files.emplace_back(name, st);
            }
        }
        for (auto &[name, st] : dirs) add_directory(prefix + text_name(name) + "/", st);
        for (auto &[name, st] : files) add_file(dir, name, prefix + text_name(name));
        return dirs;
    }

    static bool same_file(const struct stat &a, const struct stat &b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    // A name of the file system as the archive names it: UTF-8, a byte that is not kept as an escape.
    static std::string text_name(const std::string &name) {
        py::object text = pn::steal(PyUnicode_DecodeUTF8(name.data(), (Py_ssize_t)name.size(), TEXT_ERRORS));
        Py_ssize_t size;
        const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!data) throw py::error_already_set();
        return std::string(data, (size_t)size);
    }

    // zipfile.ZipInfo of `name`, stamped and moded as zipfile.ZipFile.write stamps a file
    py::object entry(const std::string &name, const struct stat &st, unsigned long flags = 0) {
        // zip times start in 1980
        py::object date_time = localtime_(py::float_((double)st.st_mtime))[py::slice(0, 6, 1)];
        if (py::int_(date_time[py::int_(0)]) < py::int_(1980))
            date_time = py::make_tuple(1980, 1, 1, 0, 0, 0);
        py::object info = zipfile_.attr("ZipInfo")(py::str(name), date_time);
        info.attr("external_attr") = py::int_((unsigned long)(st.st_mode & 0xFFFF) << 16 | flags);
        return info;
    }

    void add_directory(const std::string &name, const struct stat &st) {
        py::object info = entry(name, st, 0x10);  // 0x10: a directory, to MS-DOS
        info.attr("compress_size") = py::int_(0);
        info.attr("CRC") = py::int_(0);
        info.attr("file_size") = py::int_(0);
        zip_.attr("mkdir")(info);
    }

    void add_file(int dir, const std::string &name, const std::string &arcname) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // gone, or a link put in its place meanwhile, is no loss; anything else is
            if (errno != ENOENT && errno != ELOOP) missed.emplace_back(arcname, errno);
            return;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return;
        }
        blocking(fd);
        py::object source;
        try {
            source = open_(fd, "rb");
        } catch (py::error_already_set &) {
            ::close(fd);
            throw;
        }
        pn::then_close(source, [&] {
            py::object info = entry(arcname, st);
            info.attr("file_size") = py::int_((long long)st.st_size);
            info.attr("compress_type") = zipfile_.attr("ZIP_DEFLATED");
            py::object target = zip_.attr("open")(info, "w");
            pn::then_close(target, [&] { copy_(source, target, 1 << 20); });
        });
    }

    py::object zip_, zipfile_, copy_, localtime_, open_;
    struct stat archive_, home_;
};

// A new owner-only file in the open directory `dir` under a name of its own (".snapshot.zip.<hex>"),
// made with O_EXCL; its name is put in `name`.
inline int unique_file(int dir, py::handle path, std::string &name) {
    for (int tries = 0; tries < 64; ++tries) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) raise_os_error(path, errno);
        static const char HEX[] = "0123456789abcdef";
        name = ".snapshot.zip.";
        for (unsigned char byte : random) {
            name += HEX[byte >> 4];
            name += HEX[byte & 15];
        }
        int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// "<archive_dir>/snapshot.zip" of the output directory `directory`.
inline void make_archive(py::handle os, py::handle shutil, const pn::Logger &logger, py::handle directory,
                         py::handle archive_dir) {
    py::object archive = os.attr(PN_STR("path")).attr(PN_STR("join"))(archive_dir, "snapshot");
    py::object zip_path = pn::concat_str({archive, ".zip"});
    logger.info("Creating archive file: %s.zip", archive);
    make_output_dir(os, archive_dir, "archive directory");
    constexpr int AS_DIRECTORY = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    Descriptor home(::open(PyBytes_AS_STRING(fs_path(archive_dir).ptr()), AS_DIRECTORY));
    if (home.fd < 0) raise_os_error(archive_dir, errno);
    Descriptor tree(::open(PyBytes_AS_STRING(fs_path(directory).ptr()), AS_DIRECTORY));
    if (tree.fd < 0) raise_os_error(directory, errno);
    std::string temporary;
    std::vector<std::pair<std::string, int>> missed;  // what could not be read (ArchiveWriter)
    // the archive holds the console and connection logs: its owner alone may read it
    Descriptor file(unique_file(home.fd, zip_path, temporary));
    if (file.fd < 0) raise_os_error(zip_path, errno);
    pn::undo_on_error(
        [&] {
            struct stat archive_st, home_st;
            if (::fstat(file.fd, &archive_st) != 0 || ::fstat(home.fd, &home_st) != 0)
                raise_os_error(zip_path, errno);
            py::dict kw;
            kw["closefd"] = false;
            py::object stream =
                pn::call(py::module_::import("io").attr("open"), py::make_tuple(file.fd, "wb"), kw);
            pn::then_close(stream, [&] {
                py::object zipfile = py::module_::import("zipfile");
                py::object zip = zipfile.attr("ZipFile")(stream, "w", zipfile.attr("ZIP_DEFLATED"));
                pn::then_close(zip, [&] {
                    ArchiveWriter writer(zip, shutil, archive_st, home_st);
                    writer.add_tree(tree.fd);
                    missed = std::move(writer.missed);
                });
            });
            if (::renameat(home.fd, temporary.c_str(), home.fd, "snapshot.zip") != 0)
                raise_os_error(zip_path, errno);
        },
        [&] { ::unlinkat(home.fd, temporary.c_str(), 0); });
    if (missed.empty()) return;
    // what could not be read: each named in the log, and the command ends saying the archive lacks it
    py::object first;
    for (const auto &[name, err] : missed) {
        py::object path = pn::concat_str(
            {directory, "/", pn::steal(PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t)name.size()))});
        py::str why(::strerror(err));
        logger.error("Could not archive '%s': %s", path, why);
        if (!first) first = pn::concat_str({"'", path, "' could not be read: ", why});
    }
    py::object count = py::str(std::to_string(missed.size()));
    pn::raise_exc(py::handle(PyExc_OSError)(
        missed.size() == 1 ? pn::concat_str({"The archive '", zip_path, "' is incomplete: ", first})
                           : pn::concat_str({"The archive '", zip_path, "' is incomplete: ", count,
                                             " files or directories could not be read (each is logged), the "
                                             "first ",
                                             first})));
}

// The text an exception file holds: the headline, a blank line, the filtered trace.
inline py::object exception_text(py::handle format_filter_exception, py::handle headline, py::handle type,
                                 py::handle value, py::handle tb) {
    py::dict kw;
    kw["exc_type"] = type;
    kw["exc_value"] = value;
    kw["tb"] = tb;
    py::object trace = pn::call(format_filter_exception, py::tuple(), kw);
    return pn::concat_str({headline, "\n\n", trace});
}

// logging.INFO: what a console file records at the least
constexpr int CONSOLE_LEVEL = 20;

// The handler of a command's console file: the file created afresh for its owner alone, records
// at CONSOLE_LEVEL and above, each record once (the qualname names the filter function).
inline py::object console_handler(py::handle handler_cls, py::handle path, py::handle module,
                                  const char *qualname) {
    py::object handler = log_handler(handler_cls, path, Mode::Fresh);
    try {
        handler.attr(PN_STR("setLevel"))(CONSOLE_LEVEL);
        handler.attr(PN_STR("addFilter"))(once_filter(module, qualname));
    } catch (py::error_already_set &) {
        pn::cleanup([&] { handler.attr(PN_STR("close"))(); });
        throw;
    }
    return handler;
}

// The root logger's and a device logger's handlers and levels as they were when saved: restore()
// puts them back (once) and closes `console`, the handler that stood in, when there is one.
struct LoggerState {
    py::object root, device, root_handlers, device_handlers, root_level, device_level, console;
    bool saved = false;

    void save(py::handle root_logger, py::handle device_logger) {
        root = pn::borrow(root_logger);
        device = pn::borrow(device_logger);
        root_handlers = list_of(root.attr(PN_STR("handlers")));
        device_handlers = list_of(device.attr(PN_STR("handlers")));
        root_level = root.attr(PN_STR("level"));
        device_level = device.attr(PN_STR("level"));
        saved = true;
    }
    void restore() {
        if (!saved) return;
        saved = false;
        root.attr(PN_STR("handlers")) = root_handlers;
        device.attr(PN_STR("handlers")) = device_handlers;
        set_level(root, root_level);
        set_level(device, device_level);
        if (console) console.attr(PN_STR("close"))();
    }
};

// The root logger's level while a command works on its devices. The console files record at
// CONSOLE_LEVEL, so the root logger is set to it once, when the first device's work begins, and put
// back once, when the work on every device is over: a change of the root's level empties every
// logger's cache, and made device after device it cost time with the square of the testbed (and
// wrote to every logger in every worker). The devices' turns in between find the root at that level
// and leave it there.
struct RootLevel {
    py::object root, level;

    void raise(py::handle root_logger) {
        if (root) return;
        level = root_logger.attr(PN_STR("level"));
        root = pn::borrow(root_logger);
        set_level(root, py::int_(CONSOLE_LEVEL));
    }
    void restore() {
        if (!root) return;
        py::object r = std::move(root);
        set_level(r, level);
    }
    ~RootLevel() {
        if (!root) return;
        // an error is on its way out: the level goes back without disturbing it
        pn::cleanup([&] { restore(); }, pn::InDestructor);
    }
};

// An error caught on the way to a command's output: what its exception file tells.
struct Failure {
    py::object type, value, tb, headline;
    explicit operator bool() const { return bool(value); }
    // `e` (a traceback of None when it has none, as from compiled code) under the headline `why`
    void set(py::error_already_set &e, py::object why) {
        type = pn::borrow(e.type());
        value = pn::borrow(e.value());
        tb = e.trace() ? pn::borrow(e.trace()) : py::object(py::none());
        headline = std::move(why);
    }
    // The exception file at `path`, written afresh.
    void write(py::handle path, py::handle format_filter_exception) const {
        write_file(path, exception_text(format_filter_exception, headline, type, value, tb));
    }
};

// logging.ERROR
constexpr int ERROR_LEVEL = 40;

// Appends why the device could not be connected to its connection log (the connection has
// released its own handler by then): one record in the log's own format, through a handler of
// `handler_cls` opened for this record alone, so nothing reaches the screen.
inline void log_connect_failure(py::handle handler_cls, py::handle device, py::handle log_path,
                                py::handle cause) {
    py::object log = device.attr(PN_STR("log"));
    py::object record = log.attr(PN_STR("makeRecord"))(log.attr(PN_STR("name")), ERROR_LEVEL, "connect", 0,
                                                       "Could not connect to %s: %s",
                                                       py::make_tuple(device.attr(PN_STR("name")), cause),
                                                       py::none());
    py::object handler = log_handler(handler_cls, log_path, Mode::Append);
    pn::then_close(handler, [&] { handler.attr(PN_STR("handle"))(record); });
}

}  // namespace pelorin::cli::commands
