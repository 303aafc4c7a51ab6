// pelorin.cli.commands.parser: the turn's console. One handler per device turn records what the
// program's root logger and the device's logger emit while a command is answered into that
// command's console file, through one stream that writes the text to the file's descriptor. An
// error in writing a log file (this one, or the connection log) is kept for the command to end with.
//
// A console record costs more through the logging machinery than the command's parse: while the
// handler, its formatter and the record are exactly what logging made (nothing replaced, as each
// command finds them; no exception or stack to show), the record is formatted here as the
// formatter formats it, with the same side effects on the record, and written to the file;
// anything else goes the handler's own way.
#include <pelorin/native/native.hpp>

#include <errno.h>
#include <math.h>
#include <time.h>
#include <unistd.h>

#include "parser.hpp"

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::cli::commands::parser {

// The logger's handlers that write to files (a connection log); the others show on the screen.
py::list file_handlers_of(py::handle logger) {
    py::list kept;
    obj file_handler = G[PN_STR("logging")].attr(PN_STR("FileHandler"));
    for (py::handle handler : handlers_of(logger))
        switch (PyObject_IsInstance(handler.ptr(), file_handler.ptr())) {
            case 1:
                kept.append(handler);
                break;
            case 0:
                break;
            default:
                throw py::error_already_set();
        }
    return kept;
}

void ConsoleStream::finish() {
    if (!handler) return;
    obj h = std::move(handler);
    obj stream = h.attr(PN_STR("stream"));
    h.attr(PN_STR("stream")) = py::none();
    if (turn && turn->stream && stream.is(turn->stream)) {
        // the turn's own stream: its close() ends the command's console file
        turn->close_console();
        return;
    }
    if (turn) turn->console_path = py::none();
    if (stream.is_none()) return;
    try {
        stream.attr(PN_STR("close"))();
    } catch (py::error_already_set &e) {
        if (!turn || !e.matches(PyExc_OSError)) throw;
        turn->console_error.note(e.value());
    }
}

namespace {

// handler.<name> = `function` bound to the handler (an attribute of the handler alone).
void set_method(py::handle handler, const char *name, const obj &function) {
    handler.attr(name) = pn::steal(PyMethod_New(function.ptr(), handler.ptr()));
}

}  // namespace

void catch_errors(py::handle handler, const FileError &errors) {
    hold_write_errors(handler, errors, G.module(), "ParserCommand.run.<locals>.handleError");
}

void stop_catching(py::handle handler) { release_write_errors(handler); }

obj local_function(const char *method, const char *name, const char *signature, py::handle data,
                   pn::Body body) {
    std::string qualname = std::string("ParserCommand.") + method + ".<locals>." + name;
    pn::FunctionOptions o;
    o.data = data;
    o.qualname = qualname.c_str();
    return pn::make_function(G.module(), name, signature, std::move(body), o);
}

// The formatter of the turn's handler and the methods its class runs, as found when the handler
// was made; a record is formatted here only while they are all still the same objects.
struct TurnConsole::Format {
    obj formatter, style, fmt, time_format, msec_format, terminator, localtime, once, record_type;
    bool ready = false;  // as found, at the start of the command being answered
    // the last second formatted: its text
    time_t second = 0;
    bool have_second = false;
    char stamp[64];
    size_t stamp_length = 0;
};

namespace {

TurnConsole *current_console = nullptr;

// What the turn's stream and handle functions hold: the turn while it lasts.
struct Link {
    TurnConsole *turn;
};
const char *LINK_NAME = "pelorin.cli.commands.parser.turn";

obj make_link(TurnConsole *turn) {
    PyObject *capsule = PyCapsule_New(new Link{turn}, LINK_NAME, [](PyObject *self) {
        delete static_cast<Link *>(PyCapsule_GetPointer(self, LINK_NAME));
    });
    return pn::steal(capsule);
}

Link *link_of(py::handle data) { return static_cast<Link *>(PyCapsule_GetPointer(data.ptr(), LINK_NAME)); }

[[noreturn]] void closed_file() { pn::raise(PyExc_ValueError, "I/O operation on closed file."); }

// The turn's console stream, for a handler that writes UTF-8 strictly: it writes each text the
// handler gives it to the console file of the command being answered, at once (so there is no
// buffer to flush); close() ends that file. One stream serves the whole turn: opening a text
// stream per command costs more than the records it carries. An error in writing is kept for the
// command (TurnConsole::console_error), not raised into the logging call that wrote the record.
obj console_stream(py::handle link) {
    obj write = local_function("parse", "write", "(text)", link, [](pn::Call &c) -> py::object {
        TurnConsole *turn = link_of(c.data())->turn;
        if (!turn || turn->console_path.is_none()) closed_file();
        py::str text = pn::as_str(c["text"], "the text written");
        obj bytes = pn::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", TEXT_ERRORS));
        turn->write_console(std::string(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr())));
        return py::int_(PyUnicode_GET_LENGTH(text.ptr()));
    });
    obj flush =
        local_function("parse", "flush", "()", link, [](pn::Call &) -> py::object { return py::none(); });
    obj close = local_function("parse", "close", "()", link, [](pn::Call &c) -> py::object {
        TurnConsole *turn = link_of(c.data())->turn;
        if (turn) turn->close_console();
        return py::none();
    });
    return namespace_of({{"write", write}, {"flush", flush}, {"close", close}});
}

// Whether the handler's file is written as UTF-8, as the turn's stream writes it (what UTF-8 cannot
// hold as TEXT_ERRORS has it).
bool strict_utf8(py::handle handler) {
    obj encoding = handler.attr(PN_STR("encoding"));
    obj errors = pn::getattr_or(handler, "errors", py::none());
    return PyUnicode_CheckExact(encoding.ptr()) && pn::equal(encoding, py::str("utf-8")) &&
           (errors.is_none() ||
            (PyUnicode_CheckExact(errors.ptr()) &&
             (pn::equal(errors, py::str("strict")) || pn::equal(errors, py::str(TEXT_ERRORS)))));
}

// ---------------------------------------------------------------------------------------------
// Records formatted here

// The console handler's record format (wirelet.logs).
constexpr const char *RECORD_FORMAT = "%(asctime)s: %%%(name)s-%(levelname)s: %(message)s";

bool same(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

// What a console record goes through in logging, stood in for when records are formatted here:
// each method must be the one logging made (read once, at the first turn), on the object that runs
// it (its class and its own attributes), so that a replaced method (a formatter that hides
// secrets, a record factory's getMessage) is still run.
struct StoodIn {
    const char *cls, *name;
    enum On { Handler, Formatter, Style, Record, Class } on;
};
constexpr StoodIn STOOD_IN[] = {{"Handler", "handle", StoodIn::Handler},
                                {"Filterer", "filter", StoodIn::Handler},
                                {"FileHandler", "emit", StoodIn::Handler},
                                {"StreamHandler", "emit", StoodIn::Class},
                                {"Handler", "format", StoodIn::Handler},
                                {"StreamHandler", "flush", StoodIn::Handler},
                                {"Formatter", "format", StoodIn::Formatter},
                                {"Formatter", "formatTime", StoodIn::Formatter},
                                {"Formatter", "formatMessage", StoodIn::Formatter},
                                {"Formatter", "usesTime", StoodIn::Formatter},
                                {"PercentStyle", "format", StoodIn::Style},
                                {"PercentStyle", "_format", StoodIn::Style},
                                {"PercentStyle", "usesTime", StoodIn::Style},
                                {"LogRecord", "getMessage", StoodIn::Record}};
pn::Holder LoggingMade[std::size(STOOD_IN)];

bool methods_as_logging_made(py::handle handler, py::handle formatter, py::handle style) {
    obj logging = G[PN_STR("logging")];
    for (size_t i = 0; i < std::size(STOOD_IN); ++i) {
        const StoodIn &m = STOOD_IN[i];
        py::handle cls = logging.attr(m.cls);
        if (!LoggingMade[i]) {
            PyObject *made =
                PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, m.name);
            if (!made) return false;
            LoggingMade[i].set(pn::borrow(made));
        }
        obj name_text = py::str(m.name);
        PyObject *name = name_text.ptr(), *made = LoggingMade[i].ptr();
        bool kept = false;
        switch (m.on) {
            case StoodIn::Handler:
                kept = pn::is_own_method(handler.ptr(), name, made);
                break;
            case StoodIn::Formatter:
                kept = pn::is_own_method(formatter.ptr(), name, made);
                break;
            case StoodIn::Style:
                kept = pn::is_own_method(style.ptr(), name, made);
                break;
            case StoodIn::Record:
            case StoodIn::Class:
                kept = pn::type_lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name) == made;
                break;
        }
        if (!kept) return false;
    }
    return true;
}

