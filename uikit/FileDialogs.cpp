/*
 * Builds Qt file dialogs, runs them modally and turns the result into one path. The three pickers
 * differ only in the accept and file modes they pass to MakeFileDialog; each hands the new dialog
 * straight to RunFileDialog, which consumes it.
 */
#include "uikit/FileDialogs.h"

#include <QPointer>

QFileDialog* MakeFileDialog(QWidget* parent, const QString& caption, const QString& folder,
                            const QString& filter, QFileDialog::AcceptMode accept,
                            QFileDialog::FileMode mode) {
    auto* dlg = new QFileDialog(parent, caption, folder, filter);
    // Set ahead of the other properties, since Qt wants this option in place before the dialog is
    // changed or shown.
    dlg->setOption(QFileDialog::DontUseNativeDialog, true);
    dlg->setAcceptMode(accept);
    dlg->setFileMode(mode);
    if (mode == QFileDialog::Directory) dlg->setOption(QFileDialog::ShowDirsOnly, true);
    dlg->setObjectName(QStringLiteral("FileDialog"));
    return dlg;
}

QString RunFileDialog(QFileDialog* raw) {
    // The parent may go away while the dialog runs; QPointer notices.
    QPointer<QFileDialog> dlg(raw);
    dlg->setModal(true);
    QString out;
    // The pointer is tested again after exec returns, because the nested event loop may have
    // destroyed the dialog along with its parent.
    if (dlg->exec() == QDialog::Accepted && dlg && !dlg->selectedFiles().isEmpty())
        out = dlg->selectedFiles().first();
    // If the dialog is already gone this deletes null, which does nothing.
    delete dlg.data();
    return out;
}

QString GetOpenFilePath(QWidget* parent, const QString& caption, const QString& folder,
                        const QString& filter) {
    return RunFileDialog(MakeFileDialog(parent, caption, folder, filter, QFileDialog::AcceptOpen,
                                    QFileDialog::ExistingFile));
}

QString GetSaveFilePath(QWidget* parent, const QString& caption, const QString& folder,
                        const QString& filter) {
    return RunFileDialog(MakeFileDialog(parent, caption, folder, filter, QFileDialog::AcceptSave,
                                    QFileDialog::AnyFile));
}

QString GetFolderPath(QWidget* parent, const QString& caption, const QString& folder) {
    return RunFileDialog(MakeFileDialog(parent, caption, folder, QString(), QFileDialog::AcceptOpen,
                                    QFileDialog::Directory));
}
