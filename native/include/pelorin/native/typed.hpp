// pelorin native glue: typed access to values from Python, cleanup that keeps the first error,
// and guards for walks that re-enter themselves or meet data that holds itself.
//
// A raw C API call that assumes a type (PyList_GET_*, PyTuple_GET_*, PyDict_*, PyUnicode_*) never
// takes a value straight from Python: the as_* helpers check it first. Cleanup after a failure
// goes through cleanup()/finally()/undo_on_error()/then_close(), and a pending error is kept by
// ErrorIndicator, never a hand-written PyErr_Fetch or catch (...).
// native.hpp includes this header at its end: modules include native.hpp only.
#pragma once

#include "pelorin/native/native.hpp"

#include <exception>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace pelorin::native {

// ---------------------------------------------------------------------------------------------
// Typed access for values that come from Python. A raw C API call that assumes a type
// (PyList_GET_*, PyTuple_GET_*, PyDict_*, PyUnicode_*) never takes such a value straight: these
// check the type first and raise TypeError "<what> must be a list, not int" (subclasses pass, as
// they share the layout). `what` names the value for the reader ("the output of items()").
py::list as_list(py::handle o, const char *what);
py::tuple as_tuple(py::handle o, const char *what);
py::dict as_dict(py::handle o, const char *what);
py::str as_str(py::handle o, const char *what);
// The same, `what` a text of Python's own (a name from the user or the file system keeps its bytes).
py::str as_str(py::handle o, py::handle what);
// dict(o) for a dict: a new, shallow copy (PyDict_Copy), TypeError for anything else.
py::dict dict_copy(py::handle o, const char *what);
// `a, b = o`: an exact 2-tuple is read directly; anything else is unpacked as Python unpacks it
// (its own TypeError/ValueError texts).
std::pair<py::object, py::object> pair(py::handle o);
// The UTF-8 bytes of a str with lone surrogates kept ("surrogatepass"), so that a text that is not
// UTF-8 (a name from the file system, an environment variable) comes back as the same Python text
// through text_of_utf8; append_utf8_kept appends them to `out`. TypeError when `o` is no str.
void append_utf8_kept(std::string &out, py::handle o, const char *what);
std::string utf8_kept(py::handle o, const char *what);
py::str text_of_utf8(std::string_view bytes);
// o[start:end] for a str, with start/end clamped as slicing clamps them.
py::str substring(py::handle o, Py_ssize_t start, Py_ssize_t end, const char *what);
// o[start:end] for any sequence (str, bytes, list ...), as Python slices it.
py::object slice(py::handle o, Py_ssize_t start, Py_ssize_t end);

// ---------------------------------------------------------------------------------------------
// The Python error indicator, for code that must run Python calls while an error is pending (to
// read it, decorate it or clean up) and then let it go on.
//
// ErrorIndicator takes the raised exception off the indicator when made (the indicator is clear
// meanwhile) and puts it back when destroyed, replacing any error set in between; take() hands it
// on instead. The exception is held normalized with its traceback attached: the interpreter's
// PyErr_GetRaisedException/PyErr_SetRaisedException where it has them, Fetch/Restore before.
class ErrorIndicator {
public:
    ErrorIndicator() noexcept;
    ~ErrorIndicator() { restore(); }
    ErrorIndicator(const ErrorIndicator &) = delete;
    ErrorIndicator &operator=(const ErrorIndicator &) = delete;
    // True when an error was set.
    explicit operator bool() const { return exc_ != nullptr; }
    // The exception instance (borrowed), null when none was set.
    py::handle exception() const { return exc_; }
    // The exception, owned by the caller and no longer put back (null object when none).
    py::object take() noexcept;
    // Put the exception back now (nothing is left to put back afterwards).
    void restore() noexcept;

private:
    PyObject *exc_ = nullptr;
};
// Raise the exception instance `exc` as it is, its traceback, cause and context kept (no chaining
// to what the Python caller is handling). Steals the reference.
void set_raised(PyObject *exc) noexcept;

