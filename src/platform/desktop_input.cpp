/*
 * Picks, from outputs already listed, the rectangle whose corner `to_root` adds to screen points.
 */
#include "platform/desktop_input.hpp"

namespace kavra::platform {

ScreenRect primary_screen(std::span<const OutputRect> outputs, ScreenSize root)
{
    // The first match in list order wins.
    for (const OutputRect& output : outputs)
        if (output.primary && output.width > 0 && output.height > 0)
            return ScreenRect{output.x, output.y, output.width, output.height};
    // An empty list ends here too, with offset (0, 0).
    return ScreenRect{0, 0, root.width, root.height};
}

}  // namespace kavra::platform
