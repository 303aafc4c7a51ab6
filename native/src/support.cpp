// Exceptions, attribute lookup, guards, logging, warnings, globals.
#include "pelorin/native/native.hpp"
#include "pelorin/native/lazy.hpp"

#include <pthread.h>

#include <cstdint>

namespace pelorin::native {

// ---------------------------------------------------------------------------------------------
// Exceptions

py::object make_exc(py::handle type, const py::str &msg) {
    // Calls the type as Python would, so a custom constructor runs and an error it raises
    // propagates instead of the intended one.
    return py::reinterpret_borrow<py::object>(type)(msg);
}
py::object make_exc(py::handle type, const std::string &msg) { return make_exc(type, py::str(msg)); }
py::object make_exc(py::handle type, const char *msg) { return make_exc(type, py::str(msg)); }

bool is_exception(const py::error_already_set &e) {
    // False for KeyboardInterrupt, SystemExit and GeneratorExit, which derive from BaseException
    // but not from Exception.
    return PyObject_IsInstance(e.value().ptr(), PyExc_Exception) == 1;
}

namespace {

// Raise `exc` as set up by the caller: no automatic chaining.
[[noreturn]] void restore_and_throw(py::handle exc) {
    // The indicator gets a reference of its own, because the handle only borrows the exception.
    // The error_already_set built next picks the error up from the indicator.
    set_raised(Py_NewRef(exc.ptr()));
    throw py::error_already_set();
}

void set_context(py::handle exc, py::handle context) {
    // A null or None context leaves the exception as it is. The exception itself is refused as
    // well, since a context chain that points back to itself would form a loop.
    if (context && !context.is_none() && context.ptr() != exc.ptr()) {
        // PyException_SetContext steals a reference, so a new one is made and released to it.
        PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(context).release().ptr());
    }
}

}  // namespace

// The message forms build the instance and hand it to the matching *_exc form.
void raise(py::handle type, const py::str &msg) { raise_exc(make_exc(type, msg)); }
void raise(py::handle type, const std::string &msg) { raise_exc(make_exc(type, msg)); }
void raise(py::handle type, const char *msg) { raise_exc(make_exc(type, msg)); }
void raise_from(py::handle type, const py::str &msg, py::handle cause) {
    raise_exc_from(make_exc(type, msg), cause);
}
void raise_from(py::handle type, const std::string &msg, py::handle cause) {
    raise_exc_from(make_exc(type, msg), cause);
}
void raise_from(py::handle type, const char *msg, py::handle cause) {
    raise_exc_from(make_exc(type, msg), cause);
}
void raise_from_none(py::handle type, const py::str &msg, py::handle context) {
    raise_exc_from_none(make_exc(type, msg), context);
}
void raise_from_none(py::handle type, const std::string &msg, py::handle context) {
    raise_exc_from_none(make_exc(type, msg), context);
}
void raise_from_none(py::handle type, const char *msg, py::handle context) {
    raise_exc_from_none(make_exc(type, msg), context);
}
void raise_with_context(py::handle type, const py::str &msg, py::handle context) {
    raise_exc_with_context(make_exc(type, msg), context);
}
void raise_with_context(py::handle type, const std::string &msg, py::handle context) {
    raise_exc_with_context(make_exc(type, msg), context);
}
void raise_with_context(py::handle type, const char *msg, py::handle context) {
    raise_exc_with_context(make_exc(type, msg), context);
}

void raise(py::handle type) {
    // Sets the bare type without a message. Like PyErr_SetObject, this chains to an exception that
    // is being handled.
    PyErr_SetNone(type.ptr());
    throw py::error_already_set();
}

void raise_exc(py::handle exc) {
    // PyErr_SetObject chains to whatever the Python caller is handling, as `raise` would.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise_exc_from(py::handle exc, py::handle cause) {
    // As with `raise ... from`, the cause is stored as the context too. Setting the cause steals a
    // reference and turns on __suppress_context__, so a traceback shows it only once, as the
    // cause.
    set_context(exc, cause);
    PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    restore_and_throw(exc);
}

