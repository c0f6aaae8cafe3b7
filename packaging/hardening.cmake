# The hardened release build: every object of a Release build, the agent's
# libraries and the compiled-in resources included, gets the protections a
# distribution expects of a shipped program. Included before any target is
# made, so the compile options reach them all.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(pelmor_release "$<CONFIG:Release>")
add_compile_options(
  "$<${pelmor_release}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
  "$<${pelmor_release}:-fstack-protector-strong>"
  "$<${pelmor_release}:-fstack-clash-protection>"
  "$<${pelmor_release}:-fcf-protection>")
add_link_options("$<${pelmor_release}:LINKER:-z,relro,-z,now>")
# The linker marks a program as built for control-flow enforcement (IBT and
# shadow stack) only when every input is marked. All our code is built with
# -fcf-protection, but Debian 12's C library start files (Scrt1.o, crti.o,
# crtn.o) carry no mark, so the mark is set explicitly. Their code is plain
# calls and returns, fit for a shadow stack; Linux has no indirect-branch
# tracking for programs, and Debian 12's own C library, being unmarked,
# never turns the enforcement on.
add_link_options("$<${pelmor_release}:LINKER:-z,ibt,-z,shstk>")
unset(pelmor_release)
