# The hardening that Debian gives its services, for every build without sanitizers (the
# RelWithDebInfo and Release builds that users run and the package is made from); the
# sanitizer and fuzz builds bring checks of their own and stay as they are.
#
# - stack protector on every function with arrays or address-taken locals;
# - fortified libc calls (the __*_chk variants: copies checked against the object's size),
#   level 3 where compiler and C library can size objects at run time, else level 2; only
#   with optimisation, which it needs (a Debug build leaves it out);
# - format strings that are not literals are errors;
# - relocations read-only after start-up and every symbol bound at start (no lazy binding
#   through a writable table);
# - position-independent executable: the compiler's default, as before.
#
# tests/install_test.sh checks the result on the installed executable and the package.

include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#include <cstdio>
#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34) || !defined(__has_builtin)
#error "no run-time object sizes"
#elif !__has_builtin(__builtin_dynamic_object_size)
#error "no run-time object sizes"
#endif
int main() { return 0; }
]] DUROVOVIRIV_FORTIFY_3)
if(DUROVOVIRIV_FORTIFY_3)
    set(fortify_level 3)
else()
    set(fortify_level 2)
endif()

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
    # Replaces a level the compiler may define by default.
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
    "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${fortify_level}>")
add_link_options(LINKER:-z,relro,-z,now)