// The handler's formatter and methods when records can be formatted here, else null: every method
// a record goes through is logging's own (methods_as_logging_made), and the formatter is a plain
// Formatter of the console format, its times local, in the default time and millisecond formats.
std::unique_ptr<TurnConsole::Format> record_format(py::handle handler, py::handle once) {
    obj logging = G[PN_STR("logging")];
    auto f = std::make_unique<TurnConsole::Format>();
    f->formatter = handler.attr(PN_STR("formatter"));
    if (!same((PyObject *)Py_TYPE(f->formatter.ptr()), logging.attr("Formatter"))) return nullptr;
    f->style = f->formatter.attr("_style");
    if (!same((PyObject *)Py_TYPE(f->style.ptr()), logging.attr("PercentStyle")) ||
        !methods_as_logging_made(handler, f->formatter, f->style))
        return nullptr;
    if (pn::truthy(pn::getattr_or(f->style, "_defaults", py::none()))) return nullptr;
    f->fmt = f->style.attr("_fmt");
    f->time_format = f->formatter.attr("default_time_format");
    f->msec_format = f->formatter.attr("default_msec_format");
    f->terminator = handler.attr(PN_STR("terminator"));
    f->localtime = py::module_::import("time").attr("localtime");
    auto holds = [](py::handle o, const char *text) {
        return PyUnicode_CheckExact(o.ptr()) && pn::equal(o, py::str(text));
    };
    if (!holds(f->fmt, RECORD_FORMAT) || !holds(f->time_format, "%Y-%m-%d %H:%M:%S") ||
        !holds(f->msec_format, "%s,%03d") || !holds(f->terminator, "\n") ||
        !f->formatter.attr("datefmt").is_none() || !same(f->formatter.attr("converter"), f->localtime))
        return nullptr;
    f->once = pn::borrow(once);
    f->record_type = logging.attr("LogRecord");
    return f;
}

