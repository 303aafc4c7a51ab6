// Module initialisation and the translation of C++ exceptions into Python errors.
#include "pelorin/native/native.hpp"

#include <new>
#include <stdexcept>

namespace pelorin::native {

void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

int exec_module(PyObject *module, void (*init)(py::module_ &)) noexcept {
    return slot_call(
        [&] {
            py::detail::ensure_internals();
            auto m = py::reinterpret_borrow<py::module_>(module);
            // pybind11 hands a module it has already initialised back to a repeated import
            // (importlib.reload, a fresh import after sys.modules lost it): run the body once.
            py::object name = m.attr("__spec__").attr("name");
            if (!py::detail::get_cached_module(name)) {
                init(m);
                py::detail::cache_completed_module(m);
            }
            return 0;
        },
        -1);
}

}  // namespace pelorin::native
