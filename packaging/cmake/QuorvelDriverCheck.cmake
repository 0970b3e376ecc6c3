# quorvel_add_driver_check(NAME test LIBRARY target [CHECKS name...] [SECONDS s]
#                          [ENVIRONMENT VAR=value...])
#
# Adds the CTest test NAME, which runs `quorvel-probe check` (the checks named, all unless given,
# each card given SECONDS to interrupt, 5 unless given) on the libMIRDAX.so that the shared library
# target LIBRARY builds, with the settings of ENVIRONMENT. The probe finds the library as the
# window does, by the loader's search with the target's folder first. The test fails when a check
# fails or the library cannot be loaded.
# The test's LD_LIBRARY_PATH is put in front of the one it is run with.
if(CMAKE_VERSION VERSION_LESS 3.22)
    message(FATAL_ERROR "quorvel_add_driver_check needs CMake 3.22 or later")
endif()

function(quorvel_add_driver_check)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;LIBRARY;SECONDS" "CHECKS;ENVIRONMENT")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "quorvel_add_driver_check: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_NAME)
        message(FATAL_ERROR "quorvel_add_driver_check: NAME is missing")
    endif()
    if(NOT arg_LIBRARY OR NOT TARGET "${arg_LIBRARY}")
        message(FATAL_ERROR "quorvel_add_driver_check: LIBRARY must name a library target")
    endif()
    get_target_property(type "${arg_LIBRARY}" TYPE)
    if(NOT type MATCHES "^(SHARED|MODULE)_LIBRARY$")
        message(FATAL_ERROR
            "quorvel_add_driver_check: ${arg_LIBRARY} is a ${type}, not a shared library")
    endif()
    # The program and the probe load libMIRDAX.so by that name only.
    get_target_property(output_name "${arg_LIBRARY}" OUTPUT_NAME)
    if(NOT output_name)
        set(output_name "${arg_LIBRARY}")
    endif()
    if(NOT output_name STREQUAL "MIRDAX")
        message(FATAL_ERROR "quorvel_add_driver_check: ${arg_LIBRARY} builds lib${output_name}.so; "
                            "the driver library must be libMIRDAX.so (OUTPUT_NAME MIRDAX)")
    endif()

    set(command check ${arg_CHECKS})
    set(seconds 5)
    if(DEFINED arg_SECONDS)
        if(NOT arg_SECONDS MATCHES "^([0-9]+\\.?[0-9]*|\\.[0-9]+)$")
            message(FATAL_ERROR
                "quorvel_add_driver_check: SECONDS takes a number above 0, not '${arg_SECONDS}'")
        endif()
        set(seconds ${arg_SECONDS})
        list(APPEND command --seconds ${arg_SECONDS})
    endif()
    add_test(NAME "${arg_NAME}" COMMAND Quorvel::probe ${command})

    # Each check may take three card waits and five seconds (quorvel-probe(1)); nine checks.
    list(LENGTH arg_CHECKS count)
    if(count EQUAL 0)
        set(count 9)
    endif()
    string(REGEX REPLACE "\\..*$" "" whole_seconds "${seconds}")
    if(whole_seconds STREQUAL "")
        set(whole_seconds 0)
    endif()
    math(EXPR timeout "${count} * (3 * (${whole_seconds} + 1) + 5) + 30")
    set_tests_properties("${arg_NAME}" PROPERTIES
        TIMEOUT ${timeout}
        ENVIRONMENT "${arg_ENVIRONMENT}"
        ENVIRONMENT_MODIFICATION
            "LD_LIBRARY_PATH=path_list_prepend:$<TARGET_FILE_DIR:${arg_LIBRARY}>")
endfunction()
