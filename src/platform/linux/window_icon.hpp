#pragma once

#include <array>
#include <string>

namespace kavra::platform::linux_shell {

// The program's own window icon: the spark star of the visual theme, drawn at these sizes.
inline constexpr std::array<int, 7> window_icon_sizes{16, 24, 32, 48, 64, 128, 256};

// The spark's colour, 0xRRGGBB.
inline constexpr unsigned window_icon_colour = 0xe9a30c;

// PNG bytes of the icon `size` pixels square (transparent around the star); empty when
// `size` is not positive or drawing fails.
std::string window_icon_png(int size);

// Makes the icon, at every size above, the default icon of each window the program opens.
// Needs GTK initialised; a failure leaves the windowing system's default.
void set_default_window_icon();

}  // namespace kavra::platform::linux_shell
