// Prints the site address that start-up would use, in a program linked like the one users run
// (the test-only switches off), and fails when it is not the product's own: KAVRA_SITE must
// not change it.
#include <cstdio>

#include "site/api.hpp"

int main()
{
    const std::string site = kavra::site::configured_site_address();
    std::printf("%s\n", site.c_str());
    return site == kavra::site::default_site_address ? 0 : 1;
}
