#pragma once

#include <QStringList>
#include <QTreeWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/platform/Automation.h"
#include "client/transfer/TransferListLogic.h"

class TransferHost;

// Shows `entries` as a pop-up menu at the cursor (each action carries its command id for the
// automation) and returns the id chosen, 0 when none.
int PopupMenuChoice(QWidget* parent, const std::vector<MenuEntry>& entries);

// The automation's "activate" with "right": true on a list: `rightClick` runs later with the
// row (-1 for the empty space below the rows). False when the request is not a right click.
bool AutomationRightClick(QTreeWidget* list, const nlohmann::json& request, std::string& error,
                          std::function<void(int row)> rightClick);

// What the downloads list and the shared-file list have in common: a report-style list whose
// rows carry a transfer job's file id, with the row images of TransferImageList and the tool
// tip of the job under the mouse (its path and partners, read from the transfer host).
//
// Automation: "get" gives the rows' texts (`rows`), their images (`icons`), their file ids
// (`file_ids`) and tool tips (`tips`); "activate" with "right": true and "row": N (-1 for the
// empty space below the rows) is a right click there.
class TransferListCtrl : public QTreeWidget, public AutomationTarget {
    Q_OBJECT
public:
    TransferListCtrl(TransferHost& host, const QStringList& columns, const std::vector<int>& widths,
                     QWidget* parent = nullptr);

    // Appends a row; returns its index.
    int AddRow(uint32_t fileId, const QStringList& texts, int icon);
    int FindRow(uint32_t fileId) const;  // -1 when none
    int RowCount() const { return topLevelItemCount(); }
    uint32_t RowFileId(int row) const;
    int RowIcon(int row) const;
    QString RowText(int row, int column) const;
    void SetRowText(int row, int column, const QString& text);
    // Draws the row again with `icon`, its texts kept.
    void SetRowIcon(int row, int icon);
    void RemoveRow(int row);

    // The tool tip of a row (path, "连接数：", partners).
    QString TipText(int row) const;

    // What a right click at `row` (-1: no row) does.
    virtual void OnRightClick(int row) = 0;

    // AutomationTarget
    void AutomationDescribe(nlohmann::json& out) const override;
    bool AutomationActivate(const nlohmann::json& request, std::string& error) override;

protected:
    bool viewportEvent(QEvent* event) override;
    TransferHost& host_;
};