// Appends the UTF-8 form of `text` (a str); false when it has none (a lone surrogate).
bool append_utf8(std::string &out, py::handle text) {
    Py_ssize_t size;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();  // the handler's own way writes it
        return false;
    }
    out.append(data, (size_t)size);
    return true;
}

// A number of the record (created, msecs) as a double; false for anything else.
bool real_of(py::handle o, double &out) {
    if (!PyFloat_CheckExact(o.ptr()) && !PyLong_CheckExact(o.ptr())) return false;
    out = PyFloat_AsDouble(o.ptr());
    if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// The record's asctime, as formatTime gives it: strftime(default_time_format, localtime(created))
// and ",%03d" of its milliseconds; false when it is not a time this can tell.
bool format_time(TurnConsole::Format &f, double created, double msecs, std::string &out) {
    if (!isfinite(created) || !isfinite(msecs) || msecs < 0 || msecs >= 1000) return false;
    double whole = floor(created);
    if (whole < -9.2e18 || whole > 9.2e18) return false;
    time_t second = (time_t)whole;
    if (!f.have_second || f.second != second) {
        struct tm local;
        if (!localtime_r(&second, &local)) return false;
        size_t n = strftime(f.stamp, sizeof f.stamp, "%Y-%m-%d %H:%M:%S", &local);
        if (n == 0) return false;
        f.stamp_length = n;
        f.second = second;
        f.have_second = true;
    }
    // ",%03d" of the whole milliseconds (0 to 999)
    long whole_ms = (long)msecs;
    char ms[4] = {',', char('0' + whole_ms / 100), char('0' + whole_ms / 10 % 10), char('0' + whole_ms % 10)};
    out.assign(f.stamp, f.stamp_length);
    out.append(ms, sizeof ms);
    return true;
}

// getattr(o, name), a new reference; null with the error set when it fails
inline obj attr_of(py::handle o, py::handle name) { return pn::steal(PyObject_GetAttr(o.ptr(), name.ptr())); }

// o.name() without a bound method
inline void call_method(py::handle o, py::handle name) {
    PyObject *self = o.ptr();
    PyObject *result =
        PyObject_VectorcallMethod(name.ptr(), &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
}

// One record through the turn's handler, formatted here: 1 written, 0 stopped by the once
// filter, -1 when it must go the handler's own way (nothing done then).
int handle_here(TurnConsole &turn, py::handle handler, py::handle record) {
    TurnConsole::Format &f = *turn.format;
    if (!f.ready || turn.console_path.is_none() || !same(attr_of(handler, PN_STR("stream")), turn.stream))
        return -1;
    if (!same((PyObject *)Py_TYPE(record.ptr()), f.record_type)) return -1;
    for (py::handle name : {PN_STR("exc_info"), PN_STR("exc_text"), PN_STR("stack_info")})
        if (pn::truthy(attr_of(record, name))) return -1;
    // the once filter: a record that propagates from the device's logger to the root's is seen twice
    if (PyList_GET_ITEM(turn.once_state.ptr(), 0) == record.ptr()) return 0;

    // record.getMessage()
    obj msg = attr_of(record, PN_STR("msg"));
    if (!PyUnicode_CheckExact(msg.ptr())) return -1;
    obj args = attr_of(record, PN_STR("args"));
    obj message = msg;
    if (pn::truthy(args)) {
        // "%s" % (text,) is the text itself (a device's output is logged so)
        PyObject *only = PyTuple_CheckExact(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1
                             ? PyTuple_GET_ITEM(args.ptr(), 0)
                             : nullptr;
        if (only && PyUnicode_CheckExact(only) && PyUnicode_GET_LENGTH(msg.ptr()) == 2 &&
            PyUnicode_READ_CHAR(msg.ptr(), 0) == '%' && PyUnicode_READ_CHAR(msg.ptr(), 1) == 's')
            message = pn::borrow(only);
        else
            message = pn::steal(PyUnicode_Format(msg.ptr(), args.ptr()));
    }
    double created, msecs;
    std::string text;
    if (!real_of(attr_of(record, PN_STR("created")), created) ||
        !real_of(attr_of(record, PN_STR("msecs")), msecs) || !format_time(f, created, msecs, text))
        return -1;
    size_t asctime_length = text.size();
    obj name = pn::text_of(attr_of(record, PN_STR("name")));
    obj levelname = pn::text_of(attr_of(record, PN_STR("levelname")));
    text += ": %";
    if (!append_utf8(text, name)) return -1;
    text += '-';
    if (!append_utf8(text, levelname)) return -1;
    text += ": ";
    if (!append_utf8(text, message)) return -1;
    text += '\n';
    // what Formatter.format leaves on the record
    if (PyObject_SetAttr(record.ptr(), PN_STR("message").ptr(), message.ptr()) < 0)
        throw py::error_already_set();
    obj asctime =
        pn::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(asctime_length)));
    if (PyObject_SetAttr(record.ptr(), PN_STR("asctime").ptr(), asctime.ptr()) < 0)
        throw py::error_already_set();

    PyList_SetItem(turn.once_state.ptr(), 0, pn::borrow(record).release().ptr());
    obj lock = attr_of(handler, PN_STR("lock"));
    if (!lock.is_none()) call_method(lock, PN_STR("acquire"));
    pn::finally([&] { turn.write_console(text); },
                [&] {
                    if (!lock.is_none()) call_method(lock, PN_STR("release"));
                });
    return 1;
}

// Whether the turn's handler is still as record_format found it (its filters, its formatter and
// what the formatter reads), checked as each command points the handler at its console file.
bool still_formatted_here(TurnConsole &turn) {
    TurnConsole::Format &f = *turn.format;
    py::handle handler = turn.handler;
    obj filters = handler.attr(PN_STR("filters"));
    if (!PyList_CheckExact(filters.ptr()) || PyList_GET_SIZE(filters.ptr()) != 1 ||
        PyList_GET_ITEM(filters.ptr(), 0) != f.once.ptr())
        return false;
    obj formatter = handler.attr(PN_STR("formatter"));
    return same(formatter, f.formatter) && same(formatter.attr(PN_STR("_style")), f.style) &&
           same(f.style.attr(PN_STR("_fmt")), f.fmt) && formatter.attr(PN_STR("datefmt")).is_none() &&
           same(formatter.attr(PN_STR("converter")), f.localtime) &&
           same(formatter.attr(PN_STR("default_time_format")), f.time_format) &&
           same(formatter.attr(PN_STR("default_msec_format")), f.msec_format) &&
           same(handler.attr(PN_STR("terminator")), f.terminator) &&
           !pn::truthy(pn::getattr_or(f.style, "_defaults", py::none()));
}

// The turn handler's `handle`, bound to it for the turn.
obj console_handle(pn::Call &c) {
    py::handle handler = c.self(), record = c["record"];
    TurnConsole *turn = link_of(c.data())->turn;
    if (turn && turn->format && same(turn->handler, handler)) {
        int done;
        try {
            done = handle_here(*turn, handler, record);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e) || e.matches(PyExc_RecursionError)) throw;
            done = -1;  // the handler's own way meets the same error and reports it its way
        }
        if (done >= 0) return py::bool_(done == 1);
    }
    // the handler's own way: its class's handle
    obj handle = pn::steal(PyObject_GetAttrString((PyObject *)Py_TYPE(handler.ptr()), "handle"));
    return handle(handler, record);
}

