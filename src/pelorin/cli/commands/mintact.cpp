// pelorin.cli.commands.mintact: `pelorin create trigger`, a trigger project from its template.
#include <pelorin/native/native.hpp>

#include "mint.hpp"

namespace mint = pelorin::cli::commands::mint;

namespace {

// Describes one create subcommand purely as data: its names, its help texts and three values, each
// with an option, a prompt and a kind of identifier. The shared mint code does the work: MODULE is
// built from SPEC, and the module's init body hands it to mint::init_module.
const mint::Spec SPEC{
    "pelorin.cli.commands.mintact",
    "Mintact",
    "trigger",
    "create a new Pelorin trigger from template",
    "\n    create a Pelorin trigger from cookiecutter template, located at:\n    %s\n    ",
    "\n    Creates a new Pelorin trigger from cookiecutter template\n    ",
    "trigger",
    {
        {"--trigger-name", "trigger_name", "name of trigger to be generated", "Trigger Name: ", false,
         "trigger_name", "trigger name", mint::Ident::class_name},
        {"--action", "action", "action the trigger will perform",
         "Action the trigger will perform (ex. Add): ", false, "action", "action", mint::Ident::method_name},
        {"--undo-action", "undo_action", "undo action the trigger will perform",
         "Undo action the trigger will perform (ex. Remove): ", false, "undo_action", "undo action",
         mint::Ident::method_name},
    },
    {"prerequisites"},
    "pelorin.harness.base",
    "Trigger",
};

// Keep this below SPEC: objects at namespace scope in one file are initialised in order of
// definition, so SPEC is complete when passed here.
mint::Module MODULE(SPEC);

}  // namespace

PN_MODULE(mintact, m) {
    m.doc() = "The create subcommand 'trigger': a trigger project from its template.";
    mint::init_module(MODULE, m);
}
