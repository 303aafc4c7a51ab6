// pelorin native glue: the one header every extension module includes first.
//
// It gives each module:
//   - Function: a callable type whose bodies are plain C++ functions, with CPython's own argument
//     binding and error texts, __name__/__qualname__/__module__/__doc__/__signature__, method binding
//     and pickling by reference;
//   - ClassBuilder: classes created at module init the way a class statement creates them;
//   - exception helpers (raise, raise from, raise from None, raise with context);
//   - attribute lookups that treat only AttributeError as absent;
//   - Logger and warn(); RecursionGuard and GCPause; assertions_enabled(); Holder for
//     module-lifetime objects;
//   - Globals: a module's names read at call time, as Python reads its globals;
//   - small checked C API wrappers: truthy, contains, is_instance, equal, steal, call, ...;
//     borrow/own (py::object is the one owning reference type);
//   - the object model's lookups for C fast paths (type_lookup, is_own_method, ...): the only
//     place that calls the interpreter's private functions;
//   - slot_call/set_error_from_exception: the one translation of C++ exceptions for C entry
//     points; check_receiver and ClassBuilder::def_of for methods that read a C layout;
//   - PN_MODULE(name, m): the module entry, whose init errors reach the importer as themselves.
// Topic headers beside it: typed.hpp (typed reads of values from Python, cleanup that keeps the
// first error, walk guards; included at the end of this one), objmodel.hpp (derived comparisons,
// method decoration, the object model's creation and search calls), files.hpp (JSON files read as
// Python's json reads them), lazy.hpp (module globals imported on first read, the platform's
// parallel call), warn.hpp (warnings silenced around a call, a warning attributed to a module
// while it initialises), prelude.hpp (the opening of a module written as one unit).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pelorin::native {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Module-lifetime objects. Never destroyed (interpreter shutdown order is not ours to manage).
class Holder {
public:
    Holder() = default;
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    void set(py::object o) {
        PyObject *old = p_;
        p_ = o.release().ptr();
        (void)old;  // deliberately leaked: may still be referenced elsewhere
    }
    py::handle get() const { return p_; }
    PyObject *ptr() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    py::object obj() const { return py::reinterpret_borrow<py::object>(p_); }

private:
    PyObject *p_ = nullptr;
};

// An interned str, created once per call site: PN_STR("name").
#define PN_STR(text)                                            \
    ([]() -> ::pybind11::handle {                               \
        static PyObject *s_ = PyUnicode_InternFromString(text); \
        return ::pybind11::handle(s_);                          \
    }())

