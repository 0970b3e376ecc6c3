# quorvel_add_driver_check(NAME name LIBRARY target-or-file [CHECKS check...] [SECONDS s]
#                          [ENVIRONMENT VAR=value...])
#
# Adds one CTest test per check, NAME_CHECK, each running `quorvel-probe check CHECK` (the checks
# named, every check of the installed probe unless given; each card given SECONDS to interrupt,
# 5 unless given) on libMIRDAX.so, with the settings of ENVIRONMENT. The tests carry the label
# NAME, so `ctest -L NAME` runs them all. LIBRARY is a target that builds libMIRDAX.so (by its
# name, OUTPUT_NAME or LIBRARY_OUTPUT_NAME), an imported library whose file is libMIRDAX.so, or
# the path of that file (relative to the calling folder), built or not yet. The probe finds the
# library as the window does, by the loader's search with the library's folder first in
# LD_LIBRARY_PATH. A test fails when its check fails or the library cannot be loaded.
#
# Everything is checked as the project is configured: the arguments, the library's file name,
# and each check's name against the installed probe's own list.
#
# quorvel_add_driver_soak(), below, adds a soak test that fails on timing thresholds.
if(CMAKE_VERSION VERSION_LESS 3.22)
    message(FATAL_ERROR "quorvel_add_driver_check needs CMake 3.22 or later")
endif()

# This file alone, without find_package(QuorvelDriver), imports the probe itself.
if(NOT TARGET Quorvel::probe)
    include("${CMAKE_CURRENT_LIST_DIR}/QuorvelDriverImport.cmake")
    _quorvel_driver_import(probe _quorvel_probe_found _quorvel_probe_message)
    # For the function's refusal, wherever it is called.
    set_property(GLOBAL PROPERTY _QUORVEL_PROBE_MISSING "${_quorvel_probe_message}")
    unset(_quorvel_probe_found)
    unset(_quorvel_probe_message)
endif()

# The probe's file, as its imported target names it for any configuration.
function(_quorvel_probe_file result)
    set(locations)
    get_target_property(configurations Quorvel::probe IMPORTED_CONFIGURATIONS)
    foreach(configuration IN LISTS configurations)
        get_target_property(location Quorvel::probe IMPORTED_LOCATION_${configuration})
        list(APPEND locations "${location}")
    endforeach()
    get_target_property(location Quorvel::probe IMPORTED_LOCATION)
    list(APPEND locations "${location}")
    foreach(location IN LISTS locations)
        if(location AND EXISTS "${location}")
            set(${result} "${location}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${result} "" PARENT_SCOPE)
endfunction()

# TEXT as a list of its lines, each semicolon made a comma.
function(_quorvel_lines result text)
    string(REPLACE ";" "," text "${text}")
    string(REPLACE "\n" ";" text "${text}")
    set(${result} "${text}" PARENT_SCOPE)
endfunction()

# The names of the installed probe's checks, read once per configuration run from the probe
# itself, so that a probe with more checks gets a test for each. `check --list` prints one name a
# line; a probe without it lists them in its help, under "Checks:".
function(_quorvel_probe_checks result)
    get_property(known GLOBAL PROPERTY _QUORVEL_PROBE_CHECKS SET)
    if(known)
        get_property(checks GLOBAL PROPERTY _QUORVEL_PROBE_CHECKS)
        set(${result} "${checks}" PARENT_SCOPE)
        return()
    endif()
    _quorvel_probe_file(probe)
    if(NOT probe)
        message(FATAL_ERROR "quorvel_add_driver_check: the imported Quorvel::probe names no "
                            "file that exists")
    endif()
    set(checks)
    execute_process(COMMAND "${probe}" check --list RESULT_VARIABLE status OUTPUT_VARIABLE listed
                    ERROR_QUIET TIMEOUT 60)
    if(status EQUAL 0)
        _quorvel_lines(lines "${listed}")
        foreach(line IN LISTS lines)
            if(line MATCHES "^ *([a-z0-9-]+)")
                list(APPEND checks "${CMAKE_MATCH_1}")
            endif()
        endforeach()
    else()
        execute_process(COMMAND "${probe}" --help RESULT_VARIABLE status OUTPUT_VARIABLE help
                        ERROR_VARIABLE help_error TIMEOUT 60)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "quorvel_add_driver_check: '${probe} --help' failed (${status}): "
                                "${help_error}")
        endif()
        if(help MATCHES "\nChecks:\n(.*)")
            _quorvel_lines(lines "${CMAKE_MATCH_1}")
            foreach(line IN LISTS lines)
                if(line MATCHES "^  ([a-z0-9-]+) ")
                    list(APPEND checks "${CMAKE_MATCH_1}")
                elseif(NOT line MATCHES "^    ")
                    break()
                endif()
            endforeach()
        endif()
    endif()
    if(NOT checks)
        message(FATAL_ERROR "quorvel_add_driver_check: ${probe} lists no checks")
    endif()
    set_property(GLOBAL PROPERTY _QUORVEL_PROBE_CHECKS "${checks}")
    set(${result} "${checks}" PARENT_SCOPE)
