// Typed access for values from Python, cleanup that keeps the first error, path sets.
#include "pelorin/native/native.hpp"

#include <algorithm>
#include <csignal>

namespace pelorin::native {

namespace {

// Gives C++ code checked, typed views of Python objects, and settles which error survives when
// cleanup itself fails. The as_ functions check the type and then return a new reference to the
// same object, or raise TypeError; the text, dict copy and substring helpers pass through them
// before using the C API. For cleanup, a pending Python error is moved into an ErrorIndicator,
// which leaves the interpreter free to run more code, and is later restored or chained. OnPath and
// PathSet stop a walk that meets an object it is already inside.
template <class T>
T checked_as(py::handle o, int (*check)(PyObject *), const char *type, const char *what) {
    // The null test comes first because the check functions dereference their argument.
    if (!o || !check(o.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", what ? what : "the value", type,
                     o ? Py_TYPE(o.ptr())->tp_name : "NULL");
        throw py::error_already_set();
    }
    // Instances of subclasses pass the check and come back as they are, without conversion.
    return py::reinterpret_borrow<T>(o);
}

int list_check(PyObject *o) { return PyList_Check(o); }
int tuple_check(PyObject *o) { return PyTuple_Check(o); }
int dict_check(PyObject *o) { return PyDict_Check(o); }
int str_check(PyObject *o) { return PyUnicode_Check(o); }

}  // namespace

py::list as_list(py::handle o, const char *what) {
    return checked_as<py::list>(o, list_check, "a list", what);
}
py::tuple as_tuple(py::handle o, const char *what) {
    return checked_as<py::tuple>(o, tuple_check, "a tuple", what);
}
py::dict as_dict(py::handle o, const char *what) {
    return checked_as<py::dict>(o, dict_check, "a dict", what);
}
py::str as_str(py::handle o, const char *what) { return checked_as<py::str>(o, str_check, "str", what); }
py::str as_str(py::handle o, py::handle what) {
    if (!o || !PyUnicode_Check(o.ptr())) {
        PyErr_Format(PyExc_TypeError, "%S must be str, not %.200s", what.ptr(),
                     o ? Py_TYPE(o.ptr())->tp_name : "NULL");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::str>(o);
}

void append_utf8_kept(std::string &out, py::handle o, const char *what) {
    py::str text = as_str(o, what);
    Py_ssize_t n = 0;
    // The buffer belongs to the str, which `text` keeps alive during the copy; taking the length
    // from n preserves embedded NUL characters.
    if (const char *c = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) {
        out.append(c, static_cast<size_t>(n));
        return;
    }
    PyErr_Clear();  // lone surrogates: kept through the round trip
    py::object bytes = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    out.append(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string utf8_kept(py::handle o, const char *what) {
    std::string out;
    append_utf8_kept(out, o, what);
    return out;
}

py::str text_of_utf8(std::string_view bytes) {
    Py_ssize_t size = static_cast<Py_ssize_t>(bytes.size());
    return py::reinterpret_steal<py::str>(steal(PyUnicode_DecodeUTF8(bytes.data(), size, "surrogatepass")).release());
}

py::dict dict_copy(py::handle o, const char *what) {
    // Called only for its type check. The copy below is shallow, and is a plain dict even when `o`
    // is a subclass instance.
    as_dict(o, what);
    return py::reinterpret_steal<py::dict>(steal(PyDict_Copy(o.ptr())).release());
}

std::pair<py::object, py::object> pair(py::handle o) {
    if (o && PyTuple_CheckExact(o.ptr()) && PyTuple_GET_SIZE(o.ptr()) == 2)
        return {borrow(PyTuple_GET_ITEM(o.ptr(), 0)), borrow(PyTuple_GET_ITEM(o.ptr(), 1))};
    std::vector<py::object> two = unpack(o, 2);
    return {std::move(two[0]), std::move(two[1])};
}

py::str substring(py::handle o, Py_ssize_t start, Py_ssize_t end, const char *what) {
    py::str s = as_str(o, what);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    // Start is clamped first because it is the lower bound for end. With "hello", 4 and 2 become 4
    // and 4, giving an empty string; a negative start becomes 0 and does not count from the end.
    start = std::clamp<Py_ssize_t>(start, 0, n);
    end = std::clamp<Py_ssize_t>(end, start, n);
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Substring(s.ptr(), start, end)).release());
}

py::object slice(py::handle o, Py_ssize_t start, Py_ssize_t end) {
    return steal(PySequence_GetSlice(o.ptr(), start, end));
}

// ---------------------------------------------------------------------------------------------
// Cleanup

ErrorIndicator::ErrorIndicator() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyObject *type, *tb;
    PyErr_Fetch(&type, &exc_, &tb);
    if (type) {
        // Before 3.12 the fetched value can be null or a bare argument, so it is made into an
        // exception instance. The traceback is attached because only exc_ is kept.
        PyErr_NormalizeException(&type, &exc_, &tb);
        if (tb && exc_) PyException_SetTraceback(exc_, tb);
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
}

py::object ErrorIndicator::take() noexcept {
    PyObject *exc = exc_;
    exc_ = nullptr;
    return py::reinterpret_steal<py::object>(exc);
}

void ErrorIndicator::restore() noexcept {
    if (exc_) set_raised(take().release().ptr());
}

void set_raised(PyObject *exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject *tb = PyException_GetTraceback(exc);
    // PyErr_Restore steals all three references: the type needs a fresh one, while `tb` is already
    // new or null.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc, tb);
#endif
}

namespace detail {

namespace {

py::object python_error_of(const std::exception_ptr &e) {
    if (!e) return py::object();
    try {
        std::rethrow_exception(e);
    } catch (py::error_already_set &err) {
        return err.value();
    } catch (...) {
    }
    return py::object();
}

}  // namespace

void cleanup_failed(CleanupSite site, ErrorIndicator &saved, const std::exception_ptr &outer) {
    // Needs an exception being handled, so call this only from a catch block; otherwise the
    // pointer is null and must not be rethrown.
    std::exception_ptr failure = std::current_exception();
    py::object error;
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set &e) {
        // dropped: the first error wins
        if (PyObject_IsInstance(e.value().ptr(), PyExc_Exception) == 1) return;
        error = e.value();
    } catch (...) {
        // a fault of ours: its Python form
        set_error_from_exception();
        error = ErrorIndicator().take();
    }
    // An exception that leaves a destructor during unwinding ends the program, so this branch
    // reports the error and returns.
    if (site == CleanupSite::InDestructor) {
        if (PyObject_IsInstance(error.ptr(), PyExc_KeyboardInterrupt) == 1) {
            PyErr_SetInterruptEx(SIGINT);
        } else {
            // keep the first error pending around the report
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
            PyErr_WriteUnraisable(nullptr);
        }
        return;
    }
    py::object first = saved ? saved.take() : python_error_of(outer);
    PyObject *exc = error.release().ptr();
    PyObject *context = PyException_GetContext(exc);  // new reference or null
    // An exception is not made its own context, and an existing context is kept.
    // PyException_SetContext steals its argument, hence the release.
    if (first && first.ptr() != exc && !context) PyException_SetContext(exc, first.release().ptr());
    Py_XDECREF(context);
    // The error must be pending before error_already_set is constructed, as its constructor
    // fetches it.
    set_raised(exc);
    throw py::error_already_set();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Recursion and path guards

Body guarded(const char *where, Body body) {
    // `where` is captured as a pointer, so its text must outlive the returned function.
    return [where, body = std::move(body)](Call &c) -> py::object {
        RecursionGuard guard(where);
        return body(c);
    };
}

bool PathSet::contains(PyObject *o) const { return on_path_.count(o) != 0; }
void PathSet::insert(PyObject *o) { on_path_.insert(o); }
void PathSet::erase(PyObject *o) { on_path_.erase(o); }

OnPath::OnPath(PathSet &path, py::handle o, const char *message) : path_(path), o_(o.ptr()) {
    // Checking before inserting matters: if this throws, the destructor does not run, and the
    // entry stays with the outer OnPath that added it. Siblings may repeat an object, since each
    // entry is erased on leaving.
    if (path_.contains(o_)) raise(PyExc_ValueError, message);
    path_.insert(o_);
}
OnPath::~OnPath() { path_.erase(o_); }

}  // namespace pelorin::native
