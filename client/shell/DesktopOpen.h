#pragma once

#include <QString>
#include <QStringList>

// Opens a web address in the desktop's browser. Only http, https and ftp addresses are opened:
// addresses come from the server, and a local path or another scheme could start a program.
// Headless runs open nothing and keep the address instead (OpenedAddresses), so tests can see
// what a person would have seen. False when the address was refused.
bool OpenWebAddress(const QString& address);
bool IsWebAddress(const QString& address);

// A local folder in the desktop's file manager; headless runs keep its file:// address.
bool OpenLocalFolder(const QString& folder);
// A film file in the external player of the settings (Player/External, a command line to which
// the path is added as one argument; no shell is involved). Headless runs keep the command line.
bool PlayWithExternalPlayer(const QString& path);

// What OpenWebAddress, OpenLocalFolder and PlayWithExternalPlayer were asked to open in this
// run, in order (headless runs).
QStringList OpenedAddresses();
// Headless by default when Qt runs on the offscreen platform.
void SetDesktopOpenRecordOnly(bool recordOnly);