// ---------------------------------------------------------------------------------------------
// Exceptions.
//
// All raise helpers throw py::error_already_set with the Python error set as stated.
// raise():               like `raise Type(msg)` (context: whatever the Python caller is handling);
//                        raise(type) without a message is `raise Type` (no arguments, as `assert`).
// raise_from():          like `raise Type(msg) from cause` inside `except` of `cause`.
// raise_from_none():     like `raise Type(msg) from None` inside `except` of `context`.
// raise_with_context():  like a plain `raise Type(msg)` inside `except` of `context`.
// The *_exc forms take a ready exception instance.
// The message is UTF-8 text (std::string, a literal) or a Python text (py::str): a message that holds
// a name from the file system or the user is joined with concat_str (below) and passed as it is, so
// a name that is not UTF-8 (lone surrogates) reaches the error unchanged instead of failing to encode.
[[noreturn]] void raise(py::handle type, const std::string &msg);
[[noreturn]] void raise(py::handle type, const char *msg);
[[noreturn]] void raise(py::handle type, const py::str &msg);
[[noreturn]] void raise(py::handle type);
[[noreturn]] void raise_exc(py::handle exc);
[[noreturn]] void raise_from(py::handle type, const std::string &msg, py::handle cause);
[[noreturn]] void raise_from(py::handle type, const char *msg, py::handle cause);
[[noreturn]] void raise_from(py::handle type, const py::str &msg, py::handle cause);
[[noreturn]] void raise_exc_from(py::handle exc, py::handle cause);
[[noreturn]] void raise_from_none(py::handle type, const std::string &msg, py::handle context);
[[noreturn]] void raise_from_none(py::handle type, const char *msg, py::handle context);
[[noreturn]] void raise_from_none(py::handle type, const py::str &msg, py::handle context);
[[noreturn]] void raise_exc_from_none(py::handle exc, py::handle context);
[[noreturn]] void raise_with_context(py::handle type, const std::string &msg, py::handle context);
[[noreturn]] void raise_with_context(py::handle type, const char *msg, py::handle context);
[[noreturn]] void raise_with_context(py::handle type, const py::str &msg, py::handle context);
[[noreturn]] void raise_exc_with_context(py::handle exc, py::handle context);
// For C slots that return NULL: replace the Python error currently set by `type(msg)` (`type()`
// when msg is null), the old error (with its traceback) becoming its context. Does not throw; if
// the new exception cannot be made, the error from making it is the one left set.
void replace_error(PyObject *type, PyObject *msg = nullptr);
// `a, b, ... = obj` for n names: the n items, or the interpreter's own TypeError/ValueError texts.
std::vector<py::object> unpack(py::handle obj, size_t n);
// The one translation of C++ exceptions into Python errors, for C entry points. Call it inside a
// catch block: a Python error (py::error_already_set) is restored as itself; pybind11's own
// exceptions set the error they stand for; std::bad_alloc is MemoryError, std::out_of_range
// IndexError, std::invalid_argument/domain_error/length_error ValueError, std::overflow_error
// OverflowError; any other exception is a fault of ours: SystemError with its text.
void set_error_from_exception() noexcept;
// Runs `body` for a C entry point: its result, or `failure` with the Python error set by
// set_error_from_exception() when it throws.
template <class F, class R = std::invoke_result_t<F &>>
R slot_call(F &&body, R failure) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_exception();
        return failure;
    }
}
// The same for entry points returning an object (null on failure).
template <class F>
PyObject *slot_call(F &&body) noexcept {
    return slot_call(body, static_cast<PyObject *>(nullptr));
}
// True when `e` is an Exception (never KeyboardInterrupt / SystemExit / GeneratorExit).
bool is_exception(const py::error_already_set &e);
// Build an exception instance: type(msg).
py::object make_exc(py::handle type, const std::string &msg);
py::object make_exc(py::handle type, const char *msg);
py::object make_exc(py::handle type, const py::str &msg);

// ---------------------------------------------------------------------------------------------
// Attribute lookup that treats only AttributeError as "absent" and creates no exception on a miss.
py::object getattr_opt(py::handle obj, py::handle name);  // null object when absent
py::object getattr_opt(py::handle obj, const char *name);
py::object getattr_or(py::handle obj, py::handle name, py::handle dflt);
py::object getattr_or(py::handle obj, const char *name, py::handle dflt);
bool hasattr(py::handle obj, py::handle name);
bool hasattr(py::handle obj, const char *name);

// ---------------------------------------------------------------------------------------------
// References. py::object (and its typed kinds, py::dict, py::str ...) is the one owning reference
// type; these are the one spelling for making one from a raw pointer or a handle.
// borrow: a new reference to what `h` points at (null allowed); borrow<py::dict>(h) for a typed one.
inline py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
template <class T>
T borrow(py::handle h) {
    return py::reinterpret_borrow<T>(h);
}
// own: takes over a new reference from the C API as it is (null stays null: the caller checks it;
// steal() below raises the pending error instead); own<py::list>(p) for a typed one.
inline py::object own(PyObject *p) { return py::reinterpret_steal<py::object>(p); }
template <class T>
T own(py::handle h) {
    return py::reinterpret_steal<T>(h);
}

// ---------------------------------------------------------------------------------------------
// Small reads that modules otherwise write again and again.
// `from module import name`, done now (for a module's init: what the module loads).
py::object import_attr(const char *module, const char *name);
// isinstance(o, str)
inline bool is_text(py::handle o) { return PyUnicode_Check(o.ptr()); }
// str(o): a str as it is (no call), anything else through its __str__.
py::str text_of(py::handle o);

// ---------------------------------------------------------------------------------------------
// The object model's lookups, for C-level fast paths. Each stands for one step of Python's own
// attribute machinery; the interpreter's private calls they use stay inside the glue.

