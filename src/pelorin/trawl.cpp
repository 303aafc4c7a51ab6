// pelorin.trawl: a stand-in for the regular-expression module that records which output lines the
// parsers' patterns matched, and renders that record in terminal colours with its coverage.
//
// Importing the module puts one recorder (class `trawl`) in the module table under "re", so that
// modules imported afterwards compile through it. A pattern it compiles is a `trawl_pattern`, whose
// `match` records each attempt: a match result as such, a line that no pattern matched as text.
// Consecutive attempts on one text count as one line (the "pending" line), so a line tried by
// several patterns is recorded once, as matched when any of them matched it.
//
// Recording is bounded: `capture()` opens a window in which the recorder stands in the module
// table and records the attempts of the opening thread, into a record of that thread's own
// (windows on several threads at once each keep their own lines); when the last window closes
// the standard module is put back and the recorder records nothing until the next window.
// Outside any window, a recorder that never had one records everywhere (the state right after the
// import).
#include <pelorin/native/prelude.hpp>

#include <pythread.h>

#include <vector>

namespace {

pn::Holder TrawlCls, PatternCls, CaptureCls;

// ---------------------------------------------------------------------------------------------
// Recording

// The record an attempt is written to, as a list [open windows, lines, pending line]:
//   - while any window is open, the record of the calling thread's window (each thread that opened
//     one has its own, so that concurrent commands do not mix their lines), or none for a thread
//     without a window;
//   - with no window open, the shared record when the recorder never had a window (the state
//     right after the import), else none: nothing is recorded between windows.
// A thread's record becomes the shared one when its last window closes, so that what a window
// recorded can still be read after it.
constexpr Py_ssize_t DEPTH = 0, LINES = 1, PENDING = 2;  // the slots of a record

py::dict windows_of(py::handle recorder) {
    obj w = pn::getattr_opt(recorder, PN_STR("_windows"));
    if (!w || !PyDict_Check(w.ptr())) {
        py::dict fresh;
        recorder.attr(PN_STR("_windows")) = fresh;
        return fresh;
    }
    return pn::borrow<py::dict>(w);
}

py::int_ thread_key() { return py::int_(PyThread_get_thread_ident()); }

// A well-formed record: a list of three; anything else a user put there is replaced.
bool is_record(py::handle r) { return r && PyList_CheckExact(r.ptr()) && PyList_GET_SIZE(r.ptr()) == 3; }

py::list shared_record(py::handle recorder) {
    obj r = pn::getattr_opt(recorder, PN_STR("_shared"));
    if (is_record(r)) return pn::borrow<py::list>(r);
    py::list fresh;
    fresh.append(py::int_(0));
    fresh.append(py::list());
    fresh.append(py::none());
    recorder.attr(PN_STR("_shared")) = fresh;
    return fresh;
}

// The calling thread's window record, or a null object when it has no window open.
obj own_window(py::handle recorder) {
    py::dict windows = windows_of(recorder);
    PyObject *r = PyDict_GetItemWithError(windows.ptr(), thread_key().ptr());
    if (!r && PyErr_Occurred()) throw py::error_already_set();
    if (r && is_record(r)) return pn::borrow(r);
    return obj();
}

obj writing_record(py::handle recorder) {
    if (obj mine = own_window(recorder)) return mine;
    if (PyDict_GET_SIZE(windows_of(recorder).ptr()) > 0) return obj();
    obj had = pn::getattr_opt(recorder, PN_STR("_had_window"));
    if (had && pn::truthy(had)) return obj();
    return shared_record(recorder);
}

// The record that `lines` and `_current_line` read: the thread's window, else the shared one.
py::list reading_record(py::handle recorder) {
    if (obj mine = own_window(recorder)) return pn::borrow<py::list>(mine);
    return shared_record(recorder);
}

// The text an attempt was made on: the first positional argument, or `string=` given by keyword.
obj tried_text(const py::tuple &args, const py::dict &kwargs) {
    if (PyTuple_GET_SIZE(args.ptr()) > 0) return pn::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    PyObject *v = PyDict_GetItemWithError(kwargs.ptr(), PN_STR("string").ptr());
    if (v) return pn::borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    pn::raise(PyExc_IndexError, "tuple index out of range");
}

obj wrapper_match(Call &c) {
    py::handle pattern = c.data();
    py::tuple args = c.args();
    py::dict kwargs = c.kwargs();
    obj compiled = pattern.attr(PN_STR("compiled"));
    obj outcome = pn::call(compiled.attr(PN_STR("match")), args, kwargs);
    obj parent = pattern.attr(PN_STR("parent"));
    obj record = writing_record(parent);
    if (!record) return outcome;

    obj pending = record[py::int_(PENDING)];
    obj lines = record[py::int_(LINES)];
    auto differs = [&](const obj &text) { return !pending.is_none() && !pn::equal(pending, text); };
    if (!outcome.is_none()) {
        if (!pending.is_none()) {
            obj text = tried_text(args, kwargs);
            if (differs(text)) lines.attr(PN_STR("append"))(pending);
        }
        lines.attr(PN_STR("append"))(outcome);
        record[py::int_(PENDING)] = py::none();
    } else {
        obj text = tried_text(args, kwargs);
        if (differs(text)) lines.attr(PN_STR("append"))(pending);
        record[py::int_(PENDING)] = text;
    }
    return outcome;
}

// ---------------------------------------------------------------------------------------------
// trawl

// Empties the record that the calling thread reads and writes.
void clear_record(py::handle recorder) {
    py::list record = reading_record(recorder);
    record[py::int_(LINES)] = py::list();
    record[py::int_(PENDING)] = py::none();
}

obj trawl_init(Call &c) {
    clear_record(c.self());
    return py::none();
}

obj trawl_reset(Call &c) {
    clear_record(c.self());
    return py::none();
}

obj trawl_lines_get(Call &c) { return reading_record(c.self())[py::int_(LINES)]; }
obj trawl_lines_set(Call &c) {
    reading_record(c.self())[py::int_(LINES)] = c["value"];
    return py::none();
}
obj trawl_current_line_get(Call &c) { return reading_record(c.self())[py::int_(PENDING)]; }
obj trawl_current_line_set(Call &c) {
    reading_record(c.self())[py::int_(PENDING)] = c["value"];
    return py::none();
}

obj trawl_compile(Call &c) { return pn::call(PatternCls.get(), pn::prepend(c.self(), c.args()), c.kwargs()); }

obj trawl_getattr(Call &c) { return pn::steal(PyObject_GetAttr(G["re"].ptr(), c["attr"].ptr())); }

obj colour(const char *name) { return G["bcolours"].attr(name); }

Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// A recorded line as text: a str as it is; the bytes a bytes pattern was tried on decoded as
// UTF-8, an undecodable byte shown as \xNN.
obj line_text(py::handle line) {
    if (PyUnicode_Check(line.ptr())) return pn::borrow(line);
    if (PyObject_CheckBuffer(line.ptr())) {
        obj raw = pn::steal(PyBytes_FromObject(line.ptr()));
        return pn::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()),
                                              "backslashreplace"));
    }
    pn::raise(PyExc_TypeError,
              "a recorded line must be a str or bytes-like object, not " + pn::type_name(line));
}