endfunction()

# Refuses a library target whose file is not libMIRDAX.so, the one name the window loads. Called
# at the end of the folder that made the test, so that the target's properties are all set; a
# name made by a generator expression is known only as the build is generated, and is taken.
function(_quorvel_check_library_file_name target)
    get_target_property(type "${target}" TYPE)
    get_target_property(imported "${target}" IMPORTED)
    set(configurations ${CMAKE_CONFIGURATION_TYPES} ${CMAKE_BUILD_TYPE})
    set(names)
    if(imported)
        set(properties IMPORTED_LOCATION)
        get_target_property(imported_configurations "${target}" IMPORTED_CONFIGURATIONS)
        foreach(configuration IN LISTS imported_configurations)
            list(APPEND properties IMPORTED_LOCATION_${configuration})
        endforeach()
        foreach(property IN LISTS properties)
            get_target_property(location "${target}" ${property})
            if(location)
                get_filename_component(name "${location}" NAME)
                list(APPEND names "${name}")
            endif()
        endforeach()
        if(NOT names)
            message(FATAL_ERROR "quorvel_add_driver_check: the imported ${target} has no "
                                "IMPORTED_LOCATION, so no file to check")
        endif()
    else()
        # As CMake names the file: the first name property set, else the target's own name,
        # between the prefix and the suffix of the library's kind.
        if(type STREQUAL "MODULE_LIBRARY")
            set(kind SHARED_MODULE)
        else()
            set(kind SHARED_LIBRARY)
        endif()
        list(REMOVE_DUPLICATES configurations)
        if(NOT configurations)
            set(configurations "<none>")
        endif()
        foreach(configuration IN LISTS configurations)
            string(TOUPPER "${configuration}" suffix)
            set(base "${target}")
            set(candidates LIBRARY_OUTPUT_NAME OUTPUT_NAME)
            if(NOT configuration STREQUAL "<none>")
                set(candidates LIBRARY_OUTPUT_NAME_${suffix} LIBRARY_OUTPUT_NAME
                               OUTPUT_NAME_${suffix} OUTPUT_NAME)
            endif()
            foreach(property IN LISTS candidates)
                get_target_property(value "${target}" ${property})
                if(value)
                    set(base "${value}")
                    break()
                endif()
            endforeach()
            set(prefix "${CMAKE_${kind}_PREFIX}")
            get_target_property(value "${target}" PREFIX)
            if(NOT value STREQUAL "value-NOTFOUND")
                set(prefix "${value}")
            endif()
            set(file_suffix "${CMAKE_${kind}_SUFFIX}")
            get_target_property(value "${target}" SUFFIX)
            if(NOT value STREQUAL "value-NOTFOUND")
                set(file_suffix "${value}")
            endif()
            list(APPEND names "${prefix}${base}${file_suffix}")
        endforeach()
    endif()
    foreach(name IN LISTS names)
        if(NOT name STREQUAL "libMIRDAX.so" AND NOT name MATCHES "\\$<")
            message(FATAL_ERROR "quorvel_add_driver_check: ${target} builds ${name}; the driver "
                                "library must be libMIRDAX.so (OUTPUT_NAME MIRDAX)")
        endif()
    endforeach()
