# Hardening of every target of the project, as a distribution builds it: checked buffer functions
# where the compiler optimises, and a run-time relocation table that is read-only once loaded.
#
# Under AddressSanitizer (and so in the fuzz builds) the checked variants stay off: the fortified
# calls reach functions that the sanitizer does not watch, so it would see less of the program.
if(NOT QUORVEL_SANITIZE MATCHES "address" AND NOT QUORVEL_FUZZ)
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
