// Predicates: objects that run a test each time they are evaluated for truth and record its outcome.
//
// Layout of the module (in the order it defines its names):
//   - the signals PredicateTestedFalseSignal / PredicateTestedTrueSignal, isstr and flatten;
//   - Predicate, the base: truth test (also bound as __bool__ and __call__), assert_test, dump;
//   - the timed family: TimedPredicate (waiting loop), Prerequisite, PrerequisiteWhile;
//   - the combinators AndPredicate, OrPredicate, NotPredicate and the simple predicates;
//   - the collection predicates (_truthkit.collections.cpp).
// flatten is a native lazy iterator: it keeps a stack of iterators instead of a chain of generator
// frames, so a wide or deep input costs one C call per item. Waits read time.time and time.sleep
// from the module's `time` when they run, so a test can replace the clock.
#include "_truthkit.hpp"

#include <climits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace pelorin::truthkit::truthkit {

pn::Globals G;
pn::Holder Iterable, Mapping, Sequence;

namespace {

pn::Logger logger("pelorin.truthkit._truthkit");

pn::Holder FlattenType, FlattenFn, TrueSignal, FalseSignal;

// logger.isEnabledFor(level) of the module's logger as it stands now.
bool log_enabled(int level) {
    static PyObject *method = PyUnicode_InternFromString("isEnabledFor");
    py::object lvl = py::int_(level);
    PyObject *args[2] = {logger.logger().ptr(), lvl.ptr()};
    py::object on = pn::steal(PyObject_VectorcallMethod(method, args, 2, nullptr));
    return pn::truthy(on);
}

// Log an already built text (it may hold '%': no %-formatting is applied to it).
void log_text(int level, py::handle text) {
    if (log_enabled(level)) logger.logger().attr("log")(level, text);
}

}  // namespace

py::object join_texts(std::initializer_list<py::handle> pieces) {
    py::tuple t(pieces.size());
    size_t i = 0;
    for (py::handle p : pieces) t[i++] = pn::borrow(p);
    static PyObject *empty = PyUnicode_InternFromString("");
    return pn::steal(PyUnicode_Join(empty, t.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Quiet reports

namespace {

// The family's own dump functions (their class dictionary entries) with the check of each.
std::vector<std::pair<PyObject *, QuietCheck>> &quiet_dumps() {
    static auto *dumps = new std::vector<std::pair<PyObject *, QuietCheck>>();  // never destroyed
    return *dumps;
}

// How deep a report is followed before it counts as not known to be quiet.
constexpr int QUIET_DEPTH = 16;

// The text form str(obj) is object's own: "<module.Class object at 0x...>", which runs no code.
bool default_text_form(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
    return tp->tp_str == PyBaseObject_Type.tp_str && tp->tp_repr == PyBaseObject_Type.tp_repr;
}

}  // namespace

void note_quiet_dump(py::handle cls, QuietCheck check) {
    PyObject *entry = pn::type_lookup((PyTypeObject *)cls.ptr(), PN_STR("dump").ptr());
    if (entry) quiet_dumps().emplace_back(pn::borrow(entry).release().ptr(), check);
}

bool plain_scalar(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (o == Py_None || t == &PyBool_Type || t == &PyFloat_Type || t == &PyUnicode_Type) return true;
    if (t != &PyLong_Type) return false;
    // a longer int's text form may exceed the interpreter's limit on digits
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(o, &overflow);
    return overflow == 0;
}

bool plain_items(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyList_Type || t == &PyTuple_Type) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i)
            if (!plain_scalar(PySequence_Fast_GET_ITEM(o, i))) return false;
        return true;
    }
    if (t == &PyDict_Type) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value))
            if (!plain_scalar(key) || !plain_scalar(value)) return false;
        return true;
    }
    if (t != &PySet_Type && t != &PyFrozenSet_Type) return false;
    // the set's table read in place: every member is a plain scalar when as many slots hold one
    // as the set has members (a free or deleted slot holds none)
    const PySetObject *set = reinterpret_cast<const PySetObject *>(o);
    Py_ssize_t plain = 0;
    for (Py_ssize_t i = 0; i <= set->mask; ++i)
        if (PyObject *key = set->table[i].key; key && plain_scalar(key)) ++plain;
    return plain == set->used;
}

PyObject *plain_attr(PyObject *obj, py::handle name) {
    PyObject *entry = pn::type_lookup(Py_TYPE(obj), name.ptr());
    if (entry && Py_TYPE(entry)->tp_descr_get) return nullptr;
    if (PyObject *dict = pn::instance_dict(obj)) {
        if (!PyDict_CheckExact(dict)) return nullptr;
        if (PyObject *value = PyDict_GetItemWithError(dict, name.ptr())) return value;
        if (PyErr_Occurred()) return (PyErr_Clear(), nullptr);
    }
    return entry;
}