// Records of the turn's handler are formatted here from now on (when it allows it).
void format_here(TurnConsole &turn) {
    turn.format = record_format(turn.handler, PyList_GET_ITEM(turn.handler.attr("filters").ptr(), 0));
    if (!turn.format) return;
    set_method(turn.handler, "handle",
               local_function("parse", "handle", "(self, record)", turn.link, console_handle));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The turn's console handler

obj console_for(TurnConsole *turn, py::handle name, py::handle path, ConsoleStream &turn_stream, obj &own) {
    if (!turn) {
        own = console_handler(G["WireletFileHandler"], path, G.module(), "ParserCommand.parse.<locals>.once");
        return own;
    }
    if (!turn->handler) {
        py::dict kw;
        kw["delay"] = true;
        obj handler = pn::call(G["WireletFileHandler"], py::make_tuple(path, "a"), kw);
        try {
            handler.attr(PN_STR("setLevel"))(CONSOLE_LEVEL);
            handler.attr(PN_STR("addFilter"))(
                once_filter(G.module(), "ParserCommand.parse.<locals>.once", turn->once_state));
        } catch (py::error_already_set &) {
            pn::cleanup([&] { handler.attr(PN_STR("close"))(); });
            throw;
        }
        turn->handler = handler;
        catch_errors(handler, turn->console_error);
        if (strict_utf8(handler)) {
            turn->stream = console_stream(turn->link);
            format_here(*turn);
        }
    }
    obj handler = turn->handler;
    if (turn->format) turn->format->ready = still_formatted_here(*turn);
    // the file is opened by its path: an output directory made anew since the last command is
    // the one written
    int fd = open_output(path, Mode::Fresh, Access::OwnerOnly);
    turn->console_path = pn::borrow(path);
    turn->console_error.point(path);
    if (turn->stream) {
        turn->console_fd = fd;
        handler.attr(PN_STR("stream")) = turn->stream;
    } else {
        handler.attr(PN_STR("stream")) = text_stream(fd, "a", handler.attr(PN_STR("encoding")),
                                                     log_errors(handler));
    }
    turn_stream.handler = handler;
    turn_stream.turn = turn;
    if (!turn->abs_prefix) {
        // a name that is one component is the last one of the absolute path, whatever it says:
        // the directory's part of that path is found once
        obj abspath = G["os"].attr(PN_STR("path")).attr(PN_STR("abspath"));
        py::str probe = pn::as_str(abspath(pn::concat_str({turn->directory, "/x"})), "a path");
        Py_ssize_t length = PyUnicode_GET_LENGTH(probe.ptr());
        turn->abs_prefix = pn::steal(PyUnicode_Substring(probe.ptr(), 0, length - 1));
    }
    handler.attr(PN_STR("baseFilename")) = pn::concat_str({turn->abs_prefix, name});
    return handler;
}

// ---------------------------------------------------------------------------------------------
// The turn

TurnConsole::TurnConsole(py::handle dev, py::handle dir_text)
    : device(pn::borrow(dev)),
      directory(pn::borrow(dir_text)),
      console_path(py::none()),
      outer(current_console) {
    once_state.append(py::none());
    link = make_link(this);
    current_console = this;
}

TurnConsole *TurnConsole::of(py::handle dev, py::handle dir_text) {
    TurnConsole *turn = current_console;
    if (!turn || !turn->device.is(dev) || turn->directory.is_none() || !turn->directory.is(dir_text))
        return nullptr;
    return turn;
}

TurnConsole *TurnConsole::of_device(py::handle dev) {
    TurnConsole *turn = current_console;
    return turn && turn->device.is(dev) ? turn : nullptr;
}

void TurnConsole::write_console(const std::string &bytes) {
    for (size_t done = 0; console_fd >= 0 && done < bytes.size();) {
        ssize_t n = ::write(console_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            console_error.note(errno);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void TurnConsole::close_console() {
    console_path = py::none();
    if (console_fd < 0) return;
    if (::close(std::exchange(console_fd, -1)) != 0) console_error.note(errno);
}

TurnConsole::~TurnConsole() {
    current_console = outer;
    if (stream) pn::cleanup([&] { stream.attr(PN_STR("close"))(); }, pn::InDestructor);
    if (handler) {
        if (format)
            pn::cleanup([&] { handler.attr("__dict__").attr("pop")("handle", py::none()); },
                        pn::InDestructor);
        pn::cleanup([&] { stop_catching(handler); }, pn::InDestructor);
        pn::cleanup([&] { handler.attr(PN_STR("close"))(); }, pn::InDestructor);
    }
    if (console_fd >= 0) ::close(std::exchange(console_fd, -1));
    link_of(link)->turn = nullptr;
}

}  // namespace pelorin::cli::commands::parser
