"""Parser plug-in library: show-command parsers per operating system (moraine, linux) and their index parsers.json."""