// The entry `name` in the dictionaries along type `tp`'s MRO, as the attribute machinery finds
// it (no descriptor called, no exception on a miss): borrowed, null when absent.
PyObject *type_lookup(PyTypeObject *tp, PyObject *name) noexcept;
// "Is this still our own method?": true when `name` on `obj` resolves to the class entry `ours`,
// i.e. neither a subclass nor the instance's own dictionary replaces it. Never raises: an error
// reading the instance dictionary counts as "replaced" (the caller then takes the general path).
bool is_own_method(PyObject *obj, PyObject *name, PyObject *ours) noexcept;
// The instance dictionary of `obj` (made now if the object keeps its attributes without one):
// borrowed, null when the object has none.
PyObject *instance_dict(PyObject *obj) noexcept;
// getattr(obj, name) when absent is not an error: 1 with a new reference in *result, 0 when the
// attribute is missing (no error set), -1 on any other error.
int lookup_attr(PyObject *obj, PyObject *name, PyObject **result) noexcept;
// object.__getattribute__(obj, name) without its AttributeError on a miss: a new reference, or
// null with no error set when absent, or null with the error set on any other error.
PyObject *generic_getattr_opt(PyObject *obj, PyObject *name) noexcept;
// int.from_bytes(bytes, 'little' if little_endian else 'big', signed=is_signed), and the reverse
// into exactly n bytes (OverflowError when the value does not fit).
py::object int_from_bytes(const unsigned char *bytes, size_t n, bool little_endian, bool is_signed);
void int_to_bytes(py::handle value, unsigned char *bytes, size_t n, bool little_endian, bool is_signed);

// ---------------------------------------------------------------------------------------------
// Python truth and containment tests that propagate errors (never swallow them).
bool truthy(py::handle o);                          // bool(o)
bool contains(py::handle container, py::handle v);  // v in container
void add(py::handle set, py::handle v);           // set.add(v)
bool is_instance(py::handle o, py::handle cls);     // isinstance(o, cls)
bool is_subclass(py::handle c, py::handle cls);     // issubclass(c, cls)
bool equal(py::handle a, py::handle b);             // a == b
py::object next_of(py::handle iterator);            // next(it); null object when exhausted

