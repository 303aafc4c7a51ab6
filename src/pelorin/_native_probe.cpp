// A small module built with the native glue; the test-suite drives the glue through it.
#include <pelorin/native/prelude.hpp>
#include <pelorin/native/files.hpp>
#include <pelorin/native/lazy.hpp>
#include <pelorin/native/objmodel.hpp>
#include <pelorin/native/warn.hpp>

#include <functional>
#include <stdexcept>

namespace {

// Builds a Python module whose functions and classes each drive one part of the glue: argument
// binding, error chaining, typed access, cleanup, warnings and class building. Initialisation
// binds G, registers the functions and stores each finished class in its Holder. Callbacks read
// the holders only when called, so a function may be registered before the class it uses exists.
// Class order still matters where one is a base of another: Widget must be stored before Gadget is
// built.
pn::Holder Widget, Gadget, ProbeWarning, Ranked, Ledger;
const pn::Logger logger("pelorin._native_probe");

py::object bound(pn::Call &c) {
    py::dict out;
    // The names follow the order of probe's signature, because c is indexed by position: *args
    // fills slot 2 and **kw slot 5. For probe(1, c=5), a is 1, b is 2, c is 5 and d is 4.
    py::tuple names = py::make_tuple("a", "b", "args", "c", "d", "kw");
    for (size_t i = 0; i < c.size(); ++i) out[names[i]] = c[i];
    py::list given;
    for (size_t i = 0; i < c.size(); ++i)
        if (c.given(i)) given.append(names[i]);
    out["given"] = given;
    return out;
}

py::object chain(pn::Call &c) {
    std::string mode = py::str(c["mode"]);
    try {
        c["fn"]();
    } catch (py::error_already_set &e) {
        // Errors that is_exception does not accept leave unchanged, before the mode is looked at.
        if (!pn::is_exception(e)) throw;
        if (mode == "from") pn::raise_from(PyExc_RuntimeError, "wrapped", e.value());
        if (mode == "from_none") pn::raise_from_none(PyExc_RuntimeError, "hidden", e.value());
        if (mode == "context") pn::raise_with_context(PyExc_RuntimeError, "during", e.value());
        // A mode that matches none of the three rethrows fn's own error. The ValueError below is
        // reached only when fn succeeds.
        throw;
    }
    pn::raise(PyExc_ValueError, "plain");
}

py::object depth(py::handle o) {
    // One guard is held per level until that level returns, so a list that contains itself ends in
    // an error and not in endless recursion.
    pn::RecursionGuard guard(" while measuring depth");
    if (PyList_Check(o.ptr())) {
        size_t best = 0;
        for (auto item : pn::borrow<py::list>(o)) {
            size_t d = depth(item).cast<size_t>();
            if (d > best) best = d;
        }
        // Best starts at 0, so an empty list has depth 1. For [1, [2]] the items give 0 and 1, and
        // the result is 2.
        return py::int_(best + 1);
    }
    return py::int_(0);
}

}  // namespace

