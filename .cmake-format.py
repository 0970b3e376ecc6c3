# The layout of the CMake files, checked by scripts/check-format: 100 columns and 4 blanks, as the
# C++ code; arguments fill a line before they wrap, rather than one a line.
with section("parse"):
    additional_commands = {
        "quorvel_add_qt_test": {
            "pargs": 1,
            "flags": ["NO_TEST", "THREADED"],
            "kwargs": {"SOURCES": "*", "LIBRARIES": "*"},
        },
        "quorvel_add_driver_check": {
            "kwargs": {"NAME": 1, "LIBRARY": 1, "SECONDS": 1, "CHECKS": "*", "ENVIRONMENT": "*"},
        },
        "quorvel_add_driver_soak": {
            "kwargs": {
                "NAME": 1, "LIBRARY": 1, "SECONDS": 1, "EXPECT_PERIOD": 1, "EXPECT_RATE": 1,
                "MAX_GAP": 1, "MAX_MISSED": 1, "CARDS": "*", "ENVIRONMENT": "*",
            },
        },
        "quorvel_add_manual_page": {"pargs": 1, "kwargs": {"COMPONENT": 1}},
        "quorvel_add_window_test": {"pargs": 2},
    }

with section("format"):
    line_width = 100
    tab_size = 4
    max_subgroups_hwrap = 100
    max_pargs_hwrap = 100
    max_rows_cmdline = 100
    dangle_parens = False
    command_case = "unchanged"
    keyword_case = "unchanged"

with section("markup"):
    enable_markup = False
