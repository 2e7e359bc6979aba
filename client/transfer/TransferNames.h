#pragma once

#include <functional>
#include <string>
#include <string_view>

// Paths of received files. Names that come from peers, search results and offers are UTF-8 here
// (converted from GBK at the wire) and hostile until reduced.

// The longest file name (bytes) a reduced name keeps, leaving room for "(n)" and the progress
// file's extension within the file system's 255.
inline constexpr size_t kMaxFileNameBytes = 200;
inline constexpr const char* kProgressExtension = ".TolvaneD";

// A plain file name: the part after the last '/' or '\', without control characters, without
// leading dots and blanks, cut at a character boundary to kMaxFileNameBytes; a name that would
// be its own progress file gets a '_' after its extension. Never empty, never "." or "..".
std::string SafeFileName(std::string_view name);

// The progress file beside `path`: the file name's extension (from its last '.') replaced by
// ".TolvaneD", or ".TolvaneD" appended to a name without '.'.
std::string ProgressFilePath(const std::string& path);

// "name(n).ext" (or "name(n)" without extension) of a plain file name.
std::string NumberedFileName(const std::string& name, int n);

// `folder` (ending in '/') + the name, or the first numbered name whose data file and progress
// file are both free: `taken(path)` tells whether a path is in use (by a file on disk or a
// job). Empty when no free name was found.
std::string FreeDownloadPath(const std::string& folder, const std::string& name,
                             const std::function<bool(const std::string&)>& taken);

// The file name of a local path (after its last '/').
std::string BaseName(const std::string& path);