// True for a match result; anything else in the record is a line no pattern matched.
bool is_match(py::handle entry) { return pn::is_instance(entry, G["re"].attr(PN_STR("Match"))); }

// (start, end) of group g of a match, as integers.
std::pair<Py_ssize_t, Py_ssize_t> span_of(py::handle match, py::handle g) {
    obj span = match.attr(PN_STR("span"))(g);
    auto se = pn::unpack(span, 2);
    return {py::cast<Py_ssize_t>(se[0]), py::cast<Py_ssize_t>(se[1])};
}

void mark(std::vector<char> &cells, std::pair<Py_ssize_t, Py_ssize_t> span) {
    Py_ssize_t n = (Py_ssize_t)cells.size();
    for (Py_ssize_t i = std::max<Py_ssize_t>(span.first, 0); i < std::min(span.second, n); ++i) cells[i] = 1;
}

obj matched_line(py::handle match, py::handle red, py::handle green) {
    obj subject = match.attr(PN_STR("string"));
    Py_ssize_t n = length(subject);
    std::vector<char> green_at(n, 0);
    Py_ssize_t groups = py::cast<Py_ssize_t>(match.attr(PN_STR("re")).attr(PN_STR("groups")));
    for (Py_ssize_t g = 1; g <= groups; ++g) {
        py::int_ index(g);
        obj text = match.attr(PN_STR("group"))(index);
        if (text.is_none() || !pn::truthy(text)) continue;
        mark(green_at, span_of(match, index));
    }
    py::list pieces;
    pieces.append(red);
    char current = 0;
    Py_ssize_t run = 0;
    for (Py_ssize_t i = 0; i <= n; ++i) {
        if (i == n || green_at[i] != current) {
            if (i > run) pieces.append(line_text(pn::slice(subject, run, i)));
            if (i == n) break;
            current = green_at[i];
            pieces.append(current ? green : red);
            run = i;
        }
    }
    return py::str("").attr(PN_STR("join"))(pieces);
}

