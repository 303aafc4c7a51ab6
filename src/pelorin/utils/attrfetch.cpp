// Loading attributes by dotted name, and bracketed key paths.
#include <pelorin/native/native.hpp>

namespace pn = pelorin::native;
namespace py = pybind11;

namespace {

pn::Globals G;

// ----------------------------------------------------------------------------------------------
// load_attribute

py::object load_from_module_path(py::handle attr_name) {
    std::vector<py::object> parts = pn::unpack(attr_name.attr("rsplit")(".", 1), 2);
    py::object mod_path = parts[0], name = parts[1];
    py::object mod = G["importlib"].attr("import_module")(mod_path);
    try {
        return mod.attr(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        pn::raise_from(PyExc_AttributeError,
                       "Couldn't find '" + pn::str(name) + "' in '" + pn::str(mod) + "'", e.value());
    }
}

py::object load_attribute(pn::Call &c) {
    py::handle pkg = c["pkg"], attr_name = c["attr_name"], device = c["device"];
    if (!pn::truthy(pkg)) return load_from_module_path(attr_name);

    py::object pkg_name = pkg.attr("split")(".")[py::int_(-1)];
    py::dict kw;
    kw["name"] = pkg;
    py::object obj = G["importlib"].attr("import_module")(**kw);

    py::list components;
    py::object marker = pn::getattr_opt(obj, "__abstract_pkg");
    if (marker && pn::truthy(marker)) {
        py::dict packages;
        packages[pkg_name] = obj;
        py::dict lkw;
        lkw["packages"] = packages;
        obj = G["Lookup"].attr("from_device")(device, **lkw);
        components.append(pkg_name);
    }
    // An empty attribute path names the package itself; any other path must resolve in full.
    py::object parts = attr_name.attr("split")(".");
    if (py::len(parts) != 1 || pn::truthy(parts[py::int_(0)]))
        for (py::handle part : parts) components.append(part);

    for (py::handle component : components) {
        try {
            obj = obj.attr(component);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            py::object err = e.value();
            if (e.matches(PyExc_LookupError) && pn::contains(py::str(err), py::str("abstraction package"))) {
                py::object who = pn::getattr_or(device, "name", device);
                std::string msg = "Could not find " + pn::str(pkg) + "." + pn::str(attr_name) +
                                  " for device " + pn::str(who);
                pn::raise_with_context(PyExc_LookupError, msg, err);
            }
            if (e.matches(PyExc_AttributeError) || e.matches(PyExc_LookupError)) {
                std::string msg = "Couldn't find '" + pn::str(attr_name) + "' in '" + pn::str(pkg) + "': '" +
                                  pn::str(component) + "' is missing";
                pn::raise_from(PyExc_AttributeError, msg, err);
            }
            throw;
        }
    }
    return obj;
}

// ----------------------------------------------------------------------------------------------
// str_to_list

// The code points of a str, so that positions match the interpreter's string indices; and back.
std::u32string code_points(py::handle text) {
    py::str s(text);
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    std::u32string out(static_cast<size_t>(n), U' ');
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_ReadChar(s.ptr(), i);
    return out;
}

py::str to_str(const std::u32string &w) {
    PyObject *s =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, w.data(), static_cast<Py_ssize_t>(w.size()));
    return py::reinterpret_borrow<py::str>(pn::steal(s));
}

py::object str_to_list(pn::Call &c) {
    py::object re = G["re"];
    py::object text = py::reinterpret_borrow<py::object>(c["string"]);

    // 1. Parenthesised parts are blanked out (positions kept) and put back later.
    py::list found;  // (position, part)
    py::object finditer = re.attr("finditer");
    for (py::handle m : finditer(R"(\(.*?\))", text))
        found.append(py::make_tuple(m.attr("start")(), m.attr("group")()));
    std::u32string work = code_points(text);
    std::vector<std::pair<size_t, std::u32string>> parts;
    for (py::handle item : found) {
        size_t pos = item[py::int_(0)].cast<size_t>();
        std::u32string p = code_points(item[py::int_(1)]);
        for (size_t i = 0; i < p.size(); ++i) work[pos + i] = U' ';
        parts.emplace_back(pos, std::move(p));
    }
    py::str blanked = to_str(work);

    // 2. Bracketed keys holding blanks: protect their blanks as "~".
    py::object working = blanked;
    for (py::handle m : finditer(R"([\(\w\)]+\s+[\(\w)\)]+.*?])", blanked)) {
        py::object matched = m.attr("group")();
        py::object inner = matched[py::slice(py::none(), py::int_(-1), py::none())];
        working = working.attr("replace")(inner, inner.attr("replace")(" ", "~"));
    }

    // 3. Brackets separate keys like blanks do.
    working = working.attr("replace")("[", " ").attr("replace")("]", " ");

    // 4. Parenthesised parts go back where they were.
    work = code_points(working);
    for (auto &[pos, p] : parts)
        for (size_t i = 0; i < p.size(); ++i) work[pos + i] = p[i];
    working = to_str(work);

    // 5, 6. Split at whitespace; "~" is a blank again; integer-looking keys become integers.
    py::object result = G["deque"]();
    py::object append = result.attr("append");
    for (py::handle word : working.attr("split")()) {
        py::object key = word.attr("replace")("~", " ");
        PyObject *number = PyNumber_Long(key.ptr());
        if (number) {
            append(py::reinterpret_steal<py::object>(number));
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        append(key);
    }
    return result;
}

// ----------------------------------------------------------------------------------------------
// structure_verifier

py::object structure_verifier(pn::Call &c) {
    py::object keys = G["str_to_list"](c["string"]);
    py::object compile = G["re"].attr("compile");
    for (py::handle key : keys) {
        if (PyLong_Check(key.ptr()) || !pn::truthy(key.attr("startswith")("("))) continue;
        try {
            compile(key);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            pn::raise_from(PyExc_ValueError, "'" + pn::str(key) + "' is not a valid regex expression",
                           e.value());
        }
        if (key.equal(py::str("(.*)"))) continue;
        break;
    }
    return py::none();
}

}  // namespace

PN_MODULE(attrfetch, m) {
    G.bind(m);
    m.doc() = "Loading attributes by dotted name, and bracketed key paths.";
    m.attr("re") = py::module_::import("re");
    m.attr("importlib") = py::module_::import("importlib");
    m.attr("deque") = py::module_::import("collections").attr("deque");
    m.attr("Lookup") = py::module_::import("pelorin.abstract").attr("Lookup");
    pn::def_function(m, "load_attribute", "(pkg, attr_name, device=None)", load_attribute,
                     "The object reached by a dotted attribute path below a package; through the "
                     "device's abstraction lookup when the package is an abstraction package.");
    pn::def_function(m, "str_to_list", "(string)", str_to_list,
                     "The keys of a bracketed key path, in order, as a deque.");
    pn::def_function(m, "structure_verifier", "(string, data)", structure_verifier,
                     "Check that the regular-expression keys of a key path compile.");
}
