# Hardening of everything this project compiles and links, the set Debian builds its own
# packages with (dpkg-buildflags, hardening=+all) and lintian checks in the shipped binaries:
#   stack protector      -fstack-protector-strong
#   fortified libc calls -D_FORTIFY_SOURCE=2; it needs optimisation, so not in Debug builds
#                        (glibc warns, and warnings are errors) and not under the sanitizers,
#                        which replace the same calls with checked ones of their own
#   PIE                  position-independent executables: oska_executable() asks for them
#                        (CMP0083 with check_pie_supported adds -pie when linking); the
#                        libraries are position-independent already (oska_library())
#   RELRO, BIND_NOW      -z relro -z now: every symbol is bound at start and the relocation
#                        table is read-only from then on
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong)
if(NOT OSKA_SANITIZE AND NOT OSKA_SANITIZE_THREAD)
  # -U first: a toolchain that defines its own level would otherwise warn of a redefinition.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
                      "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
