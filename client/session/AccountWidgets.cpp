/*
 * Fills the choice lists of the account windows and shows their messages and questions. The three
 * list fillers share FillCombo, which keeps the row equal to the entry's position, so a row can
 * serve as the code.
 */
#include "client/session/AccountWidgets.h"

#include <QComboBox>

#include "client/platform/MessageBox.h"
#include "client/session/Regions.h"

namespace {

void FillCombo(QComboBox* box, const std::vector<std::string>& names) {
    box->clear();
    for (const auto& name : names) box->addItem(Qs(name));
    box->setCurrentIndex(0);
}

}  // namespace

void FillProvinceCombo(QComboBox* box) { FillCombo(box, ProvinceChoices()); }

void FillCityCombo(QComboBox* box, int province) { FillCombo(box, CityChoices(province)); }

void FillSexCombo(QComboBox* box) { FillCombo(box, {"男", "女"}); }

void ShowInfo(QWidget* parent, const std::string& utf8Text, const QString& caption) {
    ShowMessageBox(parent, Qs(utf8Text), QMessageBox::Ok, QMessageBox::Information, caption);
}

bool AskYes(QWidget* parent, const std::string& utf8Text, const QString& caption) {
    // Every result other than Yes counts as a refusal.
    return ShowMessageBox(parent, Qs(utf8Text), QMessageBox::Yes | QMessageBox::No,
                          QMessageBox::Question, caption) == QMessageBox::Yes;
}
