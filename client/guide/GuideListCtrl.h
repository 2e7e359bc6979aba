#pragma once

#include <QTreeWidget>
#include <functional>

#include "client/platform/Automation.h"

// A page's list: full-row selection, one column set, and a right-click menu that the automation
// can open on a row (or on none) as a right click would.
class GuideListCtrl : public QTreeWidget, public AutomationTarget {
    Q_OBJECT
public:
    GuideListCtrl(int id, const QStringList& columns, const std::vector<int>& widths,
                  QWidget* parent);

    // Called with the row under the cursor (-1 for none) after it was made current.
    void SetRightClick(std::function<void(int row)> handler) { rightClick_ = std::move(handler); }
    // The selected row, -1 for none.
    int SelectedRow() const;

    bool AutomationActivate(const nlohmann::json& request, std::string& error) override;

private:
    void RightClick(int row);
    std::function<void(int)> rightClick_;
};