PN_MODULE(_native_probe, m) {
    G.bind(m);
    m.attr("DEFAULT_SIZE") = 3;
    pn::lazy_pcall(m);

    pn::def_function(m, "probe", "(a, b=2, *args, c, d=4, **kw)", bound, "Return the bound arguments.");
    // a positional-only parameter is read by its position
    pn::def_function(m, "posonly", "(x, /, y=1)", [](pn::Call &c) { return py::make_tuple(c[0], c["y"]); });
    pn::def_function(m, "chain", "(fn, mode)", chain);
    pn::def_function(m, "depth", "(obj)", [](pn::Call &c) { return depth(c["obj"]); });
    pn::def_function(m, "lookup", "(obj, name, default=None)", [](pn::Call &c) {
        py::object r = pn::getattr_opt(c["obj"], c["name"]);
        // The test is for a null object, not for Python truth, so an attribute whose value is None
        // is found and gives (True, None).
        if (r) return py::object(py::make_tuple(true, r));
        return py::object(py::make_tuple(false, c["default"]));
    });
    pn::def_function(m, "size_default", "()", [](pn::Call &) { return G[PN_STR("DEFAULT_SIZE")]; });
    pn::def_function(m, "warn_probe", "(msg)", [](pn::Call &c) {
        // ProbeWarning is stored further down in the initialisation; reading it inside the
        // callback lets this registration come first.
        pn::warn(ProbeWarning.get(), py::str(c["msg"]), 2);
        return py::none();
    });
    pn::def_function(m, "log_probe", "(msg, *args)", [](pn::Call &c) {
        logger.info("probe: %s %s", py::str(c["msg"]), py::str(c.args()));
        return py::none();
    });
    // The module is captured by value because the inner function is made on each call, long after
    // initialisation has returned.
    pn::def_function(m, "fresh", "()", [m](pn::Call &) {
        return pn::make_function(m, "made", "(x)",
                                 [](pn::Call &c) { return pn::borrow(c["x"]); });
    });
    pn::def_function(m, "bulk", "(n)", [](pn::Call &c) {
        pn::GCPause pause;
        py::list out;
        // n is converted once, in the loop's initialiser; a negative value fails to convert to
        // size_t, so nothing is appended.
        for (size_t i = 0, k = c["n"].cast<size_t>(); i < k; ++i) out.append(py::make_tuple(i));
        return out;
    });

    // The typed access helpers: kind is "list", "tuple", "dict", "str", "dict_copy", "pair" or
    // "substring" (of the first three characters).
    pn::def_function(m, "typed", "(kind, value)", [](pn::Call &c) -> py::object {
        std::string kind = py::str(c["kind"]);
        py::handle v = c["value"];
        if (kind == "list") return pn::as_list(v, "the value");
        if (kind == "tuple") return pn::as_tuple(v, "the value");
        if (kind == "dict") return pn::as_dict(v, "the value");
        if (kind == "str") return pn::as_str(v, "the value");
        if (kind == "dict_copy") return pn::dict_copy(v, "the value");
        // The end is clamped to the length, so "abcdef" gives "abc" and "ab" gives "ab".
        if (kind == "substring") return pn::substring(v, 0, 3, "the value");
        // Reached for "pair" and also for any kind not listed above.
        auto two = pn::pair(v);
        return py::make_tuple(two.first, two.second);
    });
    // body() then cleanup() on every path, the body's error winning (pn::finally).
    pn::def_function(m, "run_finally", "(body, cleanup)", [](pn::Call &c) -> py::object {
        py::handle body = c["body"], after = c["cleanup"];
        return pn::finally([&] { return body(); }, [&] { after(); });
    });
    // body(); a failure of it runs cleanup in the destructor of a guard (pn::InDestructor).
    pn::def_function(m, "run_with_guard", "(body, cleanup)", [](pn::Call &c) -> py::object {
        struct Undo {
            py::handle fn;
            // Runs whichever way the function is left, after the return expression has been
            // evaluated. InDestructor makes a failure here be reported or turned into an
            // interrupt, not thrown.
            ~Undo() {
                pn::cleanup([&] { fn(); }, pn::InDestructor);
            }
        } undo{c["cleanup"]};
        return c["body"]();
    });
    // body() with the warnings of `category` whose text starts with `message` silenced; with
    // `fail`, a C++ fault of ours follows the body inside the silenced stretch.
    pn::def_function(m, "quiet", "(body, category, message='', fail=False)", [](pn::Call &c) -> py::object {
        std::string message = py::str(c["message"]);
        bool fail = pn::truthy(c["fail"]);
        // The filter holds a pointer into `message`, which is declared outside the call so that it
        // outlives the silenced stretch.
        return pn::without_warnings({{pn::borrow(c["category"]), message.c_str()}}, [&] {
            py::object result = c["body"]();
            // Thrown after the body has succeeded, so its result is discarded and a plain C++
            // exception, not a Python one, crosses the cleanup.
            if (fail) throw std::runtime_error("probe fault");
            return result;
        });
    });
    // A self-containing list is walked until it comes back to itself (pn::OnPath).
    pn::def_function(m, "flatten", "(obj)", [](pn::Call &c) -> py::object {
        pn::PathSet path;
        py::list out;
        // A std::function gives the lambda a name it can call itself by. All levels share `path`
        // and `out`, so [1, [2, [3]]] fills one flat list with 1, 2, 3.
        std::function<void(py::handle)> walk = [&](py::handle o) {
            if (!PyList_Check(o.ptr())) {
                out.append(o);
                return;
            }
            // Must stay alive while the items are walked: its destructor takes the list off the
            // path, which lets [a, a] through while a list inside itself raises.
            pn::OnPath here(path, o);
            for (py::handle item : pn::as_list(o, "the list")) walk(item);
        };
        walk(c["obj"]);
        return out;
    });

    pn::ClassBuilder w(m, "Widget");
    w.doc("A widget with a name.")
        .attr("kind", py::str("widget"))
        .def("__init__", "(self, name, *, size=DEFAULT_SIZE)",
             [](pn::Call &c) {
                 c.self().attr("name") = c["name"];
                 c.self().attr("size") = c["size"];
                 return py::none();
             })
        .def("describe", "(self)",
             [](pn::Call &c) {
                 return py::str("{} of size {}").format(c.self().attr("name"), c.self().attr("size"));
             })
        .def_class("make", "(cls, name)", [](pn::Call &c) { return c.self()(c["name"]); })
        .def_static("twice", "(x)", [](pn::Call &c) { return c["x"] * py::int_(2); })
        .def_property(
            "label", [](pn::Call &c) { return py::str("<") + py::str(c.self().attr("name")) + py::str(">"); },
            [](pn::Call &c) {
                // The setter stores the raw value and the getter adds the brackets: after setting
                // "x", label reads "<x>".
                c.self().attr("name") = c["value"];
                return py::none();
            });
    Widget.set(w.finish());

    pn::ClassBuilder g(m, "Gadget", py::make_tuple(Widget.get()));
    g.def("describe", "(self)", [](pn::Call &c) {
        // Lookup starts after Gadget itself. Using the type of self instead would find this same
        // method again for a subclass and never end.
        py::object base = pn::super(Gadget.get(), c.self()).attr("describe")();
        return py::str("gadget: ") + py::str(base);
    });
    Gadget.set(g.finish());

    pn::ClassBuilder pw(m, "ProbeWarning", py::make_tuple(py::handle(PyExc_UserWarning)));
    ProbeWarning.set(pw.finish());

    // The return type is spelled out because the body has no return statement to deduce it from.
    pn::def_function(m, "bare_raise", "(exc_type)",
                     [](pn::Call &c) -> py::object { pn::raise(c["exc_type"]); });
    pn::def_function(m, "load_json", "(path, what)", [](pn::Call &c) {
        return pn::load_json_file(py::module_::import("json"), c["path"], py::str(c["what"]));
    });

    // A dict whose method reads the dict's own storage: only a dict may be its receiver.
    pn::ClassBuilder l(m, "Ledger", py::make_tuple(py::handle((PyObject *)&PyDict_Type)));
    l.def_of((PyObject *)&PyDict_Type, "keys", "(self)",
             [](pn::Call &c) -> py::object { return pn::steal(PyDict_Keys(c.self().ptr())); });
    Ledger.set(l.finish());
    // Whether obj.<name> is still Widget's own method.
    pn::def_function(m, "own_method", "(obj, name)", [](pn::Call &c) {
        PyObject *ours = pn::type_lookup((PyTypeObject *)Widget.ptr(), c["name"].ptr());
        // A name that Widget lacks gives a null `ours`, and the test then answers False without
        // calling is_own_method.
        return py::bool_(ours && pn::is_own_method(c["obj"].ptr(), c["name"].ptr(), ours));
    });

    // Ordered by rank; __le__ is its own (returns "own"), the other comparisons are derived.
    pn::ClassBuilder r(m, "Ranked");
    // Reads the Ranked holder at call time, when it is filled. The methods below capture this
    // lambda by copy, since the local is gone once initialisation ends.
    auto not_ranked = [](py::handle o) { return !pn::is_instance(o, Ranked.get()); };
    // None makes instances unhashable, in keeping with equality that depends on a rank that can
    // change.
    r.attr("__hash__", py::none())
        .def("__init__", "(self, rank)",
             [](pn::Call &c) {
                 c.self().attr("rank") = c["rank"];
                 return py::none();
             })
        .def("__eq__", "(self, other)",
             [not_ranked](pn::Call &c) -> py::object {
                 // NotImplemented lets Python try the other operand; if that declines too, ==
                 // falls back to identity, while < raises TypeError.
                 if (not_ranked(c["other"])) return pn::not_implemented();
                 return py::bool_(pn::equal(c.self().attr("rank"), c["other"].attr("rank")));
             })
        .def("__lt__", "(self, other)",
             [not_ranked](pn::Call &c) -> py::object {
                 if (not_ranked(c["other"])) return pn::not_implemented();
                 return py::bool_(c.self().attr("rank") < c["other"].attr("rank"));
             })
        .def("__le__", "(self, other)", [](pn::Call &) -> py::object { return py::str("own"); });
    Ranked.set(r.finish());
    // Needs the finished class, so it comes last. With __eq__, __lt__ and __le__ defined above,
    // __gt__ and __ge__ are left to derive.
    pn::complete_ordering(m, Ranked.get(), "Ranked");
}
