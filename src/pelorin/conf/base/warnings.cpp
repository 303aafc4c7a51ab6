// Warning categories of the object-model base classes.
#include <pelorin/native/prelude.hpp>

// Creates a module with one warning class derived from UserWarning, so filters set for UserWarning
// apply to it as well.
PN_MODULE(warnings, m) {
    m.doc() = "Warnings related to base classes";
    pn::ClassBuilder b(m, "PelorinLibsConfNotAvailableWarning",
                       py::make_tuple(py::handle(PyExc_UserWarning)));
    b.doc("pelorin_libs.conf module is not available");
    b.attr("__module__", py::str("pelorin.conf.base.warnings"));
    b.finish();
}