endfunction()

# The folder of the driver library LIBRARY (a target, or the path of its file) in DIR_VARIABLE
# and its file in FILE_VARIABLE, refused with CALLER's name unless it is a shared library named
# libMIRDAX.so.
function(_quorvel_driver_library caller library dir_variable file_variable)
    # The library: a target, or a path to its file.
    if(NOT DEFINED library OR library STREQUAL "")
        message(FATAL_ERROR "${caller}: LIBRARY is missing: a library target or "
                            "the path of libMIRDAX.so")
    endif()
    if(TARGET "${library}")
        get_target_property(type "${library}" TYPE)
        get_target_property(imported "${library}" IMPORTED)
        if(NOT type MATCHES "^(SHARED|MODULE)_LIBRARY$" AND NOT (imported AND type STREQUAL
                                                                              "UNKNOWN_LIBRARY"))
            message(FATAL_ERROR "${caller}: ${library} is a ${type}, not a shared library")
        endif()
        cmake_language(EVAL CODE "
            cmake_language(DEFER CALL _quorvel_check_library_file_name [[${library}]])")
        set(library_dir "$<TARGET_FILE_DIR:${library}>")
        set(library_file "$<TARGET_FILE:${library}>")
    else()
        get_filename_component(library_file "${library}" ABSOLUTE BASE_DIR
                               "${CMAKE_CURRENT_SOURCE_DIR}")
        get_filename_component(name "${library_file}" NAME)
        if(NOT name STREQUAL "libMIRDAX.so")
            message(FATAL_ERROR "${caller}: LIBRARY '${library}' is neither a "
                                "target nor the path of a file named libMIRDAX.so")
        endif()
        get_filename_component(library_dir "${library_file}" DIRECTORY)
    endif()

    set(${dir_variable} "${library_dir}" PARENT_SCOPE)
    set(${file_variable} "${library_file}" PARENT_SCOPE)
endfunction()

# SECONDS (5 when empty) as whole milliseconds in RESULT, refused with CALLER's name unless the
# probe takes it.
function(_quorvel_wait_ms caller seconds result)
    # The wait: what the probe takes, 0.001 s to 1,000,000 s, read as whole milliseconds.
    set(wait_ms 5000)
    if(NOT seconds STREQUAL "")
        if(NOT seconds MATCHES "^\\.?$" AND seconds MATCHES "^([0-9]*)(\\.([0-9]*))?$")
            set(whole "${CMAKE_MATCH_1}")
            string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 thousandths)
            string(REGEX REPLACE "^0+([0-9])" "\\1" whole "0${whole}")
            string(REGEX REPLACE "^0+([0-9])" "\\1" thousandths "${thousandths}")
            string(LENGTH "${whole}" digits)
            if(digits LESS 8)
                math(EXPR wait_ms "${whole} * 1000 + ${thousandths}")
            else()
                set(wait_ms -1)
            endif()
        else()
            set(wait_ms -1)
        endif()
        if(wait_ms LESS 1 OR wait_ms GREATER 1000000000)
            message(FATAL_ERROR "${caller}: SECONDS takes a number of seconds "
                                "from 0.001 to 1000000, not '${seconds}'")
        endif()
    endif()

    set(${result} "${wait_ms}" PARENT_SCOPE)
endfunction()

