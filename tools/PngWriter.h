// Writes an 8-bit RGB picture as a PNG file with libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// rgb: width x height pixels, 3 bytes each (red, green, blue), rows top to
// bottom without padding. False with *error set when the file cannot be written.
bool WritePngRgb(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb,
                 std::string* error);
