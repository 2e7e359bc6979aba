/*
 * Keeps a flat list of transfer jobs in which each row stores its file id and icon number as item
 * data beside what is drawn. Lookups go from file id to row through that data, and tool tips go on
 * from the row's id to the transfer host, so they show the job's state at that moment. Mouse right
 * clicks and the automation's requests both end in OnRightClick, which a derived list supplies.
 * PopupMenuChoice gives such a handler a menu that blocks until it closes.
 */
#include "client/transfer/TransferListCtrl.h"

#include <QCursor>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QToolTip>

#include "client/transfer/TransferHost.h"
#include "client/transfer/TransferIcons.h"

namespace {

constexpr int kFileIdRole = Qt::UserRole;
// The icon number is stored because a QIcon cannot be turned back into its index; SetRowIcon must
// change both together.
constexpr int kIconRole = Qt::UserRole + 1;

}  // namespace

int PopupMenuChoice(QWidget* parent, const std::vector<MenuEntry>& entries) {
    if (entries.empty()) return 0;
    QMenu menu(parent);
    int chosen = 0;
    for (const MenuEntry& e : entries) {
        // Id 0 marks a separator, which leaves 0 free to mean that nothing was chosen.
        if (e.id == 0) {
            menu.addSeparator();
            continue;
        }
        QAction* a = menu.addAction(QString::fromUtf8(e.text));
        Automation::SetCommandId(a, e.id);
        // A command triggered from outside the menu (the automation) ends it as a click does.
        QObject::connect(a, &QAction::triggered, &menu, [&chosen, &menu, id = e.id] {
            chosen = id;
            menu.close();
        });
    }
    // This runs a nested event loop, so rows may be added or removed before it returns; a row
    // index taken earlier may then be stale, while a file id still identifies its row. The
    // lambdas' references to the locals hold because this call blocks.
    menu.exec(QCursor::pos());
    return chosen;
}

TransferListCtrl::TransferListCtrl(TransferHost& host, const QStringList& columns,
                                   const std::vector<int>& widths, QWidget* parent)
    : QTreeWidget(parent), host_(host) {
    setColumnCount(int(columns.size()));
    setHeaderLabels(columns);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setIconSize(QSize(16, 16));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAllColumnsShowFocus(true);
    header()->setDefaultAlignment(Qt::AlignLeft);
    header()->setStretchLastSection(false);
    // With fewer widths than columns, the remaining columns keep their default width.
    for (size_t i = 0; i < widths.size(); ++i) setColumnWidth(int(i), widths[i]);
    setMouseTracking(true);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QTreeWidgetItem* item = itemAt(pos);
        // The row becomes current before the handler runs; a click on empty space leaves the
        // current row as it was and passes -1.
        if (item) setCurrentItem(item);
        OnRightClick(item ? indexOfTopLevelItem(item) : -1);
    });
}

int TransferListCtrl::AddRow(uint32_t fileId, const QStringList& texts, int icon) {
    auto* item = new QTreeWidgetItem(this, texts);
    item->setData(0, kFileIdRole, static_cast<qulonglong>(fileId));
    item->setData(0, kIconRole, icon);
    item->setIcon(0, TransferIconImage(icon));
    return indexOfTopLevelItem(item);
}

// Linear scan that returns the first match; AddRow does not reject a file id that is already
// listed.
int TransferListCtrl::FindRow(uint32_t fileId) const {
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (RowFileId(i) == fileId) return i;
    return -1;
}

uint32_t TransferListCtrl::RowFileId(int row) const {
    QTreeWidgetItem* item = topLevelItem(row);
    // A row out of range gives 0, so a result of 0 cannot be told from a row stored with file id
    // 0.
    return item ? static_cast<uint32_t>(item->data(0, kFileIdRole).toULongLong()) : 0;
}

int TransferListCtrl::RowIcon(int row) const {
    QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->data(0, kIconRole).toInt() : -1;
}

QString TransferListCtrl::RowText(int row, int column) const {
    QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->text(column) : QString();
}

void TransferListCtrl::SetRowText(int row, int column, const QString& text) {
    if (QTreeWidgetItem* item = topLevelItem(row)) item->setText(column, text);
}

void TransferListCtrl::SetRowIcon(int row, int icon) {
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item) return;
    item->setData(0, kIconRole, icon);
    item->setIcon(0, TransferIconImage(icon));
}

// Taking an item out of range gives null, and deleting null does nothing. Rows below the removed
// one move up by one.
void TransferListCtrl::RemoveRow(int row) { delete takeTopLevelItem(row); }

QString TransferListCtrl::TipText(int row) const {
    const uint32_t fileId = RowFileId(row);
    // The shared pointer keeps the job alive while its path is read, even if it is unregistered
    // meanwhile. No job means an empty text, and so no tip.
    std::shared_ptr<CTransFile> job = host_.FindJob(fileId);
    if (!job) return QString();
    return QString::fromStdString(TransferTipText(job->LocalPath(), host_.PartnersOf(fileId)));
}

bool TransferListCtrl::viewportEvent(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QTreeWidget::viewportEvent(event);
    auto* help = static_cast<QHelpEvent*>(event);
    QTreeWidgetItem* item = itemAt(help->pos());
    QString text = item ? TipText(indexOfTopLevelItem(item)) : QString();
    // A missing item also gives an empty text, so past this check the item is not null.
    if (text.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    // Over the row's third column, as the old tip window sat.
    QRect cell = visualRect(indexFromItem(item, std::min(2, columnCount() - 1)));
    QToolTip::showText(viewport()->mapToGlobal(cell.topLeft()), text, viewport(), cell);
    return true;
}

void TransferListCtrl::AutomationDescribe(nlohmann::json& out) const {
    out["type"] = "list";
    // Assigning the type first makes sure that the value is an object, since erasing a key from a
    // null value would throw.
    out.erase("depths");
    // Created as arrays so that an empty list is written as [] and not null; entry i of each
    // describes row i.
    nlohmann::json icons = nlohmann::json::array(), ids = nlohmann::json::array(),
                   tips = nlohmann::json::array();
    for (int i = 0; i < topLevelItemCount(); ++i) {
        icons.push_back(RowIcon(i));
        ids.push_back(RowFileId(i));
        tips.push_back(TipText(i).toStdString());
    }
    out["icons"] = icons;
    out["file_ids"] = ids;
    out["tips"] = tips;
}

bool AutomationRightClick(QTreeWidget* list, const nlohmann::json& request, std::string& error,
                          std::function<void(int row)> rightClick) {
    if (!request.value("right", false)) return false;
    int row = -1;
    // A row that is absent or not an integer leaves -1, the empty space. With three rows, -1 to 2
    // pass and 3 is answered with an error; that still returns true, because the request was a
    // right click.
    if (auto it = request.find("row"); it != request.end() && it->is_number_integer())
        row = it->get<int>();
    if (row < -1 || row >= list->topLevelItemCount()) {
        error = "row " + std::to_string(row) + " out of range";
        return true;
    }
    // Deferred so that a handler blocking in a pop-up menu does not hold up the return to the
    // automation.
    Automation::Defer(list, [list, row, rightClick = std::move(rightClick)] {
        if (row >= 0) list->setCurrentItem(list->topLevelItem(row));
        rightClick(row);
    });
    return true;
}

bool TransferListCtrl::AutomationActivate(const nlohmann::json& request, std::string& error) {
    return AutomationRightClick(this, request, error, [this](int row) { OnRightClick(row); });
}
