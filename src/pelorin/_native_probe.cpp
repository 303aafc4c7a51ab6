// A small module built with the native glue; the test-suite drives the glue through it.
#include "pelorin/native/native.hpp"
#include "pelorin/native/files.hpp"
#include "pelorin/native/objmodel.hpp"

namespace n = pelorin::native;
namespace py = pybind11;

namespace {

n::Holder Widget, Gadget, ProbeWarning, Ranked;
n::Globals G;
const n::Logger log_("pelorin._native_probe");

py::object bound(n::Call &c) {
    py::dict out;
    py::tuple names = py::make_tuple("a", "b", "args", "c", "d", "kw");
    for (size_t i = 0; i < c.size(); ++i) out[names[i]] = c[i];
    py::list given;
    for (size_t i = 0; i < c.size(); ++i)
        if (c.given(i)) given.append(names[i]);
    out["given"] = given;
    return out;
}

py::object chain(n::Call &c) {
    std::string mode = py::str(c["mode"]);
    try {
        c["fn"]();
    } catch (py::error_already_set &e) {
        if (!n::is_exception(e)) throw;
        if (mode == "from") n::raise_from(PyExc_RuntimeError, "wrapped", e.value());
        if (mode == "from_none") n::raise_from_none(PyExc_RuntimeError, "hidden", e.value());
        if (mode == "context") n::raise_with_context(PyExc_RuntimeError, "during", e.value());
        throw;
    }
    n::raise(PyExc_ValueError, "plain");
}

py::object depth(py::handle o) {
    n::RecursionGuard guard(" while measuring depth");
    if (PyList_Check(o.ptr())) {
        size_t best = 0;
        for (auto item : py::reinterpret_borrow<py::list>(o)) {
            size_t d = depth(item).cast<size_t>();
            if (d > best) best = d;
        }
        return py::int_(best + 1);
    }
    return py::int_(0);
}

}  // namespace

PN_MODULE(_native_probe, m) {
    G.bind(m);
    m.attr("DEFAULT_SIZE") = 3;

    n::def_function(m, "probe", "(a, b=2, *args, c, d=4, **kw)", bound, "Return the bound arguments.");
    n::def_function(m, "posonly", "(x, /, y=1)", [](n::Call &c) { return py::make_tuple(c[0], c[1]); });
    n::def_function(m, "chain", "(fn, mode)", chain);
    n::def_function(m, "depth", "(obj)", [](n::Call &c) { return depth(c[0]); });
    n::def_function(m, "lookup", "(obj, name, default=None)", [](n::Call &c) {
        py::object r = n::getattr_opt(c[0], c[1]);
        if (r) return py::object(py::make_tuple(true, r));
        return py::object(py::make_tuple(false, c[2]));
    });
    n::def_function(m, "size_default", "()", [](n::Call &) { return G[PN_STR("DEFAULT_SIZE")]; });
    n::def_function(m, "warn_probe", "(msg)", [](n::Call &c) {
        n::warn(ProbeWarning.get(), py::str(c[0]), 2);
        return py::none();
    });
    n::def_function(m, "log_probe", "(msg, *args)", [](n::Call &c) {
        log_.info("probe: %s %s", py::str(c[0]), py::str(c.args()));
        return py::none();
    });
    n::def_function(m, "fresh", "()", [m](n::Call &) {
        return n::make_function(m, "made", "(x)",
                                [](n::Call &c) { return py::reinterpret_borrow<py::object>(c[0]); });
    });
    n::def_function(m, "bulk", "(n)", [](n::Call &c) {
        n::GCPause pause;
        py::list out;
        for (size_t i = 0, k = c[0].cast<size_t>(); i < k; ++i) out.append(py::make_tuple(i));
        return out;
    });

    n::ClassBuilder w(m, "Widget");
    w.doc("A widget with a name.")
        .attr("kind", py::str("widget"))
        .def("__init__", "(self, name, *, size=DEFAULT_SIZE)",
             [](n::Call &c) {
                 c.self().attr("name") = c["name"];
                 c.self().attr("size") = c["size"];
                 return py::none();
             })
        .def("describe", "(self)",
             [](n::Call &c) {
                 return py::str("{} of size {}").format(c.self().attr("name"), c.self().attr("size"));
             })
        .def_class("make", "(cls, name)", [](n::Call &c) { return c[0](c[1]); })
        .def_static("twice", "(x)", [](n::Call &c) { return c[0] * py::int_(2); })
        .def_property(
            "label", [](n::Call &c) { return py::str("<") + py::str(c.self().attr("name")) + py::str(">"); },
            [](n::Call &c) {
                c.self().attr("name") = c[1];
                return py::none();
            });
    Widget.set(w.finish());

    n::ClassBuilder g(m, "Gadget", py::make_tuple(Widget.get()));
    g.def("describe", "(self)", [](n::Call &c) {
        py::object base = n::super(Gadget.get(), c.self()).attr("describe")();
        return py::str("gadget: ") + py::str(base);
    });
    Gadget.set(g.finish());

    n::ClassBuilder pw(m, "ProbeWarning", py::make_tuple(py::handle(PyExc_UserWarning)));
    ProbeWarning.set(pw.finish());

    n::def_function(m, "bare_raise", "(exc_type)", [](n::Call &c) -> py::object { n::raise(c[0]); });
    n::def_function(m, "load_json", "(path, what)", [](n::Call &c) {
        return n::load_json_file(py::module_::import("json"), c[0], py::str(c[1]));
    });

    // Ordered by rank; __le__ is its own (returns "own"), the other comparisons are derived.
    n::ClassBuilder r(m, "Ranked");
    auto not_ranked = [](py::handle o) { return !n::is_instance(o, Ranked.get()); };
    r.attr("__hash__", py::none())
        .def("__init__", "(self, rank)",
             [](n::Call &c) {
                 c.self().attr("rank") = c["rank"];
                 return py::none();
             })
        .def("__eq__", "(self, other)",
             [not_ranked](n::Call &c) -> py::object {
                 if (not_ranked(c[1])) return n::not_implemented();
                 return py::bool_(n::equal(c.self().attr("rank"), c[1].attr("rank")));
             })
        .def("__lt__", "(self, other)",
             [not_ranked](n::Call &c) -> py::object {
                 if (not_ranked(c[1])) return n::not_implemented();
                 return py::bool_(c.self().attr("rank") < c[1].attr("rank"));
             })
        .def("__le__", "(self, other)", [](n::Call &) -> py::object { return py::str("own"); });
    Ranked.set(r.finish());
    n::complete_ordering(m, Ranked.get(), "Ranked");
}
