// Output files of the commands (parse, learn, kelmo): file-name parts that stay one component, and
// the check that no two devices or commands of a run share a file; the one way files are created in
// the output directory (nothing found at a name written through, owner-only files, files replaced
// rather than emptied, text that is not UTF-8 escaped), the JSON and exception files written there,
// and the directories a command is given (made, and refused when another user may have planted
// part of their path). The log handlers on these files are in cmdlogs.hpp, the archive of the
// output directory in cmdarchive.hpp.
//
// Header-only: every command module includes it after native.hpp and gets its own copy.
#pragma once

#include <pelorin/native/native.hpp>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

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

// OSError(err, strerror(err), path): the subclass that the error number calls for (FileNotFoundError ...).
[[noreturn]] inline void raise_os_error(py::handle path, int err) {
    pn::raise_exc(py::handle(PyExc_OSError)(err, py::str(::strerror(err)), path));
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

// ---------------------------------------------------------------------------------------------
// What the output files hold: JSON, and the exception file of a failure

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

// ---------------------------------------------------------------------------------------------
// The directories a command is given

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
// a symbolic link to nothing, or a file that is not a directory, the directory itself or one on
// the way to it (the original error's class, FileExistsError, NotADirectoryError or
// FileNotFoundError, with the original error its cause).
inline void make_output_dir(py::handle os, py::handle directory, const char *what = "output directory") {
    refuse_planted(directory, what);
    try {
        make_dirs(os, directory);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileExistsError) && !e.matches(PyExc_NotADirectoryError) &&
            !e.matches(PyExc_FileNotFoundError))
            throw;
        // the part of the path that is in the way, from its start: a file, or a link to nothing
        py::object path = os.attr(PN_STR("path"));
        py::list parts;
        for (py::object part = pn::borrow(directory); pn::truthy(part);) {
            parts.insert(0, part);
            py::object up = path.attr(PN_STR("dirname"))(part);
            if (pn::equal(up, part)) break;
            part = up;
        }
        py::object why;
        for (py::handle taken : parts) {
            if (!pn::truthy(path.attr(PN_STR("lexists"))(taken))) break;
            bool dangling = pn::truthy(path.attr(PN_STR("islink"))(taken)) &&
                            !pn::truthy(path.attr(PN_STR("exists"))(taken));
            if (dangling)
                why = pn::concat_str({"'", taken, "' is a symbolic link to '",
                                      os.attr(PN_STR("readlink"))(taken), "', which does not exist"});
            else if (!pn::truthy(path.attr(PN_STR("isdir"))(taken)))
                why = pn::concat_str({"'", taken, "' is not a directory"});
            if (why) break;
        }
        if (!why) throw;
        py::object error = py::type::of(e.value())(
            pn::concat_str({"The ", what, " '", directory, "' cannot be made: ", why}));
        pn::raise_exc_from(error, e.value());
    }
}

}  // namespace pelorin::cli::commands
