#pragma once

#include <QString>
#include <string>

class QComboBox;
class QWidget;

// Widget helpers shared by the registration and profile windows.

// "请选择" and the 35 provinces; row = province code.
void FillProvinceCombo(QComboBox* box);
// "请选择" and the cities of `province`; row = city code. Chooses row 0.
void FillCityCombo(QComboBox* box, int province);
// The two-entry sex list 男, 女; row = sex code. Chooses 男.
void FillSexCombo(QComboBox* box);

// UTF-8 <-> QString for the rule texts.
inline QString Qs(const std::string& utf8) { return QString::fromStdString(utf8); }

// A message box with the application's title (or `caption`) and one OK button.
void ShowInfo(QWidget* parent, const std::string& utf8Text, const QString& caption = QString());
// A Yes/No question; true for Yes.
bool AskYes(QWidget* parent, const std::string& utf8Text, const QString& caption);
