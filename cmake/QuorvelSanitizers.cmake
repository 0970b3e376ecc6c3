# QUORVEL_SANITIZE=address,undefined or thread instruments every target of the project.
set(QUORVEL_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread)")
if(QUORVEL_SANITIZE)
    add_compile_options(-fsanitize=${QUORVEL_SANITIZE} -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${QUORVEL_SANITIZE})
endif()
