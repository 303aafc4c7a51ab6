// ClassBuilder: classes made the way a class statement makes them (types.new_class).
#include "pelorin/native/native.hpp"

namespace pelorin::native {

// The calls on a builder only collect: members go into the dict ns_, class keywords into kwargs_,
// and no class exists until finish() hands them to types.new_class. With no qualname given, the
// plain name serves for both.
ClassBuilder::ClassBuilder(py::module_ m, const char *name, py::tuple bases, py::handle metaclass,
                           const char *qualname)
    : m_(std::move(m)), name_(name), qualname_(qualname ? qualname : name), bases_(std::move(bases)) {
    if (metaclass) metaclass_ = py::reinterpret_borrow<py::object>(metaclass);
    // Set by hand because type.__new__ would otherwise take the module name from whichever Python
    // frame is running.
    ns_["__module__"] = m_.attr("__name__");
    ns_["__qualname__"] = py::str(qualname_);
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

// Builds the function but leaves ns_ alone, so the callers can wrap it first. The options point
// into `q`, which must outlive the make_function call.
py::object ClassBuilder::function(const char *name, const char *sig, Body body, const char *doc) {
    std::string q = qualname_ + "." + name;
    FunctionOptions o;
    o.qualname = q.c_str();
    o.doc = doc;
    return make_function(m_, name, sig, std::move(body), o);
}

ClassBuilder &ClassBuilder::def(const char *name, const char *sig, Body body, const char *doc) {
    ns_[name] = function(name, sig, std::move(body), doc);
    return *this;
}

ClassBuilder &ClassBuilder::def_of(py::handle type, const char *name, const char *sig, Body body,
                                   const char *doc) {
    py::object owner = py::reinterpret_borrow<py::object>(type);
    std::string method(name);
    // Fetched from the class, the function can be called with anything as self, so the receiver is
    // checked before the body runs. The closure owns a reference to the type.
    Body checked = [owner, method, body = std::move(body)](Call &c) {
        check_receiver(c.self(), owner, method.c_str());
        return body(c);
    };
    ns_[name] = function(name, sig, std::move(checked), doc);
    return *this;
}

ClassBuilder &ClassBuilder::def_static(const char *name, const char *sig, Body body, const char *doc) {
    py::object fn = function(name, sig, std::move(body), doc);
    // Without the wrapper the function would bind the instance as its first argument, as a method
    // does.
    ns_[name] = py::module_::import("builtins").attr("staticmethod")(fn);
    return *this;
}

ClassBuilder &ClassBuilder::def_class(const char *name, const char *sig, Body body, const char *doc) {
    py::object fn = function(name, sig, std::move(body), doc);
    ns_[name] = py::module_::import("builtins").attr("classmethod")(fn);
    return *this;
}

ClassBuilder &ClassBuilder::def_property(const char *name, Body getter, Body setter, Body deleter,
                                         const char *doc) {
    // An accessor left out stays None, so property raises AttributeError for that operation.
    py::object fget = py::none(), fset = py::none(), fdel = py::none();
    if (getter) fget = function(name, "(self)", std::move(getter));
    if (setter) fset = function(name, "(self, value)", std::move(setter));
    if (deleter) fdel = function(name, "(self)", std::move(deleter));
    py::object d = doc ? py::object(py::str(doc)) : py::object(py::none());
    ns_[name] = py::module_::import("builtins").attr("property")(fget, fset, fdel, d);
    return *this;
}

ClassBuilder &ClassBuilder::kwarg(const char *name, py::object value) {
    kwargs_[name] = std::move(value);
    return *this;
}

py::object ClassBuilder::finish() {
    py::dict kwds = kwargs_;
    if (metaclass_) kwds["metaclass"] = metaclass_;
    py::dict ns = ns_;
    py::cpp_function exec_body([ns](py::dict target) {
        // The target is the namespace the metaclass prepared, filled in the order of definition.
        for (auto item : ns) target[item.first] = item.second;
    });
    py::object cls = py::module_::import("types").attr("new_class")(name_, bases_, kwds, exec_body);
    // A dotted qualname such as "Outer.Inner" means a nested class: it is returned but not set on
    // the module.
    if (qualname_.find('.') == std::string::npos) m_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace pelorin::native
