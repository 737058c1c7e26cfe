// Sanitizer settings of the live window tests, built into their program so that every way of
// running it (ctest, xvfb-run by hand) gets them.

#ifndef KAVRA_TEST_SOURCE_DIR
#define KAVRA_TEST_SOURCE_DIR "tests"
#endif

extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:suppressions=" KAVRA_TEST_SOURCE_DIR "/support/webkit_ubsan.supp";
}
