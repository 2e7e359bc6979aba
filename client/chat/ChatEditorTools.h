#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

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

// Sending's boxes: "您处于离线状态，不能发送消息！" when the server is not connected; the editor's
// trimmed body HTML (UTF-8), or nothing after "不能发送空信息！" when it is empty.
void ShowNotConnectedBox(QWidget* parent);
std::optional<std::string> BodyToSend(CHtmlEdCtrl* editor, QWidget* parent);