namespace {

// obj's report as another report shows it (its dump() when it has one, else its text form).
bool quiet_report(PyObject *obj, int depth);

// quiet_report for each item of `list`, which must be a list (null: not quiet).
bool quiet_list(PyObject *list, int depth) {
    if (!list || !PyList_CheckExact(list)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (!quiet_report(PyList_GET_ITEM(list, i), depth)) return false;
    return true;
}

bool quiet_report(PyObject *obj, int depth) {
    if (plain_scalar(obj)) return true;
    if (depth <= 0) return false;
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp->tp_getattro != PyObject_GenericGetAttr || Py_TYPE(tp) != &PyType_Type) return false;
    PyObject *name = PN_STR("dump").ptr(), *entry = pn::type_lookup(tp, name);
    if (!entry) return false;
    QuietCheck check = nullptr;
    for (const auto &[dump, its_check] : quiet_dumps())
        if (dump == entry) check = its_check;
    if (!check || !pn::is_own_method(obj, name, entry)) return false;
    // the walk goes as deep as building the report would: where building it would meet the
    // recursion limit, the walk meets it first, and the report is built (and meets it too)
    if (pn::enter_recursion("") != 0) return (PyErr_Clear(), false);
    if (pn::enter_recursion("") != 0) {
        pn::leave_recursion();
        return (PyErr_Clear(), false);
    }
    bool quiet = check(obj, depth - 1);
    pn::leave_recursion();
    pn::leave_recursion();
    return quiet;
}

// The debug record about `obj` (its report and its text form) may be left unbuilt.
bool quiet_record(PyObject *obj) {
    return plain_scalar(obj) || (default_text_form(obj) && quiet_report(obj, QUIET_DEPTH));
}

}  // namespace

py::str format(const char *fmt, std::initializer_list<py::handle> args) {
    // str.format called as the method descriptor, the format text interned once per call site text
    static PyObject *method = PyObject_GetAttrString((PyObject *)&PyUnicode_Type, "format");
    static std::unordered_map<const char *, PyObject *> texts;
    PyObject *&text = texts[fmt];
    if (!text) text = PyUnicode_InternFromString(fmt);
    PyObject *argv[8];
    size_t n = 0;
    argv[n++] = text;
    for (py::handle a : args) {
        if (n == 8) throw std::logic_error("format: too many arguments");
        argv[n++] = a.ptr();
    }
    return pn::steal(PyObject_Vectorcall(method, argv, n, nullptr));
}

py::object last_result(py::handle self) { return self.attr("last_result"); }

namespace {

// How a report shows another object: its dump() when it has one, else its text form.
py::object report_text(py::handle obj) {
    pn::RecursionGuard guard(" while writing a predicate report");
    if (py::object dump = pn::getattr_opt(obj, PN_STR("dump"))) return dump();
    return pn::steal(PyObject_Format(obj.ptr(), nullptr));
}

// ---------------------------------------------------------------------------------------------
// isstr and flatten

// isinstance(item, collections.abc.Iterable), with the common exact types answered directly.
bool is_iterable(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || o == Py_None) return false;
    if (t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type || t == &PySet_Type) return true;
    int r = PyObject_IsInstance(o, Iterable.ptr());
    if (r < 0) throw py::error_already_set();
    return r;
}

struct Flatten {
    PyObject_HEAD PyObject *seq;     // the input, until the walk starts
    std::vector<PyObject *> *stack;  // iterators, outermost first
    bool done, running;
};

void flatten_release(Flatten *self) {
    Py_CLEAR(self->seq);
    if (self->stack) {
        std::vector<PyObject *> *s = self->stack;
        self->stack = nullptr;
        for (PyObject *it : *s) Py_DECREF(it);
        delete s;
    }
}

void flatten_dealloc(PyObject *op) {
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Flatten *self = (Flatten *)op;
    self->running = false;
    flatten_release(self);
    tp->tp_free(op);
    Py_DECREF(tp);
}

int flatten_traverse(PyObject *op, visitproc visit, void *arg) {
    Flatten *self = (Flatten *)op;
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->seq);
    if (self->stack && !self->running)
        for (PyObject *it : *self->stack) Py_VISIT(it);
    return 0;
}

int flatten_clear(PyObject *op) {
    Flatten *self = (Flatten *)op;
    if (!self->running) flatten_release(self);
    return 0;
}

