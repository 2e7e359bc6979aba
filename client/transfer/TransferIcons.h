#pragma once

#include <QIcon>
#include <vector>

// The row images of the downloads and shared-file lists, drawn at run time, 16 pixels, indexed
// as TransferIcon (index 2 is not used by the lists and stays empty).
std::vector<QIcon> TransferImageList();
QIcon TransferIconImage(int index);
