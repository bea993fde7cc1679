# The hardening Debian builds its packages with, taken from dpkg-buildflags (all of its hardening
# features on): the stack protector, fortified libc calls, format-string errors and, on x86, the
# control-flow protection that newer dpkg adds there (the executable's relro and immediate
# binding, the rest of dpkg's LDFLAGS, are set on it in CMakeLists.txt). Only the hardening flags are taken: the optimisation, debug and path-map
# flags stay the build type's, so the compiler cache serves every build of the tree alike.
#
# Every object of an optimised build gets them (a control-flow note counts only when all objects
# of a program carry it); not a sanitizer build, and not an unoptimised one, where glibc's
# fortification has nothing to work with and says so.
option(PARLIX_HARDEN "Build with the distribution's hardening flags (dpkg-buildflags)" ON)
if(NOT PARLIX_HARDEN OR PARLIX_SANITIZE)
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) gives the hardening flags; "
                      "install it or configure with -DPARLIX_HARDEN=OFF")
endif()

function(parlix_buildflags kind out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${DPKG_BUILDFLAGS} --get ${kind}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags INCLUDE REGEX
       "^(-fstack-protector.*|-fstack-clash-protection|-fcf-protection.*|-mbranch-protection=.*|-Wformat.*|-Werror=format-security|-D_FORTIFY_SOURCE=.*)$")
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

parlix_buildflags(CPPFLAGS parlix_harden_cpp)
parlix_buildflags(CXXFLAGS parlix_harden_cxx)
set(parlix_harden_compile ${parlix_harden_cpp} ${parlix_harden_cxx})
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$" AND NOT parlix_harden_compile MATCHES "-fcf-protection")
  list(APPEND parlix_harden_compile -fcf-protection)
endif()
list(REMOVE_DUPLICATES parlix_harden_compile)
message(STATUS "Hardening: ${parlix_harden_compile}")

add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${parlix_harden_compile}>")
