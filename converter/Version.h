#pragma once

// What the About box and --version show.
inline constexpr const char* kPlovernVersion = "Plovern Version 1.0.0.2";