PyObject *flatten_step(Flatten *self) {
    if (!self->stack) {
        // the first request iterates the input itself, whatever its type
        PyObject *it = PyObject_GetIter(self->seq);
        if (!it) return nullptr;
        Py_CLEAR(self->seq);
        self->stack = new std::vector<PyObject *>{it};
    }
    std::vector<PyObject *> &stack = *self->stack;
    while (!stack.empty()) {
        PyObject *item = PyIter_Next(stack.back());
        if (!item) {
            if (PyErr_Occurred()) return nullptr;
            Py_DECREF(stack.back());
            stack.pop_back();
            continue;
        }
        py::object hold = pn::own(item);
        if (PyUnicode_Check(item) || !is_iterable(item)) return hold.release().ptr();
        // a nested iterable: flatten it as the module's `flatten` does now
        py::object fn = G.get(PN_STR("flatten"));
        PyObject *sub;
        if (fn && fn.is(FlattenFn.get()))
            sub = PyObject_GetIter(item);
        else
            sub = PyObject_GetIter((fn ? fn : FlattenFn.obj())(hold).ptr());
        if (!sub) return nullptr;
        if ((int)stack.size() >= Py_GetRecursionLimit()) {
            Py_DECREF(sub);
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while flattening");
            return nullptr;
        }
        stack.push_back(sub);
    }
    return nullptr;
}

PyObject *flatten_next(PyObject *op) {
    Flatten *self = (Flatten *)op;
    if (self->done) return nullptr;
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    Py_INCREF(op);
    self->running = true;
    PyObject *r = pn::slot_call([self] { return flatten_step(self); });
    self->running = false;
    if (!r) {
        self->done = true;
        flatten_release(self);
    }
    Py_DECREF(op);
    return r;
}

PyType_Slot flatten_slots[] = {
    {Py_tp_dealloc, (void *)flatten_dealloc}, {Py_tp_traverse, (void *)flatten_traverse},
    {Py_tp_clear, (void *)flatten_clear},     {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)flatten_next},   {0, nullptr},
};
PyType_Spec flatten_spec = {"pelorin.truthkit._truthkit.flatten", sizeof(Flatten), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, flatten_slots};

py::object make_flatten(py::handle seq) {
    Flatten *it = PyObject_GC_New(Flatten, (PyTypeObject *)FlattenType.ptr());
    if (!it) throw py::error_already_set();
    it->seq = pn::borrow(seq).release().ptr();
    it->stack = nullptr;
    it->done = it->running = false;
    PyObject_GC_Track((PyObject *)it);
    return pn::steal((PyObject *)it);
}

py::object f_isstr(pn::Call &c) { return py::bool_(pn::is_text(c["s"])); }
py::object f_flatten(pn::Call &c) { return make_flatten(c["seq"]); }

}  // namespace

py::list flatten_list(py::handle seq) {
    py::object items = pn::steal(PySequence_List(make_flatten(seq).ptr()));
    return pn::borrow<py::list>(items);
}

py::object flatten_set(py::handle seq) { return pn::steal(PySet_New(make_flatten(seq).ptr())); }

py::str list_text(py::handle iterable) {
    return pn::steal(PyObject_Str(pn::steal(PySequence_List(iterable.ptr())).ptr()));
}

