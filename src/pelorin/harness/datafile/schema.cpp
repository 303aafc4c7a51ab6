// The structure of the harness datafiles (mapping, trigger, verification, configuration, pts and
// subsection), written for the framework's schema engine, and the value hooks those schemas use.
//
// The schemas are plain dictionaries built once at import. Their keys are `Optional(name)` or
// `Any()` (any further key) and, inside a configuration entry's `verify` block, three required
// texts; their values are types, `Or(...)`, `Use(hook)` or nested dictionaries. The hooks are
// module functions read from the module when the schemas are built, so `Use` holds the very
// function objects that the module offers.
#include <pelorin/native/prelude.hpp>

namespace {

// ----------------------------------------------------------------------------------------------
// Value hooks

py::object str_to_list(pn::Call &c) {
    // Only a text is wrapped: "x.y" becomes ["x.y"]. A list, a tuple, None or a number comes back
    // as the very object passed in, so callers that need a list of names must not take the result
    // for a checked one.
    py::handle value = c["value"];
    if (PyUnicode_Check(value.ptr())) {
        py::list out;
        out.append(value);
        return out;
    }
    return pn::borrow(value);
}

// The one function behind the `devices`, `processors` and `subsections` hooks. It rejects nothing
// and returns its argument itself, so a schema key that uses one of them fixes the key's name but
// not the shape of its value.
py::object same_value(pn::Call &c) { return pn::borrow(c["value"]); }

// The failures that mean "this name leads to no callable": the module does not import, an
// attribute on the way is missing, or the object found cannot be called. Subclasses match too,
// such as ModuleNotFoundError. Other errors, for example a SyntaxError inside the imported module,
// keep their own type.
bool is_translated(const py::error_already_set &e) {
    return e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError) || e.matches(PyExc_AssertionError);
}

// One dotted name: import its module part and walk the attributes below the top-level package.
py::object resolve_name(py::handle name) {
    // For "x.y.z" rpartition gives ("x.y", ".", "z"), so item 0 is the module "x.y". A name
    // without a dot gives an empty module part, which `__import__` refuses with a ValueError.
    py::object module_part = name.attr("rpartition")(".")[py::int_(0)];
    // `__import__("x.y")` loads x.y but returns the top-level package x, which is why the walk
    // below has to start from x.
    py::object obj = py::module_::import("builtins").attr("__import__")(module_part);
    py::object parts = name.attr("split")(".");
    Py_ssize_t n = py::len(parts);
    // Starts at 1 because `obj` already stands for part 0: for "x.y.z" it goes from x to x.y and
    // then to z.
    for (Py_ssize_t i = 1; i < n; ++i) obj = obj.attr(py::object(parts[py::int_(i)]));
    // an assertion in the original sense: skipped when the interpreter runs optimised
    if (pn::assertions_enabled() && !PyCallable_Check(obj.ptr())) pn::raise(PyExc_AssertionError);
    return obj;
}

py::object load_to_objects(pn::Call &c) {
    // Called by its module name, so a replacement set on the module is honoured. Without this step
    // a single text would be iterated character by character.
    py::object value = G["str_to_list"](c["value"]);
    py::list out;
    py::object it = pn::steal(PyObject_GetIter(value.ptr()));
    while (py::object name = pn::next_of(it)) {
        py::object obj;
        try {
            obj = resolve_name(name);
        } catch (py::error_already_set &e) {
            // Errors outside the translated kinds pass through unchanged, so they are not mistaken
            // for a badly written name.
            if (!is_translated(e)) throw;
            py::object msg = pn::steal(PyUnicode_Format(
                py::str("Cannot translate '%s' into a callable object/class").ptr(), name.ptr()));
            // The caller sees a plain Exception that names the entry, with the first error kept as
            // its cause. One bad name ends the whole call; the objects already resolved are not
            // returned.
            pn::raise_exc_from(py::handle(PyExc_Exception)(msg), e.value());
        }
        out.append(obj);
    }
    return out;
}

// ----------------------------------------------------------------------------------------------
// Schema vocabulary helpers

py::object opt(const char *key) { return G["Optional"](key); }
py::object any() { return G["Any"](); }
// Reads the hook from the module at once, so the hook must already be registered when a schema is
// built; a misspelt hook name fails the import of this module.
py::object use(const char *hook) { return G["Use"](G[hook]); }
// A mapping whose keys and values are both left open, for blocks whose content belongs to the
// user, such as parameters.
py::object any_mapping() {
    py::dict d;
    d[any()] = any();
    return d;
}
// The type helpers hand out borrowed handles. That is enough because the built-in type objects are
// static, and a dictionary that stores one takes its own reference.
py::handle t_str() { return reinterpret_cast<PyObject *>(&PyUnicode_Type); }
py::handle t_int() { return reinterpret_cast<PyObject *>(&PyLong_Type); }
py::handle t_float() { return reinterpret_cast<PyObject *>(&PyFloat_Type); }
py::handle t_bool() { return reinterpret_cast<PyObject *>(&PyBool_Type); }
py::handle t_list() { return reinterpret_cast<PyObject *>(&PyList_Type); }

