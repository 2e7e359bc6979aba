#pragma once

#include <string>

// The data files delivered with the client (faces, flowers, background pages and pictures, the
// forbidden-word table, start.mpg) are made at build time into <build>/client/assets, beside the
// tolvane binary, and installed into <prefix>/share/tolvane/assets. Every file the program uses
// is read from the profile folder, which is seeded from there.

// The folder of the delivered files: <binary folder>/assets, <binary folder>/../share/tolvane/
// assets, else the build tree's. Empty when none holds the face picker page.
std::string AssetFolder();

// Copies every delivered file that the profile folder does not have yet (files already there are
// the user's and stay). False when a file could not be copied or no asset folder exists.
bool SeedProfileAssets(const std::string& profileFolder);

// Background bitmap `id` (168, 188..196) of the room window: background/bitmap/<id>.bmp in the
// program folder.
std::string BackgroundBitmapPath(int id);