function(quorvel_add_driver_check)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;LIBRARY;SECONDS" "CHECKS;ENVIRONMENT")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "quorvel_add_driver_check: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_NAME)
        message(FATAL_ERROR "quorvel_add_driver_check: NAME is missing")
    endif()
    if(NOT TARGET Quorvel::probe)
        get_property(missing GLOBAL PROPERTY _QUORVEL_PROBE_MISSING)
        message(FATAL_ERROR "quorvel_add_driver_check: ${missing}")
    endif()

    _quorvel_driver_library(quorvel_add_driver_check "${arg_LIBRARY}" library_dir library_file)
    _quorvel_wait_ms(quorvel_add_driver_check "${arg_SECONDS}" wait_ms)
    set(seconds_arguments)
    if(DEFINED arg_SECONDS)
        set(seconds_arguments --seconds "${arg_SECONDS}")
    endif()

    _quorvel_probe_checks(known_checks)
    set(checks ${arg_CHECKS})
    if(NOT checks)
        set(checks ${known_checks})
    endif()
    list(REMOVE_DUPLICATES checks)
    foreach(check IN LISTS checks)
        if(NOT check IN_LIST known_checks)
            string(REPLACE ";" ", " names "${known_checks}")
            message(FATAL_ERROR "quorvel_add_driver_check: no check named '${check}'; the "
                                "installed probe's checks are: ${names}")
        endif()
    endforeach()

    # A check may take three card waits and five seconds (quorvel-probe(1)), and the process's
    # start and end.
    math(EXPR timeout "3 * (${wait_ms} / 1000 + 1) + 5 + 30")
    foreach(check IN LISTS checks)
        set(test "${arg_NAME}_${check}")
        add_test(NAME "${test}" COMMAND Quorvel::probe check "${check}" ${seconds_arguments}
                                        --library "${library_file}")
        set_tests_properties(
            "${test}"
            PROPERTIES LABELS "${arg_NAME}" TIMEOUT ${timeout} ENVIRONMENT "${arg_ENVIRONMENT}"
                       ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${library_dir}")
    endforeach()
endfunction()

# quorvel_add_driver_soak(NAME name LIBRARY target-or-file SECONDS s [CARDS card[:ppis]...]
#                         [EXPECT_PERIOD ms[+-tol] | EXPECT_RATE hz[+-percent]] [MAX_GAP ms]
#                         [MAX_MISSED n] [ENVIRONMENT VAR=value...])
#
# Adds the CTest test NAME: a soak of SECONDS running `quorvel-probe watch` on CARDS (card 0
# unless given) with the timing thresholds given, which fails when one is broken; the probe
# prints each subscription's figures and a FAIL line naming the subscription, the figure and
# when. LIBRARY and ENVIRONMENT are as for quorvel_add_driver_check.
function(quorvel_add_driver_soak)
    cmake_parse_arguments(
        PARSE_ARGV 0 arg "" "NAME;LIBRARY;SECONDS;EXPECT_PERIOD;EXPECT_RATE;MAX_GAP;MAX_MISSED"
        "CARDS;ENVIRONMENT")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "quorvel_add_driver_soak: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    foreach(required IN ITEMS NAME SECONDS)
        if(NOT DEFINED arg_${required} OR arg_${required} STREQUAL "")
            message(FATAL_ERROR "quorvel_add_driver_soak: ${required} is missing")
        endif()
    endforeach()
    if(NOT TARGET Quorvel::probe)
        get_property(missing GLOBAL PROPERTY _QUORVEL_PROBE_MISSING)
        message(FATAL_ERROR "quorvel_add_driver_soak: ${missing}")
    endif()
    _quorvel_driver_library(quorvel_add_driver_soak "${arg_LIBRARY}" library_dir library_file)
    _quorvel_wait_ms(quorvel_add_driver_soak "${arg_SECONDS}" wait_ms)
    set(cards ${arg_CARDS})
    if(NOT cards)
        set(cards 0)
    endif()
    set(thresholds)
    foreach(option IN ITEMS EXPECT_PERIOD EXPECT_RATE MAX_GAP MAX_MISSED)
        if(DEFINED arg_${option})
            string(TOLOWER "${option}" flag)
            string(REPLACE "_" "-" flag "${flag}")
            list(APPEND thresholds "--${flag}" "${arg_${option}}")
        endif()
    endforeach()
    # The soak, and the library's load and unload.
    math(EXPR timeout "${wait_ms} / 1000 + 60")
    add_test(NAME "${arg_NAME}" COMMAND Quorvel::probe watch --seconds "${arg_SECONDS}" --summary
                                        ${thresholds} --library "${library_file}" -- ${cards})
    set_tests_properties(
        "${arg_NAME}"
        PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "${arg_ENVIRONMENT}" ENVIRONMENT_MODIFICATION
                   "LD_LIBRARY_PATH=path_list_prepend:${library_dir}")
endfunction()