// Built anew on each call, so no two schema entries share one dictionary and a change to one block
// does not reach the others.
py::dict processors_block() {
    py::dict d;
    d[opt("pre")] = use("processors");
    d[opt("post")] = use("processors");
    d[opt("exception")] = use("processors");
    return d;
}

py::dict source_block() {
    py::dict d;
    d[opt("pkg")] = t_str();
    d[opt("class")] = t_str();
    return d;
}

py::dict iteration_block() {
    py::dict d;
    d[opt("attempt")] = t_int();
    d[opt("interval")] = t_int();
    return d;
}

// ----------------------------------------------------------------------------------------------
// The six schemas

py::dict mapping_schema() {
    py::dict mapping;
    // `cli` may name one connection as a text or several as a list; the kinds in the loop below
    // take a text only.
    mapping[opt("cli")] = G["Or"](t_str(), t_list());
    for (const char *kind : {"yang", "netconf", "gnmi", "restconf", "xml", "rest", "web", "tgn"})
        mapping[opt(kind)] = t_str();
    mapping[opt("custom")] = any_mapping();

    py::dict device;
    device[opt("context")] = t_str();
    device[opt("pool_size")] = t_int();
    device[opt("netconf_pool_size")] = t_int();
    device[opt("label")] = t_str();
    device[opt("mapping")] = mapping;
    py::dict devices;
    devices[any()] = device;

    // Links and devices sit side by side under `topology`: {"links": {"l1": {"label": "a"}}, "R1":
    // {"interfaces": {"e1": {"label": "b"}}}} uses both shapes, `links` by its fixed name and R1
    // through the open key.
    py::dict label;
    label[opt("label")] = t_str();
    py::dict links;
    links[any()] = label;
    py::dict interface_label;
    interface_label[opt("label")] = t_str();
    py::dict interfaces;
    interfaces[any()] = interface_label;
    py::dict topo_device;
    topo_device[opt("interfaces")] = interfaces;
    py::dict topology;
    topology[opt("links")] = links;
    topology[any()] = topo_device;

    py::dict schema;
    schema[opt("devices")] = devices;
    schema[opt("topology")] = topology;
    return schema;
}

py::dict trigger_schema() {
    // A verification as a trigger refers to it, keyed by its name. It carries only the settings
    // that a trigger may give for it, so there is no `source` here.
    py::dict local;
    local[opt("devices")] = t_list();
    local[opt("devices_attributes")] = use("devices");
    local[opt("iteration")] = iteration_block();
    local[opt("parameters")] = any_mapping();
    local[opt("exclude")] = t_list();
    py::dict locals;
    locals[any()] = local;

    py::dict section;
    section[opt("processors")] = processors_block();
    py::dict sections;
    sections[any()] = section;

    py::dict entry;
    entry[opt("source")] = source_block();
    entry[opt("processors")] = processors_block();
    entry[opt("groups")] = t_list();
    entry[opt("count")] = t_int();
    entry[opt("devices")] = t_list();
    // Must be a mapping here, whereas the `devices_attributes` of a local verification above goes
    // through the pass-through hook and may have any shape.
    entry[opt("devices_attributes")] = any_mapping();
    entry[opt("verifications")] = locals;
    entry[opt("tgn_timeout")] = t_int();
    entry[opt("tgn_delay")] = t_int();
    // Both types are listed because 1.5 is not an int and 5 is not a float; `tgn_timeout` and
    // `tgn_delay` take whole numbers only.
    entry[opt("tgn_max_outage")] = G["Or"](t_int(), t_float());
    entry[opt("pelorin_telemetry")] = t_bool();
    entry[opt("telemetry_plugins")] = t_list();
    entry[opt("skip_global_verifications")] = t_list();
    // Leaves the entry open, so a trigger can carry arguments of its own without a change to this
    // schema.
    entry[any()] = any();
    entry[opt("sections")] = sections;

    py::dict schema;
    schema[opt("extends")] = use("str_to_list");
    schema[opt("data")] = any();
    // A top-level key other than the fixed names is taken as a trigger's name, so a new fixed key
    // must be listed here, or its value is held to the shape of a trigger entry.
    schema[any()] = entry;
    schema[opt("global_processors")] = processors_block();
    schema[opt("order")] = t_list();
    return schema;
}