obj trawl_colour_output(Call &c) {
    obj red = colour("RED"), green = colour("GREEN"), blue = colour("BLUE"), endc = colour("ENDC");
    obj lines = pn::steal(PySequence_List(c.self().attr(PN_STR("lines")).ptr()));
    py::list out;
    for (py::handle entry : lines) {
        if (is_match(entry)) {
            out.append(matched_line(entry, red, green));
        } else {
            obj text = line_text(entry);
            if (PyUnicode_GET_LENGTH(text.ptr()) > 0)
                out.append(pn::concat_str({red, text, " ", blue, "<<<<", endc}));
            else
                out.append(pn::concat_str({red, text, endc}));
        }
    }
    out.append(endc);
    return py::str("\n").attr(PN_STR("join"))(out);
}

// The captured share: characters inside named groups (each character once, however many named
// groups hold it) over all recorded characters.
obj trawl_percentage(Call &c) {
    obj lines = pn::steal(PySequence_List(c.self().attr(PN_STR("lines")).ptr()));
    long long recorded = 0, captured = 0;
    for (py::handle entry : lines) {
        if (!is_match(entry)) {
            if (!PyUnicode_Check(entry.ptr())) line_text(entry);  // a line that is no text fails here
            recorded += length(entry);
            continue;
        }
        Py_ssize_t n = length(entry.attr(PN_STR("string")));
        recorded += n;
        std::vector<char> taken(n, 0);
        obj names = entry.attr(PN_STR("re")).attr(PN_STR("groupindex"));
        for (py::handle name : obj(pn::steal(PySequence_List(names.ptr())))) {
            obj text = entry.attr(PN_STR("group"))(name);
            if (text.is_none() || !pn::truthy(text)) continue;
            mark(taken, span_of(entry, name));
        }
        for (char t : taken) captured += t;
    }
    if (recorded == 0) return py::float_(0.0);
    return py::float_((double)captured / (double)recorded);
}

obj trawl_capture(Call &c) { return CaptureCls.obj()(c.self()); }

// ---------------------------------------------------------------------------------------------
// capture window

obj sys_modules() { return py::module_::import("sys").attr(PN_STR("modules")); }

obj trawl_capture_init(Call &c) {
    c.self().attr(PN_STR("recorder")) = c["recorder"];
    return py::none();
}

// Windows nest and may be open on several threads at once: each thread records into its own
// record, and the standard module is put back only when the last window of all closes.
obj trawl_capture_enter(Call &c) {
    obj recorder = c.self().attr(PN_STR("recorder"));
    py::dict windows = windows_of(recorder);
    py::int_ me = thread_key();
    obj mine = own_window(recorder);
    if (mine) {
        mine[py::int_(DEPTH)] = py::int_(py::cast<Py_ssize_t>(mine[py::int_(DEPTH)]) + 1);
    } else {
        py::list fresh;
        fresh.append(py::int_(1));
        fresh.append(py::list());
        fresh.append(py::none());
        windows[me] = fresh;
    }
    recorder.attr(PN_STR("_had_window")) = py::bool_(true);
    sys_modules()[PN_STR("re")] = recorder;
    return recorder;
}

obj trawl_capture_exit(Call &c) {
    obj recorder = c.self().attr(PN_STR("recorder"));
    py::dict windows = windows_of(recorder);
    obj mine = own_window(recorder);
    if (mine) {
        Py_ssize_t depth = py::cast<Py_ssize_t>(mine[py::int_(DEPTH)]) - 1;
        mine[py::int_(DEPTH)] = py::int_(depth);
        if (depth <= 0) {
            // what this window recorded stays readable once it is closed
            py::list shared = shared_record(recorder);
            shared[py::int_(LINES)] = mine[py::int_(LINES)];
            shared[py::int_(PENDING)] = mine[py::int_(PENDING)];
            if (PyDict_DelItem(windows.ptr(), thread_key().ptr()) < 0) throw py::error_already_set();
        }
    }
    if (PyDict_GET_SIZE(windows.ptr()) > 0) return py::bool_(false);
    obj modules = sys_modules();
    PyObject *current =
        PyDict_GetItemWithError(pn::as_dict(modules, "sys.modules").ptr(), PN_STR("re").ptr());
    if (!current && PyErr_Occurred()) throw py::error_already_set();
    if (!current || current == recorder.ptr()) modules[PN_STR("re")] = G["re"];
    return py::bool_(false);
}

// ---------------------------------------------------------------------------------------------
// trawl_pattern

