// pelorin.cli.commands.mintread: `pelorin create parser`, a parser project from its template.
#include <pelorin/native/native.hpp>

#include "mint.hpp"

namespace mint = pelorin::cli::commands::mint;

namespace {

// Supplies the data for one create subcommand and leaves the work to the shared mint code, which
// receives it through MODULE. Of its two values, the name is marked as a class name while the OS
// carries Ident::none.
const mint::Spec SPEC{
    "pelorin.cli.commands.mintread",
    "Mintread",
    "parser",
    "create a new Pelorin parser from template",
    "\n    create a Pelorin parser from cookiecutter template, located at:\n    %s\n    ",
    "\n    Creates a new Pelorin parser from cookiecutter template\n    ",
    "parser",
    {
        {"--parser-name", "parser_name", "name of parser to be generated", "Parser Name: ", false,
         "parser_name", "parser name", mint::Ident::class_name},
        {"--os", "os", "Quarvel OS for the parser", "Quarvel OS for the parser [TARN/FJORD/CIRQUE/MORAINE]: ",
         true, "quarvel_OS", "OS", mint::Ident::none},
    },
    {},
    nullptr,
    nullptr,
};

// The unnamed namespace gives SPEC and MODULE internal linkage, so sibling commands can use the
// same two names without clashing at link time.
mint::Module MODULE(SPEC);

}  // namespace

PN_MODULE(mintread, m) {
    m.doc() = "The create subcommand 'parser': a parser project from its template.";
    mint::init_module(MODULE, m);
}
