/*
 * A single-selection list that reports right clicks to a handler as a row number, with -1 for
 * empty space. A mouse click makes its row current before the handler runs, so a menu command can
 * work on the selected row; automation requests reach the same handler.
 */
#include "client/guide/GuideListCtrl.h"

#include <QHeaderView>

#include "client/transfer/TransferListCtrl.h"

GuideListCtrl::GuideListCtrl(int id, const QStringList& columns, const std::vector<int>& widths,
                             QWidget* parent)
    : QTreeWidget(parent) {
    setObjectName(QString::number(id));
    setColumnCount(int(columns.size()));
    setHeaderLabels(columns);
    for (size_t i = 0; i < widths.size(); ++i) setColumnWidth(int(i), widths[i]);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    header()->setDefaultAlignment(Qt::AlignLeft);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QTreeWidgetItem* item = itemAt(pos);
        RightClick(item ? indexOfTopLevelItem(item) : -1);
    });
}

// The current item can be unselected, so it counts only when it is selected too.
int GuideListCtrl::SelectedRow() const {
    QTreeWidgetItem* item = currentItem();
    return item && item->isSelected() ? indexOfTopLevelItem(item) : -1;
}

void GuideListCtrl::RightClick(int row) {
    // A click on empty space leaves the earlier selection in place; the handler must go by the -1.
    if (row >= 0) setCurrentItem(topLevelItem(row));
    if (rightClick_) rightClick_(row);
}

bool GuideListCtrl::AutomationActivate(const nlohmann::json& request, std::string& error) {
    return AutomationRightClick(this, request, error, [this](int row) {
        if (rightClick_) rightClick_(row);
    });
}
