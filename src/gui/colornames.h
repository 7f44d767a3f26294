/*
 * Holds colours as plain 8-bit channels with no Qt type, so the palette needs only the standard
 * library; gui/colors.h turns an entry into a QColor where one is painted.
 */
#pragma once
// The program's palette: every status colour and every theme colour comes from here.
#include <cstdint>

// Alpha defaults to opaque, so Rgba{255, 0, 0} equals RED and a default-built Rgba equals BLACK.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  // Compares alpha too: two colours that differ only in opacity are unequal.
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

namespace colornames {
inline constexpr Rgba RED{255, 0, 0, 255};
inline constexpr Rgba ORANGE{255, 165, 0, 255};
inline constexpr Rgba PEACHPUFF{255, 218, 185, 255};
inline constexpr Rgba YELLOW{255, 255, 0, 255};
inline constexpr Rgba FLASHGREEN{0, 255, 0, 255};
inline constexpr Rgba CYAN{0, 255, 255, 255};
inline constexpr Rgba DEEPSKYBLUE{0, 191, 255, 255};
inline constexpr Rgba CORNFLOWERBLUE{100, 149, 237, 255};
inline constexpr Rgba MAGENTA{255, 0, 255, 255};
inline constexpr Rgba MEDIUMORCHID{186, 85, 211, 255};
inline constexpr Rgba PURPLE{128, 0, 128, 255};
inline constexpr Rgba WHITE{255, 255, 255, 255};
inline constexpr Rgba SILVER{192, 192, 192, 255};
inline constexpr Rgba DARKGRAY{169, 169, 169, 255};
inline constexpr Rgba BLACK{0, 0, 0, 255};
// The number in a GRAY name is the decimal value of its three colour channels.
inline constexpr Rgba GRAY24{24, 24, 24, 255};
inline constexpr Rgba GRAY32{32, 32, 32, 255};
inline constexpr Rgba GRAY48{48, 48, 48, 255};
inline constexpr Rgba GRAY64{64, 64, 64, 255};
inline constexpr Rgba GRAY96{96, 96, 96, 255};
inline constexpr Rgba GRAY128{128, 128, 128, 255};
}  // namespace colornames
