# quorvel_add_manual_page(SOURCE [COMPONENT package]): a manual page of the package quorvel, or of
# the one named. SOURCE (relative to the calling folder) is named NAME.SECTION.in; its @VARIABLE@
# placeholders are filled in as the build is configured, giving NAME.SECTION in the calling
# folder's build folder (`man -l` reads it there), which is installed compressed, as Debian wants
# it, in share/man/manSECTION.
function(quorvel_add_manual_page source)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
    if(NOT arg_COMPONENT)
        set(arg_COMPONENT quorvel)
    endif()
    get_filename_component(page ${source} NAME_WLE)
    string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
    if(section STREQUAL page)
        message(FATAL_ERROR "quorvel_add_manual_page: ${source} is not named NAME.SECTION.in")
    endif()
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${page})
    configure_file(${source} ${output} @ONLY)
    quorvel_add_compressed(${output} ${output}.gz)
    install(FILES ${output}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${arg_COMPONENT})
endfunction()

# quorvel_add_compressed(INPUT OUTPUT): OUTPUT is INPUT compressed with gzip at build time, without
# the name and time stamp that would make every build's package differ.
function(quorvel_add_compressed input output)
    get_filename_component(name ${output} NAME)
    add_custom_command(
        OUTPUT ${output} COMMAND sh -c "gzip -9 -n -c \"$1\" >\"$2\"" sh ${input} ${output}
        DEPENDS ${input} COMMENT "Compressing ${name}" VERBATIM)
    string(MAKE_C_IDENTIFIER "quorvel_compressed_${name}" target)
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
