#pragma once

#include <QFileDialog>
#include <QString>

// Every file and folder picker of the program goes through these: they are Qt's own dialogs,
// never the desktop's native ones, so that the automation interface can answer them.

// A non-native dialog, not yet shown; the caller owns it (parent-owned when parent is set).
QFileDialog* MakeFileDialog(QWidget* parent, const QString& caption, const QString& folder,
                            const QString& filter, QFileDialog::AcceptMode accept,
                            QFileDialog::FileMode mode);

// Runs a dialog of MakeFileDialog modally and deletes it; the chosen path, empty when cancelled.
QString RunFileDialog(QFileDialog* dialog);

// Modal pickers; an empty result means cancelled.
QString GetOpenFilePath(QWidget* parent, const QString& caption, const QString& folder = QString(),
                        const QString& filter = QString());
QString GetSaveFilePath(QWidget* parent, const QString& caption, const QString& folder = QString(),
                        const QString& filter = QString());
QString GetFolderPath(QWidget* parent, const QString& caption, const QString& folder = QString());
