#pragma once

#include <QString>
#include <QStringList>

// Opens a web address in the desktop's browser. Only http, https and ftp addresses are opened:
// addresses come from the server, and a local path or another scheme could start a program.
// Headless runs open nothing and keep the address instead (OpenedAddresses), so tests can see
// what a person would have seen. False when the address was refused.
bool OpenWebAddress(const QString& address);
bool IsWebAddress(const QString& address);

// What OpenWebAddress was asked to open in this run, in order (headless runs).
QStringList OpenedAddresses();
// Headless by default when Qt runs on the offscreen platform.
void SetDesktopOpenRecordOnly(bool recordOnly);