// A new reference returned by the C API, owned; a null one raises the Python error that is set.
inline py::object steal(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// a <op> b (op: Py_LT, Py_EQ, ...) as the interpreter evaluates it: whatever object it gives.
py::object rich_compare(py::handle a, py::handle b, int op);
// The NotImplemented singleton, for a binary method that does not handle the other operand.
inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// fn(*args, **kwargs), with the tuple and the dict given as they are.
py::object call(py::handle fn, py::handle args, py::handle kwargs);
// (first, *rest): a new tuple.
py::tuple prepend(py::handle first, py::handle rest);

// ---------------------------------------------------------------------------------------------
// Guards.
// One level of a recursive walk. Raises RecursionError ("maximum recursion depth exceeded<where>")
// when Python's recursion limit is reached, or when the thread's real C stack is nearly used up,
// whatever sys.setrecursionlimit says: a raised limit must never turn deep data into a crash.
struct RecursionGuard {
    explicit RecursionGuard(const char *where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// The same check for C slots that report errors by returning NULL/-1: enter_recursion returns -1
// with RecursionError set (and nothing entered), else 0; each 0 is paired with leave_recursion().
int enter_recursion(const char *where);
void leave_recursion();

struct GCPause {
    GCPause();
    ~GCPause();
    GCPause(const GCPause &) = delete;
    GCPause &operator=(const GCPause &) = delete;

private:
    int was_enabled_;
};

// True unless Python runs with -O: where an `assert` statement would run. Python settles this
// when it compiles code, so it is read once (sys.flags.optimize) and never changes afterwards.
bool assertions_enabled();

// ---------------------------------------------------------------------------------------------
// Logging through the module's logger, %-style lazy arguments, as Python code would log:
// logger.info("Learning '%s'", name) is log.info("Learning '%s'", name) on whatever the module's
// attribute holds when it runs (a test may replace the attribute or patch its methods). The
// message may be a text or any object, as for the logging module.
class Logger {
public:
    explicit Logger(const char *name) : name_(name) {}
    // Publish logging.getLogger(name) as the module attribute `attr`; from then on every call
    // logs through whatever that attribute holds when it runs, so that patching it is obeyed.
    void publish(py::module_ m, const char *attr) const;
    // The same with a logger made by the module itself (e.g. one outside logging's registry).
    void publish(py::module_ m, const char *attr, py::object logger) const;
    py::handle logger() const;
    // logger.isEnabledFor(level): to skip building costly arguments.
    bool enabled(int level) const;
    template <class... A>
    void log(int level, A &&...args) const {
        logger().attr("log")(level, std::forward<A>(args)...);
    }
    template <class... A>
    void debug(A &&...a) const {
        logger().attr("debug")(std::forward<A>(a)...);
    }
    template <class... A>
    void info(A &&...a) const {
        logger().attr("info")(std::forward<A>(a)...);
    }
    template <class... A>
    void warning(A &&...a) const {
        logger().attr("warning")(std::forward<A>(a)...);
    }
    template <class... A>
    void error(A &&...a) const {
        logger().attr("error")(std::forward<A>(a)...);
    }
    // logger.exception(...) inside the handler of `e`: error level with that exception.
    template <class... A>
    void exception(py::error_already_set &e, A &&...args) const {
        py::dict kw;
        kw["exc_info"] = e.value();
        logger().attr("error")(std::forward<A>(args)..., **kw);
    }

private:
    const char *name_;
    mutable Holder logger_;
    mutable Holder module_dict_;
    mutable const char *attr_ = nullptr;
};

// warnings.warn(msg, category, stacklevel), with stacklevel counted as Python code inside our
// function would count it (2 = the caller of our function). The message is UTF-8 text, or a str
// (any str: one joined with concat_str from a user's names).
void warn(py::handle category, const std::string &msg, int stacklevel = 1);
void warn(py::handle category, py::handle msg, int stacklevel = 1);

// ---------------------------------------------------------------------------------------------
// A module's globals, read when code runs (so users and tests can patch them).
class Globals {
public:
    void bind(py::module_ m);
    py::handle dict() const { return dict_.get(); }
    // Raises NameError("name 'x' is not defined") when missing.
    py::object operator[](const char *name) const;
    py::object get(const char *name) const;  // null object when missing
    // The same with a str name (use PN_STR("name") on hot paths: no temporary string).
    py::object operator[](py::handle name) const;
    py::object get(py::handle name) const;
    py::module_ module() const { return py::reinterpret_borrow<py::module_>(module_.get()); }
    std::string name() const;

private:
    Holder module_;
    Holder dict_;
};

// ---------------------------------------------------------------------------------------------
// Functions.
class Signature;
class Call;
using Body = std::function<py::object(Call &)>;

// The bound arguments of one call, in signature order:
//   positional parameters, then *args (a tuple) if declared, then keyword-only parameters,
//   then **kwargs (a dict) if declared. Defaults are filled in.
class Call {
public:
    Call(PyObject *func, const Signature &sig, PyObject **slots, unsigned given_mask_lo)
        : func_(func), sig_(sig), slots_(slots), given_(given_mask_lo) {}

    py::handle operator[](size_t i) const { return slots_[i]; }
    py::handle operator[](int i) const { return slots_[i]; }
    py::handle operator[](const char *name) const;
    py::handle self() const { return slots_[0]; }
    // Index of a parameter by name (throws std::logic_error for an unknown name: a coding error).
    size_t index(const char *name) const;
    // True when the caller passed parameter i (as opposed to its default being used).
    // Only reliable for the first 32 parameters; others report true.
    bool given(size_t i) const { return i >= 32 || (given_ >> i) & 1u; }
    bool given(const char *name) const { return given(index(name)); }
    py::tuple args() const;   // *args (empty tuple when not declared)
    py::dict kwargs() const;  // **kwargs (empty dict when not declared)
    size_t size() const;
    py::handle function() const { return func_; }
    py::handle data() const;  // the data object given at creation (None when none)

private:
    PyObject *func_;
    const Signature &sig_;
    PyObject **slots_;
    unsigned given_;
};

struct FunctionOptions {
    const char *qualname = nullptr;  // default: name
    const char *doc = nullptr;
    py::handle data;  // any object the body reads back through Call::data()
};

// Create a function. `sig` is Python parameter syntax: "(self, name, alias=None, *, context='cli')".
// Default expressions are evaluated in the module's globals the first time a signature text is
// seen for that module; later functions with the same text share the parsed signature.
py::object make_function(py::handle module, const char *name, const char *sig, Body body,
                         const FunctionOptions &opts = {});
// An iterator over what `step` returns, ending when it returns a null object or raises (it is not
// called again after either). The step runs as a function of `module`, documented by `doc`.
py::object make_iterator(py::handle module, std::function<py::object()> step, const char *doc = nullptr);
// Create the function and set it as module attribute `name`.
py::object def_function(py::module_ m, const char *name, const char *sig, Body body,
                        const char *doc = nullptr);

// ---------------------------------------------------------------------------------------------
// Classes, created with the metaclass of the bases (or an explicit one) from a namespace.
class ClassBuilder {
public:
    // `bases`: a tuple of classes (empty: object). `qualname` defaults to `name`.
    ClassBuilder(py::module_ m, const char *name, py::tuple bases = py::tuple(),
                 py::handle metaclass = py::handle(), const char *qualname = nullptr);

    ClassBuilder &doc(const char *text);
    ClassBuilder &attr(const char *name, py::object value);
    // A method "(self, ...)".
    ClassBuilder &def(const char *name, const char *sig, Body body, const char *doc = nullptr);
    // staticmethod / classmethod ("(cls, ...)").
    ClassBuilder &def_static(const char *name, const char *sig, Body body, const char *doc = nullptr);
    ClassBuilder &def_class(const char *name, const char *sig, Body body, const char *doc = nullptr);
    // A method whose body reads its receiver as a `type` (a C layout such as dict's): called on
    // anything else it raises TypeError as a method of a built-in type does ("descriptor 'keys'
    // for 'dict' objects doesn't apply to a 'UserDict' object") and the body never runs.
    ClassBuilder &def_of(py::handle type, const char *name, const char *sig, Body body,
                         const char *doc = nullptr);
    // property(fget "(self)", fset "(self, value)", fdel "(self)"); empty bodies are left out.
    ClassBuilder &def_property(const char *name, Body getter, Body setter = nullptr, Body deleter = nullptr,
                               const char *doc = nullptr);
    // Keyword arguments of the class statement (passed to the metaclass and __init_subclass__).
    ClassBuilder &kwarg(const char *name, py::object value);
    // Make a function with this class's qualname prefix (for nested helpers / decorators).
    py::object function(const char *name, const char *sig, Body body, const char *doc = nullptr);

    py::dict ns() const { return ns_; }
    std::string qualname() const { return qualname_; }
    // Creates the class, sets it on the module (unless nested: qualname contains a dot) and
    // returns it.
    py::object finish();

private:
    py::module_ m_;
    std::string name_, qualname_;
    py::tuple bases_;
    py::object metaclass_;
    py::dict ns_;
    py::dict kwargs_;
};

// The receiver check of a method of type `type` named `method`: `self` when it is an instance of
// `type`, else TypeError with the interpreter's text for a method of a built-in type. For C
// entry points that read their receiver's layout (use ClassBuilder::def_of for methods).
py::handle check_receiver(py::handle self, py::handle type, const char *method);

// super(cls, self)
py::object super(py::handle cls, py::handle self);

// Texts joined as Python joins them: each piece a literal (UTF-8) or an object shown by its str(),
// kept in Python text throughout (any str, lone surrogates included, renders as Python renders it).
struct StrPiece {
    StrPiece(const char *lit) : literal(lit) {}
    StrPiece(py::handle o) : text(o) {}
    StrPiece(const py::object &o) : text(o) {}
    StrPiece(const py::str &o) : text(o) {}
    template <class Policy>
    StrPiece(const py::detail::accessor<Policy> &a) : text(py::object(a)) {}
    const char *literal = nullptr;  // UTF-8 text, or else `text`
    py::str text;
};
py::str concat_str(std::initializer_list<StrPiece> pieces);

// Convenience: type(o).__name__ and repr/str as std::string.
std::string type_name(py::handle o);
std::string repr(py::handle o);
std::string str(py::handle o);

// ---------------------------------------------------------------------------------------------
// Module initialisation.

// Runs a module's init body on the new module object. An error raised by the body reaches the
// importer as itself (ModuleNotFoundError, AttributeError, JSONDecodeError ...), as it would from
// a Python module's top level, instead of being wrapped in ImportError('initialization failed').
// Returns 0, or -1 with the error set.
int exec_module(PyObject *module, void (*init)(py::module_ &)) noexcept;

}  // namespace pelorin::native

// typed.hpp, part of the glue every module has: typed access, ErrorIndicator, cleanup helpers, guards.
#include "pelorin/native/typed.hpp"

#if PYBIND11_VERSION_MAJOR < 3
#error "the pelorin glue needs pybind11 3 or newer (multi-phase module initialisation)"
#endif

// The entry point of an extension module, used as PYBIND11_MODULE would be:
//     PN_MODULE(device, m) { ...imports...; register_Device(m); }
// pybind11 makes the module object; the body runs through pelorin::native::exec_module.
#define PN_MODULE(name, variable)                                                        \
    PYBIND11_MODULE_PYINIT(name)                                                         \
    static void pn_module_init_##name(::pybind11::module_ &);                            \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pn_module_object) {             \
        return ::pelorin::native::exec_module(pn_module_object, &pn_module_init_##name); \
    }                                                                                    \
    void pn_module_init_##name(::pybind11::module_ &(variable))
