// A warning issued while a module initialises, attributed to that module.
#include "pelorin/native/native.hpp"
#include "pelorin/native/warn.hpp"

namespace pelorin::native {

namespace {

// The standard formatting of a warning message, with the empty source line of `filename` (an
// extension module's file) already read: the message as the line cache would complete it.
py::object formatting_without_source(py::handle module, py::object standard, py::object message_class,
                                     py::object filename) {
    Body format = [standard, message_class, filename](Call &c) -> py::object {
        py::object msg = borrow(c["msg"]);
        // A line of None makes the standard formatter look the source up in the line cache; an
        // empty string stops that. Messages for other files, or with a line already set, pass
        // through unchanged.
        if (msg.attr("line").is_none() && equal(py::object(msg.attr("filename")), filename))
            msg = message_class(msg.attr("message"), msg.attr("category"), msg.attr("filename"),
                                msg.attr("lineno"), msg.attr("file"), py::str(""), msg.attr("source"));
        return standard(msg);
    };
    FunctionOptions opts;
    opts.doc = "The standard formatting of a warning, the empty source line of an extension module read.";
    return make_function(module, "_formatwarnmsg_impl", "(msg)", std::move(format), opts);
}

}  // namespace

namespace detail {

// Enters catch_warnings by hand and returns the manager still entered, so the caller must hand it
// to restore_warnings to bring the earlier filters back.
py::object silence_warnings(std::initializer_list<IgnoredWarning> ignored) {
    py::module_ warnings = py::module_::import("warnings");
    py::object manager = warnings.attr("catch_warnings")();
    manager.attr("__enter__")();
    undo_on_error(
        [&] {
            py::object filterwarnings = warnings.attr("filterwarnings");
            for (const IgnoredWarning &w : ignored) {
                py::dict kw;
                // filterwarnings treats this as a case-insensitive regular expression matched at
                // the start of the text, so special characters act as a pattern.
                kw["message"] = py::str(w.message);
                // Without a category the filter falls back to Warning and so covers every
                // category.
                if (w.category) kw["category"] = w.category;
                call(filterwarnings, py::make_tuple("ignore"), kw);
            }
        },
        [&] { restore_warnings(manager); });
    return manager;
}

void restore_warnings(py::handle manager) { manager.attr("__exit__")(py::none(), py::none(), py::none()); }

}  // namespace detail

void warn_from_module(py::handle module, py::handle category, py::handle message) {
    py::dict dict = as_dict(module.attr("__dict__"), "the module's __dict__");
    // The registry lives in the module's own dict, so later calls see which warnings were already
    // issued.
    py::object registry = dict.attr("setdefault")("__warningregistry__", py::dict());
    py::object name = dict.attr("get")("__name__");
    py::object file = dict.attr("get")("__file__");
    // A module without __file__ is reported under its __name__.
    py::object filename = file.is_none() ? name : file;
    py::dict kw;
    kw["module"] = name;
    kw["registry"] = registry;
    py::module_ warnings = py::module_::import("warnings");
    py::object warn_explicit = warnings.attr("warn_explicit");
    py::tuple args = py::make_tuple(message, category, filename, 1);

    py::object standard = getattr_opt(warnings, "_formatwarnmsg_impl");
    py::object message_class = getattr_opt(warnings, "WarningMessage");
    // The formatting hook is a private name of the warnings module and may be absent; the warning
    // is then issued with the formatting left alone.
    if (file.is_none() || !standard || !message_class) {
        call(warn_explicit, args, kw);
        return;
    }
    // The replacement affects the whole process until it is undone. `standard` was read
    // beforehand, so the wrapper calls the original function and not itself.
    warnings.attr("_formatwarnmsg_impl") =
        formatting_without_source(module, standard, message_class, filename);
    // the standard formatting is back on every path, whatever the warning machinery raised
    finally([&] { call(warn_explicit, args, kw); }, [&] { warnings.attr("_formatwarnmsg_impl") = standard; });
}

}  // namespace pelorin::native
