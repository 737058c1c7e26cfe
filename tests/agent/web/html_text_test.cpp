/*
 * Pins the exact text that html_to_text makes of small pages, then feeds it a large malformed one.
 * The checks share no state, so they can run in any order.
 */
#include "agent/tools/web/html_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavra::agent::web {
namespace {

TEST(HtmlText, GoldenPage)
{
    const std::string page = "<head><title>T</title></head><p>Один&nbsp;два</p>\n<!-- c <p>скрыто</p> -->\n"
                             "<script>x = '<p>нет</p>';</script >"
                             "<div>a<br>b<BR/>c</div>&amp;lt;x&amp;gt; &lt;y&gt; &quot;q&quot; &#39;s&apos;\n"
                             "<p>\u00a0\t \n\u00a0\n\n  хвост\t\t конец </p>";
    // Entities are decoded once: &amp;lt; ends as the text &lt;, while &lt; becomes a real
    // bracket.
    EXPECT_EQ(html_to_text(page), "Один два\na\nb\nc\n&lt;x&gt; <y> \"q\" 's'\nхвост конец");
}

TEST(HtmlText, HiddenBlocksEndAtAnyHiddenClosingTag)
{
    // The closing tag need not match the opening one, and may carry blanks, in any letter case.
    EXPECT_EQ(html_to_text("до<SVG width=1><g>x</g></ svg\u3000>после"), "до после");
    EXPECT_EQ(html_to_text("до<style>a</script>после"), "до после");
    EXPECT_EQ(html_to_text("<li>один</li><li>два</li ><h2>три</H2>"), "один\nдва\nтри");
}

TEST(HtmlText, HostilePageConvertsWithoutCrash)
{
    // After the closed paragraph nothing is closed again. The result must stay above 1 MiB, so
    // text after an unclosed tag or comment is kept, not swallowed.
    std::string page = "<p>начало</p>";
    for (int i = 0; i < 10000; ++i)
        page += "<script>";
    page += "<!-- ";
    page += "<div ";
    page.append(1 << 20, 'x');
    while (page.size() < (2u << 20))
        page += "<a href=\"y\" <b ";
    const std::string text = html_to_text(page);
    EXPECT_TRUE(text.starts_with("начало\n")) << text.substr(0, 80);
    EXPECT_GT(text.size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace kavra::agent::web
