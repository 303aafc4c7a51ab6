// pelorin.json.indexwrite, private to the module: what its units share.
//
// Each builder walks the source tree of the plug-in libraries that its build datafile names,
// imports their modules and records what they offer in one nested `output` mapping; the worker
// writes that mapping as a JSON index file.
//
// Units:
//   indexwrite.cpp          module init, environment path, the worker and the entry functions
//   indexwrite.libs.cpp     MakeApis, MakeClean, MakeOps (functions and ops classes, token packages)
//   indexwrite.parsers.cpp  MakeParsers, MakeModels
//   indexwrite.harness.cpp  MakeTriggersVerifications
//   indexwrite.source.cpp   the lines of class statements, read from a module's source text
//   indexwrite.workers.cpp  a large parser library shared out over worker processes
//
// Paths written into an index never carry the building machine's directories: a source file is
// named by its path below the plug-in checkout, or else below the directory that holds the
// library's top-level package.
#pragma once

#include <pelorin/native/native.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelorin::json::indexwrite {

namespace pn = pelorin::native;
namespace py = pybind11;

extern pn::Globals G;
extern pn::Logger logger;

bool starts_with(py::handle text, py::handle prefix);
// `text` without `prefix` when it starts with it; otherwise `text` less every occurrence of it.
py::object strip_prefix(py::handle text, py::handle prefix);
py::object import_module(py::handle name);
py::object import_relative(py::handle name, py::handle package);
// The first directory of a package's path list.
py::object first_path(py::handle package);
py::object fresh_list(py::handle items);
py::list texts(std::initializer_list<const char *> items);
// The YAML document of the file at `path`, safely loaded within the limits of every YAML file read
// (olvane.utils.yaml.load_file); the file is closed in every case.
py::object load_yaml(py::handle path);
// The directory that holds the top-level package of the dotted package `root`, ending in "/".
py::object root_dir_of(py::handle root);
// `file` below `base` (a directory text ending in "/"), or else its path from the directory that
// holds the library's top-level package when it lies inside that package; null when it is outside.
py::object below_library(py::handle file, py::handle base, py::handle root);
// The error of a source file outside its library: `what` names the record that would link to it.
[[noreturn]] void outside_library(py::handle file, py::handle root, const py::str &what);
// "{p}{t}" (github) or "{p}{t}{b}" (bitbucket): links to a whole file.
py::object file_link(py::handle url, py::handle path, py::handle root_name);
// The number (from 1) of the line where the definition of a class or function begins: the source
// inspection's own answer for the object it unwraps (a decorated function's own line, in its own
// file), without reading the block that follows. Inside a WalkScope each source file is read and
// parsed once.
py::object source_line(py::handle obj);

// The first line of every class statement of a module, by qualified name: the line the source
// inspection gives for the class (its first decorator's when decorated; the first statement of a
// name defined twice). indexwrite.source.cpp.
using ClassLines = std::unordered_map<std::string, long>;
// Adds the class statements of the source text `text` (UTF-8) to `table`; false, with `table` as
// it was, for a text that nests formatted strings deeper than the parser takes.
bool scan_class_lines(std::string_view text, ClassLines &table);
// The text of the source file at `path` as the inspection reads it, when that is the file's bytes:
// a regular file of UTF-8 text (a coding comment, if any, naming UTF-8; a leading byte-order
// mark taken off). False, with no error set, for anything else.
bool read_utf8_source(const std::string &path, std::string &out);

struct WalkCache;
// The lines and link paths of the source files a walk meets, kept while the scope lives: the
// outermost scope of a thread's walk makes them (`join`: a scope inside another uses the outer
// one's), and the walk ends with it, so a file changed between two builds is read again.
class WalkScope {
public:
    explicit WalkScope(bool join);
    ~WalkScope();
    WalkScope(const WalkScope &) = delete;
    WalkScope &operator=(const WalkScope &) = delete;

private:
    WalkCache *previous_;
    WalkCache *cache_ = nullptr;
};
// A mapping level of the index; a non-mapping where one is needed is a clash of names, of the
// record of `what` followed by the repr of `named` ("the command 'show x'").
py::object level_of(py::handle level, py::handle key, const char *what, py::handle named);
// "Learning '<name>'" on the module's logger.
void learning(py::handle name);

using pn::then_close;

// What the builders of the plug-in libraries (MakeParsers, MakeApis, MakeOps) share.
// __init__(self, datafile): the datafile's document, and an output holding the list of tokens (each
// class's own `__init__` body calls it).
py::object init_from_datafile(pn::Call &c);
// The module of the file `item` below the library's `module_loc`, imported below its root package.
py::object import_item(py::handle self, py::handle item);
// The one rule on what a walk of a library takes from the directory `item`, in name order: each
// sub-directory whose name is not in `ignore_dir` goes to `directory` (its name and path), each
// module file (a name ending in ".py" with something before the dot) whose name is not in
// `ignore_file` to `module` (its path); anything else is passed over.
void each_library_entry(py::handle item, py::handle ignore_dir, py::handle ignore_file,
                        const std::function<void(py::handle name, py::object path)> &directory,
                        const std::function<void(py::object path)> &module);
// `_recursive_find(item, token)`: the directory `item` in name order; every module file goes to the
// method `add` with the token list, a sub-directory is walked with its name added to the list when
// it is a token (every one when `every_dir_a_token`, else those `_is_abstract_dir` names). `what`
// ends the RecursionError message ("while walking ...").
py::object walk_tree(pn::Call &c, const char *add, const char *what, bool every_dir_a_token);
// Whether the loaded build datafile names root directories; anything but a mapping (an empty
// file loads as None) is a TypeError.
bool has_root_directories(py::handle datafile);
// `make(self)`: every root directory of the datafile walked into `output`, with `package` set to
// the root package when `with_package`. False when the datafile names no root directories. A root
// that `share_out(self, top)` builds is not walked again.
bool walk_roots(pn::Call &c, bool with_package, bool (*share_out)(py::handle self, py::handle top) = nullptr);
// The parser walk of the root directory `top` shared out over worker processes
// (indexwrite.workers.cpp): true when it made the records, false when the walk is to make them.
bool share_out(py::handle self, py::handle top);
// The parser builder class, whose own hooks the workers may run.
void register_share_out(py::handle cls);
// The link to `line` of the module `mod`'s file in the checkout `checkout` of the current root.
py::object module_link(py::handle self, py::handle mod, const char *checkout, py::handle line,
                       py::handle record);

// `_expand(self, name)`, which MakeApis, MakeOps and MakeTriggersVerifications share: each class's
// own body calls it.
py::object expand(pn::Call &c);

void register_MakeParsers(py::module_ m);
void register_MakeApis(py::module_ m);
void register_MakeClean(py::module_ m);
void register_MakeOps(py::module_ m);
void register_MakeModels(py::module_ m);
void register_MakeTriggersVerifications(py::module_ m);

}  // namespace pelorin::json::indexwrite
