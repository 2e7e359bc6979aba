/*
 * Converts between QString and GBK bytes by way of UTF-8, using FromUtf8 and ToUtf8.
 */
#include "client/platform/QtGbk.h"

namespace Gbk {

std::string FromQString(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    return FromUtf8(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

QString ToQString(std::string_view gbk) { return QString::fromStdString(ToUtf8(gbk)); }

}  // namespace Gbk