// ---------------------------------------------------------------------------------------------
// Cleanup while an error is on its way out.
//
// Where cleanup runs after a failure (a catch block before `throw;`, a destructor), the first
// error is the one the caller sees, as in Python's `try: ... finally:`, except that the cleanup's
// own ordinary errors are dropped instead of replacing it:
//   - the Python error indicator, if set, is saved before `cleanup` runs and put back after it;
//   - an error of `cleanup` in the Exception family is dropped;
//   - anything else it raises (KeyboardInterrupt, SystemExit, a C++ fault) is never swallowed. In a
//     catch block or ordinary code it is thrown, with the first error as its __context__. Where
//     nothing may be thrown (pass InDestructor: a destructor, or a C slot that reports its error
//     by returning NULL) a KeyboardInterrupt is raised again at the interpreter's next check, and
//     anything else is reported as unraisable.
enum class CleanupSite { Handler, InDestructor };
constexpr CleanupSite InDestructor = CleanupSite::InDestructor;

namespace detail {
// Inside the catch block of a failed cleanup: drops an Exception; anything else is thrown with
// the first error (the saved indicator, else the Python error behind `outer`) as its context,
// or, at InDestructor, re-armed (KeyboardInterrupt) or reported as unraisable.
void cleanup_failed(CleanupSite site, ErrorIndicator &saved, const std::exception_ptr &outer);
}  // namespace detail

template <class F>
void cleanup(F &&body, CleanupSite site = CleanupSite::Handler) {
    std::exception_ptr outer = site == CleanupSite::Handler ? std::current_exception() : nullptr;
    ErrorIndicator saved;
    try {
        body();
    } catch (...) {
        detail::cleanup_failed(site, saved, outer);
    }
}

// Runs `body`, then `after`, on every path: after a failure of `body` its error wins (cleanup()),
// after success an error of `after` is raised as it is. Returns what `body` returns.
template <class Body, class After>
decltype(auto) finally(Body &&body, After &&after) {
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        try {
            body();
        } catch (...) {
            cleanup(after);
            throw;
        }
        after();
    } else {
        R result = [&]() -> R {
            try {
                return body();
            } catch (...) {
                cleanup(after);
                throw;
            }
        }();
        after();
        return result;
    }
}

// Runs `body`; when it fails, runs `undo` (through cleanup(): the failure of `body` wins) and lets
// the failure go on. For state that only a failed `body` must put back. Returns what `body` returns.
template <class Body, class Undo>
decltype(auto) undo_on_error(Body &&body, Undo &&undo) {
    try {
        return body();
    } catch (...) {
        cleanup(undo);
        throw;
    }
}

// Runs `body`, then closes the file (or anything with close()) `f` on every path; an error of
// `body` wins over one of the close.
template <class Body>
decltype(auto) then_close(py::handle f, Body &&body) {
    return finally(std::forward<Body>(body), [&] { f.attr("close")(); });
}

// ---------------------------------------------------------------------------------------------
// Guards for walks.

// A body that runs under a RecursionGuard: for methods that re-enter themselves through Python,
// e.g. a __str__ that calls str() on what it holds (which may be, or hold, another of its kind):
//     b.def_of(Cls, "__str__", "(self)", pn::guarded(" while getting the str of a DiffList", Cls_str));
Body guarded(const char *where, Body body);

// The objects a walk is inside of ("already on this path"), to fail at once on data that holds
// itself instead of walking it until the recursion limit, as json.dumps does. A walk that
// re-enters itself through Python (str() of a member) keeps its set per thread.
class PathSet {
public:
    bool contains(PyObject *o) const;
    void insert(PyObject *o);
    void erase(PyObject *o);

private:
    std::unordered_set<PyObject *> on_path_;
};
// One object on the path while it lives: ValueError(message) when it is already on it.
class OnPath {
public:
    OnPath(PathSet &path, py::handle o, const char *message = "Circular reference detected");
    ~OnPath();
    OnPath(const OnPath &) = delete;
    OnPath &operator=(const OnPath &) = delete;

private:
    PathSet &path_;
    PyObject *o_;
};

}  // namespace pelorin::native
