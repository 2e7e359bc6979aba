#pragma once

#include <QString>
#include <functional>

class CHtmlEdCtrl;
class QWidget;

// The tool buttons every chat window has over its editor: faces, font and background.

// A picked face file as a picture at the editor's caret.
void InsertFace(CHtmlEdCtrl* editor, const QString& faceFile);
// The font dialog over `parent`; the choice applies at the caret.
void ChooseEditorFont(CHtmlEdCtrl* editor, QWidget* parent);
// The shared face picker at the cursor for `editor`; a pick reaches `onPick` (inside the guard
// named `where`) while `owner` lives.
void ShowFacePickerFor(QWidget* owner, CHtmlEdCtrl* editor, const char* where,
                       std::function<void(const QString&)> onPick);
// The shared background picker at the cursor for `target`; a pick reaches `onPick` while `owner`
// lives.
void ShowBackgroundPickerFor(QWidget* owner, QWidget* target, const char* where,
                             std::function<void(int)> onPick);
// Background bitmap `bitmapId` tiled behind `window`; false when the bitmap cannot be read.
bool TileBackground(QWidget* window, int bitmapId);
