// `delete_plugin`: remove at the end of a run the debug plugin that the file-transfer settings
// copied onto each connected device.
#include "_stagework.hpp"

namespace pelorin::harness::stagework {

namespace {

// A plugin name goes into a device command: it must be one plain file name (letters, digits and
// ". _ + -"; no blanks, wildcards, separators or line breaks), so that "delete <name>" can remove
// nothing else.
bool plain_file_name(const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name[0] == '-') return false;
    for (unsigned char ch : name)
        if (!(std::isalnum(ch) || ch == '.' || ch == '_' || ch == '+' || ch == '-')) return false;
    return true;
}

}  // namespace

py::object delete_plugin(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"];
    logger.info("Delete all the devices' debug plugins copied during the run");
    py::object devices = testbed.attr("devices");
    for (py::handle name : py::list(devices)) {
        py::object device = devices[name];
        try {
            if (!pn::truthy(device.attr("is_connected")())) continue;
            py::object plugin = pn::getattr_opt(device, "debug_plugin");
            if (!plugin) continue;
            // a plain name is ASCII: anything else (a lone surrogate too) is refused as it is
            if (!PyUnicode_Check(plugin.ptr()) || !PyUnicode_IS_ASCII(plugin.ptr()) ||
                !plain_file_name(pn::str(plugin)))
                pn::raise(PyExc_ValueError, pn::concat_str({"The debug plugin name ", py::repr(plugin),
                                                            " is not a plain file name"}));
            std::string text = pn::str(plugin);
            // the confirmation is answered only when it names this plugin
            py::dict skw;
            skw["pattern"] = ".*Do you want to delete[^\\n]*" +
                             py::module_::import("re").attr("escape")(plugin).cast<std::string>() + ".*";
            skw["action"] = "sendline(y)";
            skw["loop_continue"] = true;
            skw["continue_timer"] = false;
            py::object statement = pn::call(G["Statement"], py::tuple(), skw);
            py::object dialog = G["Dialog"](py::list(py::make_tuple(statement)));
            py::dict ekw;
            ekw["reply"] = dialog;
            pn::call(device.attr("execute"), py::make_tuple("delete " + text), ekw);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            py::dict kw;
            kw["from_exception"] = e.value();
            pn::call(self.attr("failed"),
                     py::make_tuple(pn::concat_str({"Unable to delete debug plugin from device ", name})),
                     kw);
            return py::none();
        }
    }
    return py::none();
}

}  // namespace pelorin::harness::stagework