void raise_exc_from_none(py::handle exc, py::handle context) {
    // The context stays readable as __context__ even though the traceback will not print it.
    set_context(exc, context);
    // PyException_SetCause(NULL) also sets __suppress_context__ = True.
    PyException_SetCause(exc.ptr(), nullptr);
    restore_and_throw(exc);
}

void raise_exc_with_context(py::handle exc, py::handle context) {
    // Without a cause, __suppress_context__ is left alone, so a traceback normally prints the
    // context as the error that was being handled.
    set_context(exc, context);
    restore_and_throw(exc);
}

// For callers that report errors through the indicator: it returns with an error set and does not
// throw one for the new exception. The old error is taken off first because Python code must not
// be called while one is pending.
void replace_error(PyObject *type, PyObject *msg) {
    py::object old = ErrorIndicator().take();
    PyObject *exc = msg ? PyObject_CallOneArg(type, msg) : PyObject_CallNoArgs(type);
    // The constructor failed, so its own error stays set and takes the place of the one requested.
    if (!exc) return;
    // A class can return anything from __new__, so the result is checked before it is used as an
    // exception.
    if (!PyExceptionInstance_Check(exc)) {
        Py_DECREF(exc);
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    PyException_SetContext(exc, old.release().ptr());  // steals
    set_raised(exc);
}

// Follows Python's `a, b = obj`: exactly n items or a ValueError. Items are owned by the vector,
// so they are released if a later step throws.
std::vector<py::object> unpack(py::handle obj, size_t n) {
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(obj) + " object");
        }
        throw py::error_already_set();
    }
    // Takes ownership of the iterator; the raw pointer used in the loop stays valid as long as
    // this object lives.
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    while (true) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        // One item past n is fetched to notice a surplus, so an endless iterator stops at item n +
        // 1. That item is still a raw reference and must be dropped before the throw.
        if (out.size() == n) {
            Py_DECREF(item);
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    // With n = 3 and two items the text reads "expected 3, got 2".
    if (out.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(out.size()) + ")");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Attribute lookup

py::object getattr_opt(py::handle obj, py::handle name) {
    // The lookup returns 1 when found, 0 when missing and -1 on other errors. A missing attribute
    // leaves result null, which becomes an empty object; that differs from an attribute whose
    // value is None.
    PyObject *result = nullptr;
    int rc = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &result);
    if (rc < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object getattr_opt(py::handle obj, const char *name) {
    py::str n(name);
    return getattr_opt(obj, n);
}

py::object getattr_or(py::handle obj, py::handle name, py::handle dflt) {
    py::object r = getattr_opt(obj, name);
    if (!r) return py::reinterpret_borrow<py::object>(dflt);
    return r;
}

py::object getattr_or(py::handle obj, const char *name, py::handle dflt) {
    py::str n(name);
    return getattr_or(obj, n, dflt);
}

// As with Python's hasattr, only AttributeError means no; any other error from a property or
// __getattr__ is thrown.
bool hasattr(py::handle obj, py::handle name) { return static_cast<bool>(getattr_opt(obj, name)); }
bool hasattr(py::handle obj, const char *name) { return static_cast<bool>(getattr_opt(obj, name)); }

// ---------------------------------------------------------------------------------------------
// Truth and containment

namespace {
// Turns the C API's answer of -1, 0 or 1 into an exception, false or true.
bool checked(int r) {
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
}  // namespace

bool truthy(py::handle o) { return checked(PyObject_IsTrue(o.ptr())); }
bool contains(py::handle container, py::handle v) {
    return checked(PySequence_Contains(container.ptr(), v.ptr()));
}
void add(py::handle set, py::handle v) {
    if (PySet_Add(set.ptr(), v.ptr()) < 0) throw py::error_already_set();
}
bool is_instance(py::handle o, py::handle cls) { return checked(PyObject_IsInstance(o.ptr(), cls.ptr())); }
bool is_subclass(py::handle c, py::handle cls) { return checked(PyObject_IsSubclass(c.ptr(), cls.ptr())); }
// Identical objects are equal without calling __eq__, so a NaN equals itself here, unlike with ==.
bool equal(py::handle a, py::handle b) { return checked(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)); }

py::object next_of(py::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    // PyIter_Next returns null both at the end and on failure; only the indicator tells them
    // apart. At the end the caller gets an empty object.
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

py::object rich_compare(py::handle a, py::handle b, int op) {
    // The result can be any object, not just a bool, and identical operands get no shortcut as
    // they do in equal().
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

py::object call(py::handle fn, py::handle args, py::handle kwargs) {
    // args must be a tuple; kwargs is a dict or null.
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

py::object import_attr(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

py::str text_of(py::handle o) {
    // An exact str is returned as the same object. A subclass goes through PyObject_Str so that
    // its own __str__ is honoured.
    if (PyUnicode_CheckExact(o.ptr())) return borrow<py::str>(o);
    return own<py::str>(steal(PyObject_Str(o.ptr())).release());
}

py::tuple prepend(py::handle first, py::handle rest) {
    // The reinterpretation checks nothing, so rest must already be a tuple.
    py::tuple r = py::reinterpret_borrow<py::tuple>(rest);
    py::tuple full(r.size() + 1);
    full[0] = first;
    for (size_t i = 0; i < r.size(); ++i) full[i + 1] = r[i];
    return full;
}

// ---------------------------------------------------------------------------------------------
// Guards

namespace {

// Stop this far above the end of the thread's stack: room for raising the error, unwinding, and
// whatever one level of a walk calls (a Python __eq__, a logging call) before the next check.
constexpr uintptr_t kStackMargin = 256 * 1024;

// The lowest frame address a walk may reach on this thread (stacks grow down on every platform we
// build for); 0 when the thread's stack could not be found, and then only Python's limit applies.
uintptr_t find_stack_floor() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void *base = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    // A stack of 512 KiB or less gets no floor, since the margin would take up half of it or more.
    // With 8 MiB the floor lies 256 KiB above the base, leaving 7.75 MiB for the walk.
    if (rc != 0 || !base || size <= 2 * kStackMargin) return 0;
    return reinterpret_cast<uintptr_t>(base) + kStackMargin;
}

uintptr_t stack_floor() {
    // Found once per thread: the stack of a running thread does not move.
    thread_local const uintptr_t floor = find_stack_floor();
    return floor;
}

// True when less than the margin of this thread's C stack is left.
bool stack_nearly_exhausted() {
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // A floor of 0 never triggers, because no address is below it.
    return here < stack_floor();
}

}  // namespace

// Checks the real C stack before Python's own counter, which does not know how large the C frames
// are. Either failure returns -1 with an error set and nothing entered, so leave_recursion()
// belongs only after a 0.
int enter_recursion(const char *where) {
    if (stack_nearly_exhausted()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return -1;
    }
    return Py_EnterRecursiveCall(where) ? -1 : 0;
}

void leave_recursion() { Py_LeaveRecursiveCall(); }

RecursionGuard::RecursionGuard(const char *where) {
    // When this throws, the destructor does not run, so the counter stays balanced.
    if (enter_recursion(where)) throw py::error_already_set();
}
RecursionGuard::~RecursionGuard() { leave_recursion(); }

// PyGC_Disable returns the previous state. An inner pause therefore records false and leaves
// collection off until the outermost one ends.
GCPause::GCPause() : was_enabled_(PyGC_Disable()) {}
GCPause::~GCPause() {
    if (was_enabled_) PyGC_Enable();
}

bool assertions_enabled() {
    // Read once per process: 0 means asserts run, while -O gives 1 and turns them off.
    static const bool on = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
    return on;
}

// ---------------------------------------------------------------------------------------------
// Logging and warnings

void Logger::publish(py::module_ m, const char *attr) const {
    // logger() is read before the module dict is stored, so a first publish writes the logger
    // obtained by name or set beforehand, not whatever the module already holds under attr.
    m.attr(attr) = logger();
    module_dict_.set(m.attr("__dict__"));
    // Only the pointer is kept, so the text has to outlive this logger; a string literal does.
    attr_ = attr;
}

void Logger::publish(py::module_ m, const char *attr, py::object logger) const {
    // Stored first, so that on a first publish the call below finds it and does not ask the
    // logging module.
    logger_.set(std::move(logger));
    publish(std::move(m), attr);
}

py::handle Logger::logger() const {
    if (module_dict_) {
        // The module's global is read on each call, so rebinding it from Python takes effect here
        // at once. If it has been deleted, the stored logger is used. The handle is borrowed
        // either way.
        PyObject *v = PyDict_GetItemString(module_dict_.ptr(), attr_);
        if (v) return v;
    }
    if (!logger_) {
        logger_.set(py::module_::import("logging").attr("getLogger")(name_));
    }
    return logger_.get();
}

bool Logger::enabled(int level) const {
    // Asks the Python logger every time, so a level changed at run time is respected.
    PyObject *r = PyObject_CallMethod(logger().ptr(), "isEnabledFor", "i", level);
    if (!r) throw py::error_already_set();
    bool on = PyObject_IsTrue(r) == 1;
    Py_DECREF(r);
    return on;
}

void warn(py::handle category, const std::string &msg, int stacklevel) {
    // Our function has no frame of its own: Python's level 2 (the caller) is the C API's level 1.
    Py_ssize_t level = stacklevel > 1 ? stacklevel - 1 : 1;
    // Levels 1 and 2 both map to 1, and 3 maps to 2. A filter that turns warnings into errors
    // makes this call fail, and the warning is then thrown as an exception.
    if (PyErr_WarnEx(category.ptr(), msg.c_str(), level) < 0) throw py::error_already_set();
}

void warn(py::handle category, py::handle msg, int stacklevel) {
    // warnings.warn counts from the innermost Python frame, as PyErr_WarnEx does: the same levels.
    py::object warn_ = py::module_::import("warnings").attr("warn");
    // Goes through the Python function because msg may be any object, including a Warning
    // instance, whose own class then overrides category. PyErr_WarnEx takes only C text.
    warn_(msg, category, stacklevel > 1 ? stacklevel - 1 : 1);
}

// ---------------------------------------------------------------------------------------------
// Globals

void Globals::bind(py::module_ m) {
    module_.set(m);
    // PyModule_GetDict returns a borrowed reference, so one is taken to keep the dict alive.
    dict_.set(py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr())));
}

py::object Globals::get(const char *name) const {
    // This quick lookup hides errors; the fallback repeats it in a form that reports them. An
    // absent name gives an empty object, which operator[] turns into NameError.
    PyObject *v = PyDict_GetItemString(dict_.ptr(), name);  // borrowed, no error
    if (!v) return get(py::str(name));  // perhaps a global imported on first read
    return py::reinterpret_borrow<py::object>(v);
}

py::object Globals::operator[](const char *name) const {
    py::object v = get(name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return v;
}

py::object Globals::get(py::handle name) const {
    PyObject *v = PyDict_GetItemWithError(dict_.ptr(), name.ptr());  // borrowed
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    // Loaders are registered under text names, so only a str can have one. The resolved value is
    // stored in the dict, and later reads find it without coming this far.
    if (!v && PyUnicode_Check(name.ptr())) return resolve_lazy_global(dict_.ptr(), name.ptr());
    return py::reinterpret_borrow<py::object>(v);
}

py::object Globals::operator[](py::handle name) const {
    py::object v = get(name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return v;
}

std::string Globals::name() const { return py::str(module_.get().attr("__name__")); }

// ---------------------------------------------------------------------------------------------
// Small conveniences

py::handle check_receiver(py::handle self, py::handle type, const char *method) {
    // The casts below treat type as a PyTypeObject, so anything but a class must be turned away
    // first.
    if (!PyType_Check(type.ptr()))
        raise(PyExc_TypeError, "check_receiver() needs a class, not " + type_name(type));
    // Accepts instances of subclasses too. A null self is reported as "NULL" and never
    // dereferenced. On success the same borrowed handle is returned.
    if (!self || !PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject *>(type.ptr()))) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '%s' for '%.100s' objects doesn't apply to a '%.100s' object", method,
                     reinterpret_cast<PyTypeObject *>(type.ptr())->tp_name,
                     self ? Py_TYPE(self.ptr())->tp_name : "NULL");
        throw py::error_already_set();
    }
    return self;
}

py::object super(py::handle cls, py::handle self) {
    // The two-argument form needs no calling frame. self may also be a class, as when
    // new_or_extended looks up the next __new__.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type))(cls, self);
}

py::str concat_str(std::initializer_list<StrPiece> pieces) {
    // the result is made at its size and filled; a literal that is not ASCII goes through str
    Py_ssize_t total = 0;
    // Starts at the ASCII limit and grows to the widest text piece, which fixes the storage per
    // character. "module '" + "été" + "'" gives a total of 8 + 3 + 1 = 12 and a widest value of
    // 255, so one byte each.
    Py_UCS4 widest = 127;
    bool ascii_literals = true;
    for (const StrPiece &p : pieces) {
        if (p.literal) {
            // Counts bytes, which equal characters only in ASCII. One byte of 0x80 or more makes
            // the total unusable and sends the whole job to the join below.
            size_t n = 0;
            for (; p.literal[n]; ++n)
                if (static_cast<unsigned char>(p.literal[n]) >= 0x80) ascii_literals = false;
            total += static_cast<Py_ssize_t>(n);
        } else {
            if (PyUnicode_READY(p.text.ptr()) < 0) throw py::error_already_set();
            total += PyUnicode_GET_LENGTH(p.text.ptr());
            widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(p.text.ptr()));
        }
    }
    if (!ascii_literals) {
        py::object parts = steal(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
        Py_ssize_t i = 0;
        for (const StrPiece &p : pieces) {
            py::str text = p.literal ? py::str(p.literal) : p.text;
            // PyList_SET_ITEM steals the reference, hence the release.
            PyList_SET_ITEM(parts.ptr(), i++, text.release().ptr());
        }
        return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(PN_STR("").ptr(), parts.ptr())).release());
    }
    py::object out = steal(PyUnicode_New(total, widest));
    int kind = PyUnicode_KIND(out.ptr());
    void *data = PyUnicode_DATA(out.ptr());
    Py_ssize_t at = 0;
    for (const StrPiece &p : pieces) {
        if (p.literal) {
            for (const char *c = p.literal; *c; ++c)
                PyUnicode_WRITE(kind, data, at++, static_cast<Py_UCS4>(*c));
            continue;
        }
        Py_ssize_t n = PyUnicode_GET_LENGTH(p.text.ptr());
        // Copying converts narrower text to the result's width; widest guarantees that each
        // character fits. The result must still be unshared at this point, as strings are
        // immutable once in use. Empty pieces need no copy.
        if (n && PyUnicode_CopyCharacters(out.ptr(), at, p.text.ptr(), 0, n) < 0)
            throw py::error_already_set();
        at += n;
    }
    return py::reinterpret_steal<py::str>(out.release());
}

// Gives the part after the last dot: "collections.OrderedDict" becomes "OrderedDict".
std::string type_name(py::handle o) { return _PyType_Name(Py_TYPE(o.ptr())); }
// Both conversions encode to UTF-8, so text with a lone surrogate throws, as does a failing
// __repr__ or __str__.
std::string repr(py::handle o) { return py::repr(o); }
std::string str(py::handle o) { return py::str(o); }

}  // namespace pelorin::native
