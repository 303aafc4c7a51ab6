"""pelorin.textmine: show-output checkers and fillers over the parser-generator core."""

from ._textmine import (  # noqa: F401
    CmdCache,
    Device,
    extend,
    extend_markup,
    get_os_type,
    oper_check,
    oper_fill,
    oper_fill_tabular,
    showCmdCache,
)
