// Sanitizer settings of the desktop program in a sanitized (test) build. WebKit and
// JavaScriptCore, built without our sanitizers, release their shared pointers through the
// libstdc++ helpers this program exports; the type check then meets their objects, whose vtables
// it cannot read, and would end the program. The suppressions file names that one check.

extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:suppressions=" KAVRA_UBSAN_SUPPRESSIONS;
}