namespace {

// ---------------------------------------------------------------------------------------------
// The signals

py::object FalseSignal_init(pn::Call &c) {
    // the message is every text given, one per line; the base initialiser is not called
    py::list parts;
    parts.append(c["value"]);
    for (py::handle a : c.args()) parts.append(a);
    py::object text = py::str("\n").attr("join")(parts);
    c.self().attr("args") = py::make_tuple(text);
    return py::none();
}

void register_signals(py::module_ m) {
    pn::ClassBuilder f(m, "PredicateTestedFalseSignal", py::make_tuple(py::handle(PyExc_AssertionError)));
    f.doc(
         "Raised when a predicate that must hold tests false; its text is the caller's texts, one per "
         "line, then the predicate's report.")
        .def("__init__", "(self, value='', *args)", FalseSignal_init);
    FalseSignal.set(f.finish());
    pn::ClassBuilder t(m, "PredicateTestedTrueSignal", py::make_tuple(py::handle(PyExc_AssertionError)));
    t.doc("Raised to end a prerequisite's waiting loop with success.");
    TrueSignal.set(t.finish());
}

// ---------------------------------------------------------------------------------------------
// Predicate

py::object Predicate_test(pn::Call &) { return py::bool_(false); }

py::object Predicate_truth(pn::Call &c) {
    // predicates may hold predicates, and a predicate that (indirectly) holds itself must not crash
    pn::RecursionGuard guard(" while testing a predicate");
    py::handle self = c.self();
    // self.test(), without making a bound method for the call
    PyObject *args[1] = {self.ptr()};
    py::object outcome = pn::steal(PyObject_VectorcallMethod(PN_STR("test").ptr(), args,
                                                             1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    py::object r = py::bool_(pn::truthy(outcome));
    if (PyObject_SetAttr(self.ptr(), PN_STR("last_result").ptr(), r.ptr()) < 0) throw py::error_already_set();
    return r;
}

py::object Predicate_assert_test(pn::Call &c) {
    py::handle self = c.self();
    if (pn::truthy(self)) return py::none();
    py::object dump = self.attr("dump")();
    // every piece of the failure text is shown as text, whatever the caller passed
    py::list parts;
    for (py::handle a : c.args()) parts.append(pn::steal(PyObject_Str(a.ptr())));
    parts.append(pn::steal(PyObject_Str(dump.ptr())));
    pn::raise_exc(pn::call(G["PredicateTestedFalseSignal"], py::tuple(parts), py::dict()));
}

py::object Predicate_dump(pn::Call &c) {
    return format("Predicate (last_result = {})", {last_result(c.self())});
}
bool Predicate_quiet(PyObject *self, int) {
    PyObject *last = plain_attr(self, PN_STR("last_result"));
    return last && plain_scalar(last);
}

void register_Predicate(py::module_ m) {
    pn::ClassBuilder b(m, "Predicate");
    b.doc(
         "Base of the predicates: a condition computed by `test` whenever the object is tested for "
         "truth, called without arguments or asserted; the outcome is kept in `last_result`.")
        .attr("last_result", py::none())
        .def("test", "(self)", Predicate_test, "The condition; the base is always false.");
    py::object truth = b.function("__nonzero__", "(self)", Predicate_truth,
                                  "Run test(), store its truth as a boolean in last_result and return it.");
    b.attr("__nonzero__", truth).attr("__bool__", truth).attr("__call__", truth);
    b.def("assert_test", "(self, *args)", Predicate_assert_test,
          "Test the predicate; when false raise PredicateTestedFalseSignal with `args` and the report.")
        .def("dump", "(self)", Predicate_dump, "The predicate's state as a text.");
    note_quiet_dump(b.finish(), Predicate_quiet);
}

// ---------------------------------------------------------------------------------------------
// TimedPredicate

py::object now() { return G["time"].attr("time")(); }

// A number of seconds as "{:0.1f}" shows it. A value that format does not take is shown as its
// float value shows it (a Fraction, say), else by its text form, else as object's own form: the
// text of a record never fails, so no level can change what a timed predicate answers.
py::object seconds_text(py::handle value) {
    static PyObject *spec = PyUnicode_InternFromString("0.1f");
    PyObject *text = PyObject_Format(value.ptr(), spec);
    if (text) return pn::own(text);
    auto passed_over = [] {
        // only the Exception family is passed over
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    };
    passed_over();
    if (PyObject *real = PyNumber_Float(value.ptr())) {
        text = PyObject_Format(real, spec);
        Py_DECREF(real);
        if (text) return pn::own(text);
    }
    passed_over();
    if ((text = PyObject_Str(value.ptr()))) return pn::own(text);
    passed_over();
    return pn::steal(PyBaseObject_Type.tp_repr(value.ptr()));
}

// A value as "{}" shows it in a record; when its own format or text form fails, object's own form
// ("<Seconds object at 0x...>"): the record never fails, and the predicate is made all the same.
py::object record_text(py::handle value) {
    if (PyObject *text = PyObject_Format(value.ptr(), nullptr)) return pn::own(text);
    // only the Exception family is passed over
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return pn::steal(PyBaseObject_Type.tp_repr(value.ptr()));
}

// Formatting `value` runs no code outside the interpreter's own and cannot fail: a debug record
// that shows it may be left unbuilt when no handler sees it.
bool plain_seconds(py::handle value) {
    PyTypeObject *t = Py_TYPE(value.ptr());
    return t == &PyFloat_Type || t == &PyBool_Type || (t == &PyLong_Type && plain_scalar(value.ptr()));
}

// A debug record about the timing: built when a handler may see it, and also at every other level
// when showing one of `seconds` may run code of the caller's own (a number of its own class).
template <typename Build>
void log_timing(std::initializer_list<py::handle> seconds, Build build) {
    bool plain = true;
    for (py::handle value : seconds) plain = plain && plain_seconds(value);
    if (!plain || log_enabled(10)) log_text(10, build());
}

py::object TimedPredicate_init(pn::Call &c) {
    py::handle self = c.self();
    self.attr("last_elapsed_time") = py::none();
    py::dict kwargs = c.kwargs();
    py::object timeout = kwargs.attr("pop")("timeout", py::none());
    py::object iterations = kwargs.attr("pop")("iterations", py::none());
    py::object interval = kwargs.attr("pop")("interval", G["DEFAULT_INTERVAL"]);
    bool has_timeout = pn::truthy(timeout), has_iterations = pn::truthy(iterations);
    if (has_timeout && has_iterations)
        pn::raise(PyExc_ValueError,
                  "timeout and iterations are mutually exclusive, yet they were both specified.");
    if (!has_timeout && !has_iterations)
        pn::raise(PyExc_ValueError,
                  "Neither timeout nor iterations were specified.  Please specify at least one.");
    if (has_iterations) {
        self.attr("_iterations") = iterations;
        self.attr("_timeout") = pn::steal(PyNumber_Multiply(iterations.ptr(), interval.ptr()));
    } else {
        if (pn::truthy(pn::rich_compare(timeout, interval, Py_LT))) {
            log_text(30,
                     format("The timeout was specified as {}, which being less than the interval value {} "
                            "could lead to unnecessary waiting.",
                            {record_text(timeout), record_text(interval)}));
            if (pn::equal(interval, G["DEFAULT_INTERVAL"])) {
                log_text(30, format("Reassigning the default interval value to {}.", {record_text(timeout)}));
                interval = timeout;
            }
        }
        self.attr("_timeout") = timeout;
    }
    self.attr("_interval") = interval;
    py::list objects(c.args());
    self.attr("object_list") = objects;
    self.attr("object_list") = flatten_list(objects);
    return py::none();
}

py::object TimedPredicate_timed_iterate(pn::Call &c) {
    py::handle self = c.self(), test_function = c["testFunction"];
    if (!PyCallable_Check(test_function.ptr()))
        pn::raise(PyExc_ValueError, "testFunction must be a callable.");
    py::str name = py::type::handle_of(self).attr("__name__");
    // the attributes a record shows are read at every level
    py::object timeout = self.attr("_timeout"), shown_interval = self.attr("_interval");
    log_timing({timeout, shown_interval}, [&] {
        return format("{} is checking predicates over {}s at {}s intervals.",
                      {name, seconds_text(timeout), seconds_text(shown_interval)});
    });
    py::object interval = self.attr("_interval");
    py::object start = now();
    py::object end = start + self.attr("_timeout");
    py::object current = start;
    while (pn::truthy(pn::rich_compare(current, end, Py_LT))) {
        py::object cstime = current;
        self.attr("last_elapsed_time") = now() - start;
        py::object elapsed = self.attr("last_elapsed_time"), budget = self.attr("_timeout");
        log_timing({elapsed, budget}, [&] {
            return format("Elapsed time [{}s of {}s] ", {seconds_text(elapsed), seconds_text(budget)});
        });
        // whatever the step raised (KeyboardInterrupt and SystemExit too), the elapsed time is
        // recorded before it passes on
        pn::finally([&] { test_function(); }, [&] { self.attr("last_elapsed_time") = now() - start; });
        current = self.attr("sleepUntilCheckIntervalExpired")(cstime, interval);
        self.attr("last_elapsed_time") = current - start;
    }
    return pn::borrow(c["valToReturnOnTimeout"]);
}

py::object TimedPredicate_sleep(pn::Call &c) {
    py::handle cstime = c["cstime"], interval = c["interval"];
    py::object current = now();
    py::object dtime = current - pn::borrow(cstime);
    if (pn::truthy(pn::rich_compare(dtime, interval, Py_LT))) {
        py::object to_sleep = pn::borrow(interval) - dtime;
        log_timing({to_sleep}, [&] {
            return format("Sleeping remaining {} seconds in interval", {seconds_text(to_sleep)});
        });
        G["time"].attr("sleep")(to_sleep);
        current = now();
    }
    return current;
}

py::object TimedPredicate_time_remaining(pn::Call &c) {
    py::handle self = c.self();
    py::object elapsed = self.attr("last_elapsed_time");
    py::object timeout = self.attr("_timeout");
    if (!pn::truthy(elapsed)) return timeout;
    py::object left = timeout - elapsed;
    if (pn::truthy(pn::rich_compare(left, py::int_(0), Py_LT))) return py::int_(0);
    return left;
}

void register_TimedPredicate(py::module_ m) {
    pn::ClassBuilder b(m, "TimedPredicate", py::make_tuple(G["Predicate"]));
    b.doc(
         "Timing services of the predicates that re-test their objects every interval until a time "
         "limit (keyword options timeout or iterations, and interval).")
        .def("__init__", "(self, *test_args, **kwargs)", TimedPredicate_init)
        .def("timed_iterate", "(self, testFunction, valToReturnOnTimeout)", TimedPredicate_timed_iterate,
             "Call testFunction() once per interval until it raises or the time runs out; then return "
             "valToReturnOnTimeout.")
        .def_static("sleepUntilCheckIntervalExpired", "(cstime, interval)", TimedPredicate_sleep,
                    "Sleep until `interval` seconds have passed since `cstime`; return the time then.")
        .def_property("time_remaining", TimedPredicate_time_remaining, nullptr, nullptr,
                      "Seconds left of the time limit when the loop last recorded the elapsed time.");
    b.finish();
}

// ---------------------------------------------------------------------------------------------
// Prerequisite and PrerequisiteWhile

py::object Prerequisite_init(pn::Call &c) {
    py::handle self = c.self();
    self.attr("andPredicate") = py::none();
    pn::call(pn::super(G["Prerequisite"], self).attr("__init__"), c.args(), c.kwargs());
    return py::none();
}

py::object Prerequisite_test_during_iteration(pn::Call &c) {
    py::object andp = c.self().attr("andPredicate");
    if (pn::truthy(andp)) pn::raise(TrueSignal.get());
    // the report is built for the record, or when the object reports itself in its own way
    // the report is built at every level (it may run code of the caller's own, or fail), unless
    // it is known to be quiet and no record shows it
    if (log_enabled(20))
        logger.logger().attr("log")(20, andp.attr("dump")());
    else if (!quiet_report(andp.ptr(), QUIET_DEPTH))
        andp.attr("dump")();
    andp.attr("remove_last_passed")();
    return py::none();
}

py::object run_timed(py::handle self, bool on_timeout, py::handle signal) {
    py::object objects = self.attr("object_list");
    self.attr("andPredicate") =
        pn::call(G["AndPredicate"], pn::steal(PySequence_Tuple(objects.ptr())), py::dict());
    py::dict kw;
    kw["testFunction"] = self.attr("test_during_iteration");
    kw["valToReturnOnTimeout"] = py::bool_(on_timeout);
    try {
        return pn::call(self.attr("timed_iterate"), py::tuple(), kw);
    } catch (py::error_already_set &e) {
        if (e.matches(signal)) return py::bool_(!on_timeout);
        throw;
    }
}

py::object Prerequisite_test(pn::Call &c) { return run_timed(c.self(), false, TrueSignal.get()); }

py::object Prerequisite_dump(pn::Call &c) {
    py::handle self = c.self();
    py::object elapsed = self.attr("last_elapsed_time");
    py::object last = py::none();
    if (pn::truthy(elapsed)) last = pn::steal(PyFloat_FromString(format("{0:.2f}", {elapsed}).ptr()));
    py::str name = py::type::handle_of(self).attr("__name__");
    py::object andp = self.attr("andPredicate");
    if (andp.is_none())
        return format("{} (max wait time: {}, last elapsed: {})", {name, self.attr("_timeout"), last});
    return format("{} (max wait time: {}, last elapsed: {}, \n{})",
                  {name, self.attr("_timeout"), last, andp.attr("dump")()});
}

py::object PrerequisiteWhile_test_during_iteration(pn::Call &c) {
    if (!pn::truthy(c.self().attr("andPredicate"))) pn::raise(FalseSignal.get());
    return py::none();
}

py::object PrerequisiteWhile_test(pn::Call &c) { return run_timed(c.self(), true, FalseSignal.get()); }

void register_Prerequisite(py::module_ m) {
    pn::ClassBuilder b(m, "Prerequisite", py::make_tuple(G["TimedPredicate"]));
    b.doc(
         "True as soon as every object has tested true, re-testing the others every interval; false "
         "when the time runs out first.")
        .def("__init__", "(self, *test_args, **kwargs)", Prerequisite_init)
        .def("test_during_iteration", "(self)", Prerequisite_test_during_iteration,
             "One iteration: succeed when all remaining objects are true, else drop those that passed.")
        .def("test", "(self)", Prerequisite_test)
        .def("dump", "(self)", Prerequisite_dump);
    b.finish();
    pn::ClassBuilder w(m, "PrerequisiteWhile", py::make_tuple(G["Prerequisite"]));
    w.doc(
         "False as soon as an object tests false, re-testing all of them every interval; true when "
         "they all held until the time ran out.")
        .def("test_during_iteration", "(self)", PrerequisiteWhile_test_during_iteration,
             "One iteration: fail as soon as an object is false.")
        .def("test", "(self)", PrerequisiteWhile_test);
    w.finish();
}

// ---------------------------------------------------------------------------------------------
// AndPredicate and OrPredicate

py::object Combinator_init(pn::Call &c) {
    py::handle self = c.self();
    py::list objects = flatten_list(c.args());
    self.attr("object_list") = objects;
    self.attr("last_passed") = py::list();
    self.attr("last_failed") = py::list();
    self.attr("last_untested") = objects;
    return py::none();
}

// The shared walk: while `last_untested` holds objects its first one is taken off (so that code
// run during the test sees exactly the objects not reached yet), logged, and tested, until one
// gives `stop_on` (false for AND, true for OR). The debug record's text (the object's report and
// text form) is built whatever the logger's level, before the object is tested: only a record
// known to be quiet, which no handler will see, is left unbuilt.
py::object combinator_test(py::handle self, bool is_and) {
    pn::RecursionGuard guard(" while testing a predicate");
    const char *who = is_and ? "AndPredicate" : "OrPredicate";
    py::list untested = pn::steal(PySequence_List(self.attr(PN_STR("object_list")).ptr()));
    py::list failed, passed;
    self.attr(PN_STR("last_untested")) = untested;
    self.attr(PN_STR("last_failed")) = failed;
    self.attr(PN_STR("last_passed")) = passed;
    py::object prefix, comma;
    while (PyList_GET_SIZE(untested.ptr()) > 0) {
        py::object obj = pn::borrow(PyList_GET_ITEM(untested.ptr(), 0));
        if (PyList_SetSlice(untested.ptr(), 0, 1, nullptr) < 0) throw py::error_already_set();
        bool quiet = quiet_record(obj.ptr());
        if (!quiet || log_enabled(10)) {
            if (!prefix) {
                prefix = py::str(std::string(who) + " is checking predicate: ");
                comma = py::str(", ");
            }
            py::object text;
            if (py::object dump = pn::getattr_opt(obj, PN_STR("dump"))) {
                py::object report = pn::steal(PyObject_Format(dump().ptr(), nullptr));
                text = join_texts({prefix, report, comma, pn::steal(PyObject_Str(obj.ptr()))});
            } else {
                text = join_texts({prefix, pn::steal(PyObject_Str(obj.ptr()))});
            }
            // building a report that is not quiet may have changed the level: ask again
            if (quiet || log_enabled(10)) logger.logger().attr("log")(10, text);
        }
        if (pn::truthy(obj)) {
            passed.append(obj);
            if (!is_and) return py::bool_(true);
        } else {
            failed.append(obj);
            if (is_and) return py::bool_(false);
        }
    }
    return py::bool_(is_and);
}

py::object AndPredicate_test(pn::Call &c) { return combinator_test(c.self(), true); }
py::object OrPredicate_test(pn::Call &c) { return combinator_test(c.self(), false); }

py::object AndPredicate_remove_last_passed(pn::Call &c) {
    py::handle self = c.self();
    py::object objects = self.attr("object_list");
    py::object passed = pn::steal(PySequence_List(self.attr("last_passed").ptr()));
    for (py::handle obj : passed) {
        try {
            objects.attr("remove")(obj);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    return py::none();
}

py::str group_text(py::handle group) {
    py::list texts;
    py::object items = pn::steal(PySequence_List(group.ptr()));
    for (py::handle obj : items) texts.append(report_text(obj));
    return py::str("\n          ").attr("join")(texts);
}

py::object combinator_dump(py::handle self, const char *fmt) {
    return format(fmt, {group_text(self.attr("last_passed")), group_text(self.attr("last_failed")),
                        group_text(self.attr("last_untested"))});
}

py::object AndPredicate_dump(pn::Call &c) {
    return combinator_dump(c.self(), "AndPredicate (\npassed  : {},\n\nfailed  : {},\n\nuntested: {})");
}
py::object OrPredicate_dump(pn::Call &c) {
    return combinator_dump(c.self(), "OrPredicate (\npassed  : {},\n\nfailed  : {},\n\nuntested: {})");
}
bool Combinator_quiet(PyObject *self, int depth) {
    return quiet_list(plain_attr(self, PN_STR("last_passed")), depth) &&
           quiet_list(plain_attr(self, PN_STR("last_failed")), depth) &&
           quiet_list(plain_attr(self, PN_STR("last_untested")), depth);
}

void register_combinators(py::module_ m) {
    py::tuple base = py::make_tuple(G["Predicate"]);
    pn::ClassBuilder a(m, "AndPredicate", base);
    a.doc("Logical AND of a series of objects.")
        .def("__init__", "(self, *test_args)", Combinator_init)
        .def("test", "(self)", AndPredicate_test)
        .def("remove_last_passed", "(self)", AndPredicate_remove_last_passed,
             "Drop the objects that passed the last test from later tests.")
        .def("dump", "(self)", AndPredicate_dump);
    note_quiet_dump(a.finish(), Combinator_quiet);
    pn::ClassBuilder o(m, "OrPredicate", base);
    o.doc("Logical OR of a series of objects.")
        .def("__init__", "(self, *test_args)", Combinator_init)
        .def("test", "(self)", OrPredicate_test)
        .def("dump", "(self)", OrPredicate_dump);
    note_quiet_dump(o.finish(), Combinator_quiet);
}

// ---------------------------------------------------------------------------------------------
// NotPredicate, InPredicate

py::object NotPredicate_init(pn::Call &c) {
    c.self().attr("object_to_test") = c["object_to_test"];
    return py::none();
}
py::object NotPredicate_test(pn::Call &c) {
    return py::bool_(!pn::truthy(c.self().attr(PN_STR("object_to_test"))));
}
py::object NotPredicate_dump(pn::Call &c) {
    return format("NotPredicate ({})", {report_text(c.self().attr("object_to_test"))});
}

bool NotPredicate_quiet(PyObject *self, int depth) {
    PyObject *inner = plain_attr(self, PN_STR("object_to_test"));
    return inner && quiet_report(inner, depth);
}

py::object InPredicate_init(pn::Call &c) {
    c.self().attr("candidate_member_object") = c["candidate_member_object"];
    c.self().attr("sequence") = c["sequence"];
    return py::none();
}
py::object InPredicate_test(pn::Call &c) {
    py::handle self = c.self();
    return py::bool_(
        pn::contains(self.attr(PN_STR("sequence")), self.attr(PN_STR("candidate_member_object"))));
}
py::object InPredicate_dump(pn::Call &c) {
    return format("InPredicate ({}, {})",
                  {c.self().attr("candidate_member_object"), c.self().attr("sequence")});
}

bool InPredicate_quiet(PyObject *self, int) {
    PyObject *candidate = plain_attr(self, PN_STR("candidate_member_object"));
    PyObject *seq = plain_attr(self, PN_STR("sequence"));
    return candidate && seq && (plain_scalar(candidate) || plain_items(candidate)) &&
           (plain_scalar(seq) || plain_items(seq));
}

void register_simple(py::module_ m) {
    py::tuple base = py::make_tuple(G["Predicate"]);
    pn::ClassBuilder n(m, "NotPredicate", base);
    n.doc("Logical NOT of an object")
        .def("__init__", "(self, object_to_test)", NotPredicate_init)
        .def("test", "(self)", NotPredicate_test)
        .def("dump", "(self)", NotPredicate_dump);
    note_quiet_dump(n.finish(), NotPredicate_quiet);
    pn::ClassBuilder i(m, "InPredicate", base);
    i.doc("Membership of a candidate object in a sequence.")
        .def("__init__", "(self, candidate_member_object, sequence)", InPredicate_init)
        .def("test", "(self)", InPredicate_test)
        .def("dump", "(self)", InPredicate_dump);
    note_quiet_dump(i.finish(), InPredicate_quiet);
}

}  // namespace
}  // namespace pelorin::truthkit::truthkit

using namespace pelorin::truthkit::truthkit;

PN_MODULE(_truthkit, m) {
    G.bind(m);
    m.doc() = "Predicates: truth tests and timed prerequisites.";
    m.attr("sys") = py::module_::import("sys");
    m.attr("logging") = py::module_::import("logging");
    py::module_ abc = py::module_::import("collections.abc");
    m.attr("collections") = py::module_::import("collections");
    m.attr("time") = py::module_::import("time");
    m.attr("SequenceMatcher") = py::module_::import("difflib").attr("SequenceMatcher");
    m.attr("python3") = py::bool_(true);
    m.attr("signature") = py::module_::import("inspect").attr("signature");
    logger.publish(m, "logger");
    m.attr("DEFAULT_INTERVAL") = py::int_(2);
    Iterable.set(abc.attr("Iterable"));
    Mapping.set(abc.attr("Mapping"));
    Sequence.set(abc.attr("Sequence"));
    register_signals(m);
    pn::def_function(m, "isstr", "(s)", f_isstr, "True when `s` is a text string.");
    FlattenType.set(pn::steal(PyType_FromSpec(&flatten_spec)));
    ((PyTypeObject *)FlattenType.ptr())->tp_name = "generator";
    FlattenFn.set(pn::def_function(m, "flatten", "(seq)", f_flatten,
                                   "A lazy generator over the items of `seq`, nested iterables unwrapped "
                                   "depth first; text strings inside `seq` stay whole."));
    register_Predicate(m);
    register_TimedPredicate(m);
    register_Prerequisite(m);
    register_combinators(m);
    register_simple(m);
    register_calls(m);
    register_collections(m);
}
