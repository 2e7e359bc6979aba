#pragma once

#include <QIcon>

#include "client/platform/ProgramIcons.h"
#include <vector>

// The icons of the shell, drawn at run time: the ten images 150..159 of the outlook bar and the
// tree (index 0 = icon 150). The tray icon 153 is the program's icon (ProgramIcons.h), the one
// of the desktop's menu entry.
inline constexpr int kFirstShellIcon = 150;
inline constexpr int kShellIconCount = 10;
inline constexpr int kTrayIconId = 153;

// Icon `id` (150..159), at 16 and 32 pixels; an empty icon for another id.
QIcon ShellIcon(int id);
// Icons 150..159 in order.
std::vector<QIcon> ShellImageList();
