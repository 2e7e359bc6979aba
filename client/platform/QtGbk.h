#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "common/Gbk.h"

// The Qt side of the GBK conversion: widgets hold QString, files and wire records GBK bytes.
namespace Gbk {

std::string FromQString(const QString& text);
QString ToQString(std::string_view gbk);

}  // namespace Gbk