obj trawl_pattern_init(Call &c) {
    py::handle self = c.self();
    self.attr(PN_STR("parent")) = c["parent"];
    self.attr(PN_STR("compiled")) = pn::call(G["re"].attr(PN_STR("compile")), c.args(), c.kwargs());
    return py::none();
}

obj trawl_pattern_getattr(Call &c) {
    py::handle self = c.self(), attr = c["attr"];
    if (PyUnicode_Check(attr.ptr()) && PyUnicode_CompareWithASCIIString(attr.ptr(), "match") == 0) {
        pn::FunctionOptions o;
        o.qualname = "trawl_pattern.__getattr__.<locals>.wrapper_match";
        o.data = self;
        return pn::make_function(G.module(), "wrapper_match", "(*args, **kwargs)", wrapper_match, o);
    }
    // `compiled` itself is missing only on a half-made pattern: no recursion through this method
    obj compiled = pn::getattr_opt(self, PN_STR("compiled"));
    if (!compiled) pn::raise(PyExc_AttributeError, "'trawl_pattern' object has no attribute 'compiled'");
    return pn::steal(PyObject_GetAttr(compiled.ptr(), attr.ptr()));
}

void register_bcolours(py::module_ m) {
    pn::ClassBuilder b(m, "bcolours");
    b.doc("Terminal colour codes of the coverage report.");
    b.attr("__module__", py::str("pelorin.trawl"));
    const char *table[][2] = {{"HEADER", "\x1b[95m"}, {"BLUE", "\x1b[94m"},    {"GREEN", "\x1b[92m"},
                              {"ORANGE", "\x1b[93m"}, {"RED", "\x1b[91m"},     {"ENDC", "\x1b[0m"},
                              {"BOLD", "\x1b[1m"},    {"UNDERLINE", "\x1b[4m"}};
    for (auto &row : table) b.attr(row[0], py::str(row[1]));
    b.finish();
}

void register_trawl(py::module_ m) {
    pn::ClassBuilder b(m, "trawl");
    b.doc("Stands in for the regular-expression module and records the matches of the patterns it compiles.");
    b.attr("__module__", py::str("pelorin.trawl"));
    b.def("__init__", "(self, *args, **kwargs)", trawl_init);
    b.def("reset", "(self)", trawl_reset, "Empty the record and forget the pending line.");
    b.def("compile", "(self, *args, **kwargs)", trawl_compile, "Compile a pattern that records its matches.");
    b.def("__getattr__", "(self, attr)", trawl_getattr);
    b.def_property("lines", trawl_lines_get, trawl_lines_set,
                   nullptr, "The recorded lines of the calling thread's window (or of the last closed one).");
    b.def_property("_current_line", trawl_current_line_get, trawl_current_line_set, nullptr,
                   "The pending line: tried, not yet matched by any pattern.");
    b.def("colour_output", "(self)", trawl_colour_output,
          "The record in terminal colours: captured characters green, the rest red, unmatched lines marked.");
    b.def("percentage", "(self)", trawl_percentage,
          "The share of the recorded characters that named groups captured (0.0 for an empty record).");
    b.def("capture", "(self)", trawl_capture,
          "A window (a context manager) in which this recorder stands in the module table and records "
          "the attempts of the calling thread; the standard module is put back when it closes.");
    TrawlCls.set(b.finish());
}

void register_capture(py::module_ m) {
    pn::ClassBuilder b(m, "trawl_capture");
    b.doc("A recording window of a trawl recorder (see trawl.capture).");
    b.attr("__module__", py::str("pelorin.trawl"));
    b.def("__init__", "(self, recorder)", trawl_capture_init);
    b.def("__enter__", "(self)", trawl_capture_enter);
    b.def("__exit__", "(self, *exc)", trawl_capture_exit);
    CaptureCls.set(b.finish());
}

void register_trawl_pattern(py::module_ m) {
    pn::ClassBuilder b(m, "trawl_pattern");
    b.doc("A compiled pattern whose match attempts are recorded by its parent recorder.");
    b.attr("__module__", py::str("pelorin.trawl"));
    b.def("__init__", "(self, parent, *args, **kwargs)", trawl_pattern_init);
    b.def("__getattr__", "(self, attr)", trawl_pattern_getattr);
    PatternCls.set(b.finish());
}

}  // namespace

PN_MODULE(trawl, m) {
    G.bind(m);
    // our own reference, taken before the replacement: every forward goes here
    m.attr("re") = py::module_::import("re");

    register_bcolours(m);
    register_trawl(m);
    register_trawl_pattern(m);
    register_capture(m);

    obj recorder = TrawlCls.obj()();
    m.attr("recorder") = recorder;
    sys_modules()["re"] = recorder;
}
