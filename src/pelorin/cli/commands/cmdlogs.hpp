// The log files of the commands (parse, learn, kelmo) and their loggers: the log handlers on files
// of the output directory (opened the one way files are, cmdfiles.hpp), the first write error of
// such a file held for the command, the filter that lets a record through once, the loggers' levels
// set without emptying every logger's cache, the console file's handler and the loggers put back
// after it, the command's root level, and the connection log's last word on a failed connection.
//
// Header-only, like the other command headers.
#pragma once

#include <pelorin/native/native.hpp>

#include "cmdfiles.hpp"

#include <cstring>
#include <vector>

namespace pelorin::cli::commands {

namespace py = pybind11;
namespace pn = pelorin::native;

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