py::dict verification_schema() {
    py::dict entry;
    entry[opt("source")] = source_block();
    entry[opt("processors")] = processors_block();
    entry[opt("groups")] = t_list();
    entry[opt("count")] = t_int();
    entry[opt("exclude")] = t_list();
    // `iteration`, `parameters` and `exclude` belong to the entry itself here; in the trigger
    // schema they sit in the verifications that a trigger lists.
    entry[opt("iteration")] = iteration_block();
    entry[opt("parameters")] = any_mapping();
    entry[opt("devices")] = t_list();
    entry[opt("devices_attributes")] = use("devices");
    entry[opt("pelorin_telemetry")] = t_bool();
    entry[opt("telemetry_plugins")] = t_list();
    entry[any()] = any();

    py::dict schema;
    schema[opt("extends")] = use("str_to_list");
    schema[any()] = entry;
    schema[opt("global_processors")] = processors_block();
    return schema;
}

py::dict config_schema() {
    // Plain texts instead of `Optional` make these three keys required once the block is present:
    // {"method": "m"} alone lacks `max_time` and `interval`. The block as a whole stays optional
    // in the entry below.
    py::dict verify;
    verify[py::str("method")] = t_str();
    verify[py::str("max_time")] = t_int();
    verify[py::str("interval")] = t_int();
    verify[any()] = any();

    py::dict entry;
    entry[opt("type")] = t_str();
    entry[opt("config")] = t_str();
    entry[opt("sleep")] = t_int();
    entry[opt("invalid")] = t_list();
    entry[opt("jinja2_config")] = t_str();
    entry[opt("vrf")] = t_str();
    entry[opt("jinja2_arguments")] = any_mapping();
    entry[opt("verify")] = verify;
    // Two open levels, first the device and then the entry's own name: {"R1": {"1": {"config":
    // "a.cfg", "sleep": 5}}}.
    py::dict entries;
    entries[any()] = entry;
    py::dict devices;
    devices[any()] = entries;

    py::dict schema;
    schema[opt("devices")] = devices;
    schema[opt("exclude_config_check")] = any();
    // Unlike the `sleep` of a single entry, which must be an int, this one accepts any value.
    schema[opt("sleep")] = any();
    return schema;
}

py::dict pts_schema() {
    // A feature has no open key, unlike a trigger or verification entry, so a new setting has to
    // be added here.
    py::dict feature;
    feature[opt("source")] = source_block();
    feature[opt("exclude")] = t_list();
    feature[opt("devices")] = t_list();
    feature[opt("devices_attributes")] = use("devices");

    py::dict schema;
    schema[opt("extends")] = use("str_to_list");
    schema[any()] = feature;
    return schema;
}

py::dict subsection_block() {
    py::dict block;
    block[opt("sections")] = use("subsections");
    block[opt("order")] = t_list();
    block[opt("processors")] = processors_block();
    block[opt("telemetry_plugins")] = t_list();
    return block;
}

py::dict subsection_schema() {
    py::dict schema;
    schema[opt("extends")] = use("str_to_list");
    schema[opt("variables")] = any();
    schema[opt("setup")] = subsection_block();
    schema[opt("cleanup")] = subsection_block();
    return schema;
}

// The names given here are the ones that `use` looks up, so renaming a hook means changing the
// schemas as well.
void register_hooks(py::module_ &m) {
    pn::def_function(m, "str_to_list", "(value)", str_to_list,
                     "Check value type (string) and convert to a list.");
    pn::def_function(m, "load_to_objects", "(value)", load_to_objects,
                     "load_to_objects\n\nLoad a schema list of [x.y.z, a.b.c] into 'from x.y import z', "
                     "etc, and\nreturn the imported z.");
    pn::def_function(m, "devices", "(value)", same_value, "Check devices schema");
    pn::def_function(m, "processors", "(value)", same_value, "Check processors schema");
    pn::def_function(m, "subsections", "(value)", same_value, "Check subsections schema");
}

void register_schemas(py::module_ &m) {
    m.attr("mappingdatafile_schema") = mapping_schema();
    m.attr("triggerdatafile_schema") = trigger_schema();
    m.attr("verificationdatafile_schema") = verification_schema();
    m.attr("configdatafile_schema") = config_schema();
    m.attr("ptsdatafile_schema") = pts_schema();
    m.attr("subsectiondatafile_schema") = subsection_schema();
}

}  // namespace

// The order matters: `G` is bound first because the helpers read through it, then come the
// engine's names that `opt`, `any` and `use` call, then the hooks, and last the schemas built from
// all of these.
PN_MODULE(schema, m) {
    G.bind(m);
    m.doc() = "The structure of the harness datafiles and the value hooks of their schemas.";
    py::module_ engine = py::module_::import("olvane.utils.schemaengine");
    m.attr("Schema") = engine.attr("Schema");
    for (const char *name : {"Optional", "Any", "Use", "And", "Or"}) m.attr(name) = engine.attr(name);
    register_hooks(m);
    register_schemas(m);
}
