#pragma once

#include <string>
#include <vector>

// The filters of the two file dialogs, in the "text|patterns|" form.
extern const char* const kSourceFilter;
extern const char* const kTargetFilter;

// "text|pat1; pat2|..." as the name filters a Qt file dialog takes: each entry "text (pat1 pat2)",
// the text without its own pattern list; "*.*" (every file) becomes "*".
std::vector<std::string> NameFilters(const std::string& filter);

// `name` (a path or a bare file name) with the extension of its file name replaced by ".asf",
// or ".asf" appended when the file name has none.
std::string WithAsfExtension(const std::string& name);
