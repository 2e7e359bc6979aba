#pragma once

#include <string>
#include <vector>

// The province and city lists of the profile windows and the friend search. Texts are UTF-8.
// Codes as a UserInfo stores them: province 1..35 (0 = none chosen), city 1-based within its
// province's list (0 = none chosen). The combo boxes show "请选择" first, so a code is also the
// row of the name in its combo box.

inline constexpr char kRegionNoChoice[] = "请选择";

// The 35 province names in code order (index 0 is code 1).
const std::vector<std::string>& Provinces();
// The cities of a province in code order (index 0 is city code 1); empty for code 0 or unknown.
const std::vector<std::string>& Cities(int province);

int ProvinceCount();
int CityCount(int province);
// All cities of all provinces.
int CityTotal();

// Name of a code; empty for 0 or a code outside the tables.
std::string ProvinceName(int province);
std::string CityName(int province, int city);

// Code of a name; 0 when not found.
int ProvinceCode(const std::string& name);
int CityCode(int province, const std::string& name);

// Combo-box contents: "请选择" followed by the names, so the row is the code.
std::vector<std::string> ProvinceChoices();
std::vector<std::string> CityChoices(int province);
