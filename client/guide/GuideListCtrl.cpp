#include "client/guide/GuideListCtrl.h"

#include <QHeaderView>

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

int GuideListCtrl::SelectedRow() const {
    QTreeWidgetItem* item = currentItem();
    return item && item->isSelected() ? indexOfTopLevelItem(item) : -1;
}

void GuideListCtrl::RightClick(int row) {
    if (row >= 0) setCurrentItem(topLevelItem(row));
    if (rightClick_) rightClick_(row);
}

bool GuideListCtrl::AutomationActivate(const nlohmann::json& request, std::string& error) {
    if (!request.value("right", false)) return false;
    int row = -1;
    if (auto it = request.find("row"); it != request.end() && it->is_number_integer())
        row = it->get<int>();
    if (row < -1 || row >= topLevelItemCount()) {
        error = "row " + std::to_string(row) + " out of range";
        return true;
    }
    Automation::Defer(this, [this, row] { RightClick(row); });
    return true;
}
